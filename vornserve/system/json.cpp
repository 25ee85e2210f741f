/*
 * Writes JSON strings in one pass over the input: ASCII bytes are escaped or copied one at a time,
 * and anything from 0x80 up goes through a UTF-8 check that decides whether a whole sequence is
 * copied or a single byte replaced.
 */
#include "system/json.h"

#include <cstdint>

namespace vorn::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not
// begin one (overlong forms, surrogates and values above U+10FFFF are not valid).
std::size_t validSequence(std::string_view s, std::size_t i, std::uint32_t &rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end of the input is refused without
  // reading past it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    rune = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    rune = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, far below 0x800.
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    rune = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void appendString(std::string &out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::uint32_t rune = 0;
    std::size_t n = validSequence(s, i, rune);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      // Valid in JSON, but older JavaScript treats both as line ends inside a string literal.
      out.append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void newline(std::string &out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 4, ' ');
}

}  // namespace vorn::json
