/*
 * Checks HTTP dates in both directions: seconds since the epoch into one fixed GMT layout, and
 * text in three layouts back into seconds.
 */
#include <gtest/gtest.h>

#include "http/httpdate.h"

namespace vorn {
namespace {

// Includes the leap day of a century year and a time before the epoch: -1 must fall on the
// previous day, not be rounded towards zero.
TEST(HttpDate, Format) {
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

// The weekday name is not compared with the date: 1 January 2068 is a Sunday, yet "Monday" is
// accepted. The two asctime rows differ by 10 days, or 864000 seconds.
TEST(HttpDate, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"sun, 06 nov 1994 08:49:37 GMT", true, 784111777},
      {"Sun, 06 Nov 1994 08:49:37.999 GMT", true, 784111777},  // fraction dropped
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Thursday, 01-Jan-70 00:00:00 UTC", true, 0},
      {"Monday, 01-Jan-68 00:00:00 GMT", true, 3092601600},  // two-digit years below 69: 20xx
      {"Sun Nov  6 08:49:37 1994", true, 784111777},
      {"Sun Nov 16 08:49:37 1994", true, 784975777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
      {"", false, 0},
      {"Sun, 06 Nov 1994 08:49:37", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 94 08:49:37 GMT", false, 0},
      {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 29 Feb 1900 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
      {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
      {"1994-11-06T08:49:37Z", false, 0},
  };
  for (const Case &c : cases) {
    // No row expects -7, so reporting success without storing a result would fail.
    std::int64_t t = -7;
    EXPECT_EQ(parseHttpDate(c.text, t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace vorn
