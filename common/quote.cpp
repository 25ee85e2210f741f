/*
 * Builds the quoted text in one pass. Bytes below 0x80 are settled by a switch; for the others,
 * the length from decodeUtf8 decides between a byte escape, a code point escape and a plain copy.
 * Malformed input is not an error: it is escaped and the scan goes on.
 */
#include "quote.h"

#include <cstdint>
#include <cstdio>

namespace vorn {
namespace {

void appendHex(std::string &out, const char *prefix, unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out.append(buf);
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when malformed
// (bad lead or continuation byte, overlong form, surrogate, beyond U+10FFFF).
std::size_t decodeUtf8(std::string_view s, std::size_t i, std::uint32_t &cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the refusal.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // min catches the remaining overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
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
        case '\v':
          out.append("\\v");
          break;
        default:
          if (b < 0x20 || b == 0x7F)
            appendHex(out, "\\x", b, 2);
          else
            out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      appendHex(out, "\\x", b, 2);
      // Only one byte is skipped, so valid text after a bad lead survives: E2 28 A1 gives
      // \xe2(\xa1.
      ++i;
    } else if (cp <= 0x9F || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      // C1 controls and the invisible format characters a reader could not see.
      appendHex(out, "\\u", cp, 4);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vorn
