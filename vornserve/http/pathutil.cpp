/*
 * Normalises, escapes and decodes slash-separated paths as plain text, without looking at a file
 * system. cleanPath makes its input rooted, lets lexicalClean resolve the segments and then puts
 * back a trailing slash that step dropped. Escaping works on decoded text and unescapePath on raw
 * text, so each must be applied just once.
 */
#include "http/pathutil.h"

#include "percent.h"

namespace vorn {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a URL path carries unescaped: the unreserved ones and every reserved one but
// "?" (which would start the query). "/" stays, as the path is escaped as a whole.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Builds the result segment by segment, backing up over its own output at "..". For "/a/b/../c",
// out reaches "/a/b", is cut to "/a", then grows to "/a/c". For "a/../../b" the second ".." has
// nothing left to remove, so the result is "../b".
std::string lexicalClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;       // next byte of p to read
  std::size_t dotdot = 0;  // out.size() below which ".." cannot back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;  // empty segment
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // The end-of-input test here also makes the next branch's read of p[r + 1] stay within the
      // view.
      ++r;  // "."
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // ".."
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps its leading ".." segments.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // The kept ".." becomes part of the floor, so a following ".." is added after it instead
        // of cancelling it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted.reserve(p.size() + 1);
    rooted.push_back('/');
    rooted.append(p);
    // p now views the local string, which has to live until the last use of p below.
    p = rooted;
  }
  std::string np = lexicalClean(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string escapePath(std::string_view p) { return percentEncode(p, keptInPath); }

bool unescapePath(std::string_view in, std::string &out) {
  // Cleared before reading, so in must not view out. After a failure out holds whatever was
  // decoded before the bad escape.
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must be present: "%4" at the end fails, while "%41" gives "A". A "+" is left as
    // it is.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

std::string escapeRelativePath(std::string_view p) {
  std::string escaped = escapePath(p);
  std::string_view first = std::string_view(escaped).substr(0, escaped.find('/'));
  if (first.find(':') != std::string_view::npos) escaped.insert(0, "./");
  return escaped;
}

}  // namespace vorn
