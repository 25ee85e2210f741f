// The quoting of option values: one double-quoted text of printable characters that reads
// back, escapes and all, as exactly the bytes given.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "quote.h"

namespace {

bool unquote(std::string_view s, std::string &out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return false;
    if (c < 0x20 || c == 0x7F) return false;  // control bytes never stand raw
    if (c != '\\') {
      std::uint32_t cp;
      std::size_t n = fuzz::wellFormed(s, i, cp);
      if (n == 0) return false;  // only valid UTF-8 stands raw
      if (cp >= 0x80 && cp <= 0x9F) return false;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (i + 2 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    if (fuzz::simpleEscape(e, "\"\\abfnrtv", out)) continue;
    switch (e) {
      case 'x': {
        long b = fuzz::hexAt(s, i, 2);
        if (b < 0 || i + 2 >= s.size()) return false;
        out.push_back(static_cast<char>(b));
        i += 2;
        continue;
      }
      case 'u': {
        long cp = fuzz::hexAt(s, i, 4);
        if (cp < 0 || i + 4 >= s.size() || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        fuzz::appendUtf8(out, static_cast<std::uint32_t>(cp));
        i += 4;
        continue;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  std::string q = vorn::quoteText(in);
  std::string back;
  FUZZ_CHECK(unquote(q, back));
  FUZZ_CHECK(back == in);
  // Text that needs no escape is shown as it is.
  if (fuzz::validUtf8(in) && in.find_first_of("\"\\") == std::string_view::npos) {
    bool plain = true;
    for (std::size_t i = 0; i < in.size();) {
      std::uint32_t cp;
      i += fuzz::wellFormed(in, i, cp);
      if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 ||
          cp == 0xFEFF)
        plain = false;
    }
    if (plain) FUZZ_CHECK(q == "\"" + std::string(in) + "\"");
  }
  return 0;
}
