// Request targets and URL paths: the cleaner's result is rooted, clean and a fixed point; the
// escaper's output unescapes to its input; a target that parses gives a URL text that parses
// to the same path and query.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "http/handler.h"
#include "http/pathutil.h"
#include "http/request.h"

namespace {

bool hasDotSegment(std::string_view p) {
  for (std::string_view seg : fuzz::split(p, '/'))
    if (seg == "." || seg == "..") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);

  std::string c = vorn::cleanPath(in);
  FUZZ_CHECK(!c.empty() && c[0] == '/');
  FUZZ_CHECK(c.find("//") == std::string::npos);
  FUZZ_CHECK(!hasDotSegment(c));
  FUZZ_CHECK(vorn::cleanPath(c) == c);
  FUZZ_CHECK(c.size() <= in.size() + 2);

  std::string l = vorn::lexicalClean(in);
  FUZZ_CHECK(!l.empty());
  FUZZ_CHECK(vorn::lexicalClean(l) == l);
  FUZZ_CHECK(l.find("//") == std::string::npos);
  if (!in.empty() && in[0] == '/') FUZZ_CHECK(l[0] == '/' && !hasDotSegment(l));

  std::string_view base = vorn::baseName(in);
  FUZZ_CHECK(!base.empty());

  std::string esc = vorn::escapePath(in), back;
  FUZZ_CHECK(vorn::unescapePath(esc, back));
  FUZZ_CHECK(back == in);
  // Nothing that would end the path or break a header or an href stands unescaped.
  for (std::size_t i = 0; i < esc.size(); ++i) {
    auto b = static_cast<unsigned char>(esc[i]);
    FUZZ_CHECK(b > 0x20 && b < 0x7F &&
               std::string_view("?#\"<>\\^`{|}'").find(esc[i]) == std::string_view::npos);
    if (b == '%') FUZZ_CHECK(fuzz::hexAt(esc, i + 1, 2) >= 0);
  }
  std::string rel = vorn::escapeRelativePath(in);
  FUZZ_CHECK(vorn::unescapePath(rel.starts_with("./") ? rel.substr(2) : rel, back));

  std::string un;
  if (vorn::unescapePath(in, un)) FUZZ_CHECK(un.size() <= in.size());

  // The request target, for an ordinary method and for CONNECT.
  for (const char *method : {"GET", "CONNECT"}) {
    vorn::Request r;
    r.method = method;
    if (!vorn::parseRequestTarget(r, in)) continue;
    FUZZ_CHECK(r.target == in);
    std::string url = r.URLString();
    if (url.starts_with("//")) continue;  // CONNECT's authority: shown as "//host:port"
    vorn::Request again;
    again.method = method;
    FUZZ_CHECK(vorn::parseRequestTarget(again, url));
    FUZZ_CHECK(again.path == r.path);
    FUZZ_CHECK(again.rawQuery == r.rawQuery);
    FUZZ_CHECK(again.forceQuery == r.forceQuery);
  }
  return 0;
}
