/*
 * Checks how a Range header is turned into byte ranges for content of a given size, and the
 * helpers that print and add up such ranges. A range is held as start and length, not as first and
 * last byte, so "5-7" is expected as {5, 3}.
 */
#include <gtest/gtest.h>

#include "http/ranges.h"

namespace vorn {
namespace {

using R = ByteRange;
constexpr auto ok = RangeStatus::ok;
constexpr auto invalid = RangeStatus::invalid;
constexpr auto noOverlap = RangeStatus::noOverlap;

// An absent or empty list is ok with no ranges. noOverlap needs every range to be well formed yet
// cover no byte; a malformed one makes the whole header invalid. A suffix counts from the end: -3
// of 10 starts at 7.
TEST(ParseRange, Table) {
  struct Case {
    std::string header;
    std::int64_t size;
    RangeStatus status;
    std::vector<R> want;
  } cases[] = {
      {"", 10, ok, {}},
      {"bytes=", 10, ok, {}},
      {"bytes=0-4", 10, ok, {{0, 5}}},
      {"bytes=2-", 10, ok, {{2, 8}}},
      {"bytes=-3", 10, ok, {{7, 3}}},
      {"bytes=-30", 10, ok, {{0, 10}}},   // suffix longer than the content
      {"bytes=5-100", 10, ok, {{5, 5}}},  // end cut to the content
      {"bytes=9-9", 10, ok, {{9, 1}}},
      {"bytes=0-0,-1", 10, ok, {{0, 1}, {9, 1}}},
      {"bytes=5-7,0-2", 10, ok, {{5, 3}, {0, 3}}},  // order kept
      {"bytes=0-5,3-8", 10, ok, {{0, 6}, {3, 6}}},  // overlaps kept
      {"bytes= 1 - 2 ,\t3-4 ", 10, ok, {{1, 2}, {3, 2}}},
      {"bytes=1-2,,", 10, ok, {{1, 2}}},
      {"bytes=10-,2-3", 10, ok, {{2, 2}}},  // the ranges beyond the end are dropped
      {"bytes=10-", 10, noOverlap, {}},
      {"bytes=10-20,30-", 10, noOverlap, {}},
      {"bytes=-0", 10, noOverlap, {}},  // no byte at all
      {"bytes=0-", 0, noOverlap, {}},
      {"bytes=-5", 0, noOverlap, {}},
      {"bits=0-1", 10, invalid, {}},
      {"Bytes=0-1", 10, invalid, {}},
      {"bytes=1", 10, invalid, {}},
      {"bytes=-", 10, invalid, {}},
      {"bytes=--1", 10, invalid, {}},
      {"bytes=5-2", 10, invalid, {}},
      {"bytes=a-2", 10, invalid, {}},
      {"bytes=1-b", 10, invalid, {}},
      {"bytes=+1-2", 10, invalid, {}},
      {"bytes=0-1,x", 10, invalid, {}},  // one bad range spoils the lot
      {"bytes=99999999999999999999-", 10, invalid, {}},
      {"bytes=0-99999999999999999999", 10, invalid, {}},
  };
  for (const Case &c : cases) {
    RangeResult r = parseRange(c.header, c.size);
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == ok) {
      EXPECT_EQ(r.ranges, c.want) << c.header;
    }
  }
}

TEST(ParseRange, ContentRangeAndSum) {
  // The last byte is start plus length less one: 2 + 4 - 1 = 5.
  EXPECT_EQ((R{2, 4}).contentRange(10), "bytes 2-5/10");
  EXPECT_EQ((R{0, 1}).contentRange(1), "bytes 0-0/1");
  // Shared bytes count twice: 6 + 6 = 12, though only bytes 0 to 8 are covered.
  EXPECT_EQ(sumRanges({{0, 6}, {3, 6}}), 12);
  // The sum stops at INT64_MAX instead of overflowing.
  EXPECT_EQ(sumRanges({{0, INT64_MAX}, {0, INT64_MAX}}), INT64_MAX);
}

}  // namespace
}  // namespace vorn
