#include "files/content_types.h"

#include <fstream>
#include <vector>

namespace vorn {

namespace {

// What the server knows without any MIME type file.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

constexpr const char *kSystemFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = asciiLower(c);
  return out;
}

bool tokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return false;
    default:
      return true;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tokenChar(c)) return false;
  return true;
}

// A media type from a MIME type file in the form the table holds, or "" when it is not a
// well-formed "type/subtype". Text types without a charset get "; charset=utf-8".
std::string normaliseType(std::string_view t) {
  std::size_t slash = t.find('/');
  if (slash == std::string_view::npos) return {};
  if (!isToken(t.substr(0, slash)) || !isToken(t.substr(slash + 1))) return {};
  if (t.substr(0, 5) == "text/") return lowered(t) + "; charset=utf-8";
  return std::string(t);
}

const ContentTypes &systemTable() {
  static const ContentTypes table = [] {
    ContentTypes t;
    for (const char *f : kSystemFiles) t.loadFile(f);
    return t;
  }();
  return table;
}

}  // namespace

std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

ContentTypes::ContentTypes() {
  for (auto [ext, type] : kBuiltin) {
    exact_.emplace(std::string(ext), std::string(type));
    lower_.emplace(std::string(ext), std::string(type));
  }
}

void ContentTypes::set(std::string_view ext, std::string type) {
  lower_.insert_or_assign(lowered(ext), type);
  exact_.insert_or_assign(std::string(ext), std::move(type));
}

void ContentTypes::loadFile(const std::string &path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    // Fields split on white space; the first is the type, the rest its extensions, up to a
    // "#" that starts a comment.
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (true) {
      std::size_t b = rest.find_first_not_of(" \t\r\v\f");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      std::size_t e = rest.find_first_of(" \t\r\v\f");
      fields.push_back(rest.substr(0, e));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
    if (fields.size() <= 1 || fields[0][0] == '#') continue;
    std::string type = normaliseType(fields[0]);
    if (type.empty()) continue;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (fields[i][0] == '#') break;
      set("." + std::string(fields[i]), type);
    }
  }
}

std::string_view ContentTypes::lookup(std::string_view ext) const {
  if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
  char buf[16];
  if (ext.size() <= sizeof buf) {
    for (std::size_t i = 0; i < ext.size(); ++i) buf[i] = asciiLower(ext[i]);
    if (auto it = lower_.find(std::string_view(buf, ext.size())); it != lower_.end())
      return it->second;
    return {};
  }
  if (auto it = lower_.find(lowered(ext)); it != lower_.end()) return it->second;
  return {};
}

std::string_view typeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  return systemTable().lookup(ext);
}

}  // namespace vorn
