/*
 * Converts between Unix seconds and HTTP date text, always in UTC. Formatting splits the time into
 * days and seconds and turns the day count into a calendar date. Parsing tries three layouts in
 * turn, each with a fresh Scanner because a failed attempt has already consumed text, and
 * assemble() then checks the ranges and computes the seconds. The result is written only on
 * success.
 */
#include "http/httpdate.h"

#include <array>

namespace vorn {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, not 0, which keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. That date has era 4, yoe 369
  // and doy 306, so doe is 135080 and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing. On the era's last day, 146096, they give
  // 145999 / 365 = 399, where a plain division would give 400, a year outside the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. Day 0 of the epoch has doy 306, so mp is 10, d is 1 and m is
  // 1, and the year moves up by one to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;

  bool literal(std::string_view lit) {
    // substr stops at the end of the text, so a short remainder simply doesn't match, and nothing
    // is consumed.
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // One of `names`, compared without regard to case; its index in `idx`.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N> &names, unsigned &idx) {
    for (unsigned i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s.size() < n.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < n.size() && same; ++k) same = lower(s[k]) == lower(n[k]);
      if (same) {
        s.remove_prefix(n.size());
        idx = i;
        return true;
      }
    }
    return false;
  }
  // Exactly `min`..`max` decimal digits.
  bool number(std::size_t min, std::size_t max, int &out) {
    std::size_t k = 0;
    out = 0;
    while (k < max && k < s.size() && s[k] >= '0' && s[k] <= '9') out = out * 10 + (s[k++] - '0');
    // Digits beyond max stay in the text for the next step to reject. On failure nothing is
    // consumed, but out has been overwritten.
    if (k < min) return false;
    s.remove_prefix(k);
    return true;
  }
  // "hh:mm:ss", with an optional fraction of a second that is dropped.
  bool clock(int &h, int &mi, int &sec) {
    if (!number(1, 2, h) || !literal(":") || !number(2, 2, mi) || !literal(":") ||
        !number(2, 2, sec))
      return false;
    // A point or comma with no digit after it is left in place, so the literal expected next
    // fails.
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && s[1] >= '0' && s[1] <= '9') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') s.remove_prefix(1);
    }
    return true;
  }
  // A zone abbreviation such as "GMT" (3 to 5 capital letters), taken as UTC.
  bool zone() {
    std::size_t k = 0;
    while (k < s.size() && s[k] >= 'A' && s[k] <= 'Z') ++k;
    // All capitals are counted before the check, so a run of six is refused, not cut to five.
    if (k < 3 || k > 5) return false;
    s.remove_prefix(k);
    return true;
  }
};

bool assemble(int year, unsigned month0, int day, int h, int mi, int sec, std::int64_t &out) {
  unsigned month = month0 + 1;
  // Refuses dates such as 30 Feb, which daysFromCivil would silently carry into March. month0 must
  // be 0..11, as daysIn() indexes its table with it.
  if (day < 1 || static_cast<unsigned>(day) > daysIn(month, year)) return false;
  if (h > 23 || mi > 59 || sec > 59) return false;
  out = daysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + h * 3600 + mi * 60 + sec;
  return true;
}

}  // namespace

std::string formatHttpDate(std::int64_t t) {
  std::int64_t days = t / 86400, secs = t % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 and
  // second 86399, 23:59:59 on 31 December 1969.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  // Adding 11, which is 4 modulo 7, keeps the sum positive for negative days: day 0 gives 4 (Thu),
  // day -1 gives 10 % 7 = 3 (Wed).
  const auto weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const auto two = [](std::string &o, int v) {
    o.push_back(static_cast<char>('0' + v / 10));
    o.push_back(static_cast<char>('0' + v % 10));
  };
  std::string out;
  out.reserve(29);
  out.append(kShortDays[weekday]);
  out.append(", ");
  two(out, static_cast<int>(day));
  out.push_back(' ');
  out.append(kMonths[month - 1]);
  out.push_back(' ');
  std::string y = std::to_string(year);
  if (year >= 0 && y.size() < 4) y.insert(0, 4 - y.size(), '0');
  out.append(y);
  out.push_back(' ');
  two(out, static_cast<int>(secs / 3600));
  out.push_back(':');
  two(out, static_cast<int>(secs / 60 % 60));
  out.push_back(':');
  two(out, static_cast<int>(secs % 60));
  out.append(" GMT");
  return out;
}

bool parseHttpDate(std::string_view text, std::int64_t &out) {
  int day, year, h, mi, sec;
  unsigned wd, month;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Scanner sc{text};
    // The weekday must be a known name but is not compared with the date. "Sunday, ..." matches
    // "Sun" here, then fails at ", " and falls through to the next layout.
    if (sc.name(kShortDays, wd) && sc.literal(", ") && sc.number(2, 2, day) && sc.literal(" ") &&
        sc.name(kMonths, month) && sc.literal(" ") && sc.number(4, 4, year) && sc.literal(" ") &&
        sc.clock(h, mi, sec) && sc.literal(" GMT") && sc.s.empty())
      return assemble(year, month, day, h, mi, sec, out);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Scanner sc{text};
    // Two-digit years from 69 up fall in the 1900s, the rest in the 2000s: 94 is 1994, 68 is 2068.
    if (sc.name(kLongDays, wd) && sc.literal(", ") && sc.number(2, 2, day) && sc.literal("-") &&
        sc.name(kMonths, month) && sc.literal("-") && sc.number(2, 2, year) && sc.literal(" ") &&
        sc.clock(h, mi, sec) && sc.literal(" ") && sc.zone() && sc.s.empty())
      return assemble(year + (year >= 69 ? 1900 : 2000), month, day, h, mi, sec, out);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    Scanner sc{text};
    if (sc.name(kShortDays, wd) && sc.literal(" ") && sc.name(kMonths, month) && sc.literal(" ")) {
      // The result is ignored on purpose: a one-digit day is padded with a second space, a
      // two-digit day is not.
      sc.literal(" ");
      if (sc.number(1, 2, day) && sc.literal(" ") && sc.clock(h, mi, sec) && sc.literal(" ") &&
          sc.number(4, 4, year) && sc.s.empty())
        return assemble(year, month, day, h, mi, sec, out);
    }
  }
  return false;
}

}  // namespace vorn
