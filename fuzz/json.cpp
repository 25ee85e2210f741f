// The JSON string writer: its output is one JSON string (RFC 8259, strictly), safe to embed in
// HTML, and decodes back to the input with each byte that is not part of valid UTF-8 as U+FFFD.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "system/json.h"

namespace {

// Decodes one strict JSON string that must fill all of `s`; false when it is not one.
bool decodeJsonString(std::string_view s, std::string &out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 2 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    if (fuzz::simpleEscape(e, "\"\\/bfnrt", out)) continue;
    if (e != 'u') return false;
    long cp = fuzz::hexAt(s, i, 4);
    if (cp < 0 || i + 4 >= s.size()) return false;
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s.substr(i, 2) != "\\u") return false;
      long lo = fuzz::hexAt(s, i + 2, 4);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 6;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    fuzz::appendUtf8(out, static_cast<std::uint32_t>(cp));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  std::string out = "{";  // something before, to see that the writer only appends
  vorn::json::appendString(out, in);
  FUZZ_CHECK(out[0] == '{');
  std::string_view written = std::string_view(out).substr(1);

  // Valid UTF-8 and nothing an HTML parser could take for markup or a line break in script.
  FUZZ_CHECK(fuzz::validUtf8(written));
  FUZZ_CHECK(written.find_first_of("<>&") == std::string_view::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string_view::npos);

  std::string decoded;
  FUZZ_CHECK(decodeJsonString(written, decoded));

  std::string expected;
  for (std::size_t i = 0; i < in.size();) {
    std::uint32_t cp;
    std::size_t n = fuzz::wellFormed(in, i, cp);
    if (n == 0) {
      expected.append("\xEF\xBF\xBD");
      ++i;
    } else {
      expected.append(in.substr(i, n));
      i += n;
    }
  }
  FUZZ_CHECK(decoded == expected);
  return 0;
}
