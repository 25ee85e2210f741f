// What the fuzz targets share: a failed property aborts with its text, so that libFuzzer
// keeps the input.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace fuzz {

// A byte stream for a reader or a connection, from a fuzz input: how it is cut into reads, what
// it holds, and a few bits of the input's first byte for the target's own choices.
//
//   byte 0     bits 0-1: how many read sizes follow (1 to 4); bit 2: a repeat follows;
//              bits 3-7: the target's (`flags`)
//   sizes      one byte each: 1 to 200 bytes, or 512 to 28,160 in steps of 512
//   repeat     offset (2 bytes), length (1 byte: 1 to 256), count (2 bytes): that piece of
//              the stream stands so many times in all, as far as `maxStream` allows
//   the rest   the stream
//
// The repeat lets a short input reach the caps (a header section over 8 KiB, a body over
// 1 MiB) that the inputs' own length limit would keep out of reach.
struct Shape {
  std::vector<std::size_t> cuts;
  std::string stream;
  unsigned flags = 0;
};

inline bool shape(const std::uint8_t *data, std::size_t size, std::size_t maxStream, Shape &s) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  auto byte = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(in[i]));
  };
  if (in.empty()) return false;
  std::size_t b0 = byte(0);
  in.remove_prefix(1);
  std::size_t sizes = (b0 & 3) + 1;
  if (in.size() < sizes) return false;
  for (std::size_t i = 0; i < sizes; ++i)
    s.cuts.push_back(byte(i) < 200 ? byte(i) + 1 : (byte(i) - 199) * 512);
  in.remove_prefix(sizes);
  s.flags = static_cast<unsigned>(b0 >> 3);
  if (!(b0 & 4)) {
    s.stream.assign(in);
    return true;
  }
  if (in.size() < 5) return false;
  std::size_t off = byte(0) << 8 | byte(1), len = byte(2) + 1, times = byte(3) << 8 | byte(4);
  in.remove_prefix(5);
  off = std::min(off, in.size());
  len = std::min(len, in.size() - off);
  std::size_t room = maxStream > in.size() ? maxStream - in.size() : 0;
  if (len > 0) times = std::min(times, room / len + 1);
  s.stream.assign(in.substr(0, off + len));
  for (std::size_t t = 1; t < times; ++t) s.stream.append(in.substr(off, len));
  s.stream.append(in.substr(off + len));
  return true;
}

// Splits `data` at `sep` into its pieces (an empty text gives none).
inline std::vector<std::string> split(std::string_view data, char sep) {
  std::vector<std::string> out;
  while (!data.empty()) {
    std::size_t at = data.find(sep);
    out.emplace_back(data.substr(0, at));
    if (at == std::string_view::npos) break;
    data.remove_prefix(at + 1);
  }
  return out;
}

// Appends code point `cp` as UTF-8.
inline void appendUtf8(std::string &out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at s[i] by the table of well-formed byte
// sequences (Unicode 3.9, table 3-7), 0 when none starts there. Written apart from the code
// under test on purpose.
inline std::size_t wellFormed(std::string_view s, std::size_t i, std::uint32_t &cp) {
  auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b0 = at(0), b1 = at(1), b2 = at(2), b3 = at(3);
  if (in(b0, 0x00, 0x7F)) {
    cp = static_cast<std::uint32_t>(b0);
    return 1;
  }
  if (in(b0, 0xC2, 0xDF) && in(b1, 0x80, 0xBF)) {
    cp = static_cast<std::uint32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F));
    return 2;
  }
  bool three = (b0 == 0xE0 && in(b1, 0xA0, 0xBF)) || (in(b0, 0xE1, 0xEC) && in(b1, 0x80, 0xBF)) ||
               (b0 == 0xED && in(b1, 0x80, 0x9F)) || (in(b0, 0xEE, 0xEF) && in(b1, 0x80, 0xBF));
  if (three && in(b2, 0x80, 0xBF)) {
    cp = static_cast<std::uint32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F));
    return 3;
  }
  bool four = (b0 == 0xF0 && in(b1, 0x90, 0xBF)) || (in(b0, 0xF1, 0xF3) && in(b1, 0x80, 0xBF)) ||
              (b0 == 0xF4 && in(b1, 0x80, 0x8F));
  if (four && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF)) {
    cp = static_cast<std::uint32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 |
                                    (b3 & 0x3F));
    return 4;
  }
  return 0;
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t n = wellFormed(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `n` hex digits at s[i], or -1.
inline long hexAt(std::string_view s, std::size_t i, int n) {
  if (i + static_cast<std::size_t>(n) > s.size()) return -1;
  long v = 0;
  for (int k = 0; k < n; ++k) {
    int d = hexDigit(s[i + static_cast<std::size_t>(k)]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The one-character escape "\\e" among those `accepted` names (e.g. "\"\\/bfnrt"): appends its
// byte and returns true; false for any other.
inline bool simpleEscape(char e, std::string_view accepted, std::string &out) {
  static constexpr std::string_view from = "\"\\/abfnrtv", to = "\"\\/\a\b\f\n\r\t\v";
  if (accepted.find(e) == std::string_view::npos) return false;
  std::size_t k = from.find(e);
  if (k == std::string_view::npos) return false;
  out.push_back(to[k]);
  return true;
}

}  // namespace fuzz
