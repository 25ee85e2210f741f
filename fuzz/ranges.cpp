// The Range header against a content size: accepted ranges lie within the content, are not
// empty, and their sum never overflows.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "http/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t contentSize;
  std::memcpy(&contentSize, data, 8);
  // Mostly small sizes, where the ranges meet the content; sometimes any size at all.
  if (contentSize >= 0 && (data[0] & 0x80) == 0) contentSize %= 100000;
  if (contentSize < 0) contentSize = -(contentSize + 1);
  std::string_view header(reinterpret_cast<const char *>(data) + 8, size - 8);

  vorn::RangeResult r = vorn::parseRange(header, contentSize);
  if (header.empty()) FUZZ_CHECK(r.status == vorn::RangeStatus::ok && r.ranges.empty());
  if (r.status != vorn::RangeStatus::ok) FUZZ_CHECK(r.ranges.empty());
  if (r.status == vorn::RangeStatus::ok && !header.empty())
    FUZZ_CHECK(!r.ranges.empty() ||
               header.find_first_not_of("bytes=, \t\r\n") == std::string_view::npos);
  for (const vorn::ByteRange &b : r.ranges) {
    FUZZ_CHECK(b.start >= 0 && b.length > 0);
    FUZZ_CHECK(b.start < contentSize && b.length <= contentSize - b.start);
    std::string cr = b.contentRange(contentSize);
    FUZZ_CHECK(cr.starts_with("bytes "));
  }
  std::int64_t sum = vorn::sumRanges(r.ranges);
  FUZZ_CHECK(sum >= 0);
  return 0;
}
