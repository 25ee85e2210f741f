// Preconditions over fuzzed conditional headers: the answer is 304 only for GET and HEAD, a
// Range is honoured as sent or dropped, and no condition means proceed.
#include <cstdint>
#include <cstring>
#include <string>

#include "files/conditional.h"
#include "fuzz_support.h"
#include "http/handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 10) return 0;
  static const char *const methods[] = {"GET", "HEAD", "POST", "PUT"};
  static const char *const names[] = {
      "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "Range"};
  vorn::Request r;
  r.method = methods[data[0] % 4];
  vorn::ModTime mod;
  std::memcpy(&mod.seconds, data + 1, 8);
  if (data[9] & 1) mod.seconds %= 4102444800;  // mostly dates a header can name
  vorn::HeaderMap response;
  if (data[9] & 2) response.Set("Etag", "\"x\"");
  // Each line: a byte choosing the header, then its value.
  for (const std::string &line :
       fuzz::split(std::string_view(reinterpret_cast<const char *>(data) + 10, size - 10), '\n')) {
    if (line.empty()) continue;
    r.header.Add(names[static_cast<unsigned char>(line[0]) % 6], line.substr(1));
  }

  vorn::PreconditionResult res = vorn::checkPreconditions(r, response, mod);
  const std::string *range = r.header.Get("Range");
  FUZZ_CHECK(res.range.empty() || (range && res.range == *range));
  if (res.outcome == vorn::Precondition::notModified)
    FUZZ_CHECK(r.method == "GET" || r.method == "HEAD");
  bool conditional = false;
  for (int i = 0; i < 5; ++i) conditional |= r.header.Has(names[i]);
  if (!conditional) {
    FUZZ_CHECK(res.outcome == vorn::Precondition::proceed);
    FUZZ_CHECK(res.range == (range ? *range : std::string()));
  }
  bool listed = vorn::notModifiedSince(r, mod);
  if (listed) FUZZ_CHECK(r.header.Has("If-Modified-Since"));
  return 0;
}
