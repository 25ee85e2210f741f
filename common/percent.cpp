/*
 * Encodes byte by byte, so a multi-byte UTF-8 character whose bytes are refused becomes several
 * escapes.
 */
#include "percent.h"

namespace vorn {

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so 0xE9 indexes the table at 14 and 9, not below zero.
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace vorn
