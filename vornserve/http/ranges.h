// The "Range" request header: byte ranges of a representation of known size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes a-b/size"
  std::string contentRange(std::int64_t size) const;
  bool operator==(const ByteRange &) const = default;
};

enum class RangeStatus {
  ok,         // ranges holds what to send (empty: no Range header, answer in full)
  invalid,    // malformed
  noOverlap,  // well-formed, but none of the ranges lies within the content
};

struct RangeResult {
  RangeStatus status = RangeStatus::ok;
  std::vector<ByteRange> ranges;
};

// Parses a Range header value ("bytes=0-99,-50,200-") against a content of `size` bytes.
// Ranges are kept in the order asked for; ends beyond the content are cut to it; ranges
// that start at or beyond the end are dropped (noOverlap when none is left).
RangeResult parseRange(std::string_view header, std::int64_t size);

// The bytes the ranges add up to (overlaps counted twice), saturating at INT64_MAX.
std::int64_t sumRanges(const std::vector<ByteRange> &ranges);

}  // namespace vorn
