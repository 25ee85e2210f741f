/*
 * Turns a Range header into start and length pairs clipped to the content, and formats them back
 * for a response. parseRange walks the comma-separated list once; a malformed item it parses
 * rejects the whole header, whereas a range outside the content is just dropped. The ranges it
 * stores have a length of at least one, which contentRange relies on to name the last byte.
 */
#include "http/ranges.h"

#include <charconv>
#include <cstdint>

namespace vorn {

namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number that fits in 63 bits; digits only.
bool parseCount(std::string_view s, std::int64_t &out) {
  if (s.empty()) return false;
  // from_chars would accept a leading minus sign, so the digits are checked first. A number too
  // large for the type then fails through ec.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string ByteRange::contentRange(std::int64_t size) const {
  std::string out = "bytes ";
  out += std::to_string(start);
  out += '-';
  out += std::to_string(start + length - 1);
  out += '/';
  out += std::to_string(size);
  return out;
}

// With size 1000, "bytes=0-99,-50,200-" gives start 0 length 100, start 950 length 50, and start
// 200 length 800.
RangeResult parseRange(std::string_view header, std::int64_t size) {
  RangeResult res;
  if (header.empty()) return res;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return {RangeStatus::invalid, {}};
  std::string_view rest = header.substr(prefix.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view spec = trim(rest.substr(0, comma));
    // Empty items between commas are skipped, so "bytes=" alone ends as ok with no ranges, the
    // same result as no header.
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {RangeStatus::invalid, {}};
      std::string_view first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-n": the last n bytes.
        std::int64_t n;
        if (!parseCount(last, n)) return {RangeStatus::invalid, {}};
        // A suffix longer than the content means all of it, and the cut keeps start from going
        // negative.
        if (n > size) n = size;
        if (n == 0) {
          // No byte to send: asked for the last zero bytes, or the content is empty.
          noOverlap = true;
        } else {
          r.start = size - n;
          r.length = n;
          res.ranges.push_back(r);
        }
      } else {
        std::int64_t a;
        if (!parseCount(first, a)) return {RangeStatus::invalid, {}};
        if (a >= size) {
          noOverlap = true;
        } else {
          r.start = a;
          if (last.empty()) {
            r.length = size - a;
          } else {
            std::int64_t b;
            if (!parseCount(last, b) || a > b) return {RangeStatus::invalid, {}};
            // Cut before the length is computed: with the largest 63-bit end and a start of 0,
            // adding 1 would overflow.
            if (b >= size) b = size - 1;
            r.length = b - a + 1;
          }
          res.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One usable range is enough for ok: "0-9,5000-" against 1000 bytes keeps the first and forgets
  // the second.
  if (noOverlap && res.ranges.empty()) res.status = RangeStatus::noOverlap;
  return res;
}

std::int64_t sumRanges(const std::vector<ByteRange> &ranges) {
  std::int64_t sum = 0;
  for (const ByteRange &r : ranges) {
    // Compared by subtraction, since adding first could already overflow. This relies on lengths
    // not being negative.
    if (r.length > INT64_MAX - sum) return INT64_MAX;  // saturates rather than wraps
    sum += r.length;
  }
  return sum;
}

}  // namespace vorn
