// HTTP dates: a date that parses formats to an IMF-fixdate that parses to the same second;
// a formatted time parses back to itself.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "http/httpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  std::int64_t t = 0;
  if (vorn::parseHttpDate(in, t)) {
    std::string f = vorn::formatHttpDate(t);
    std::int64_t again = 0;
    FUZZ_CHECK(vorn::parseHttpDate(f, again));
    FUZZ_CHECK(again == t);
  }
  if (size >= 8) {
    std::int64_t any;
    std::memcpy(&any, data, 8);
    // Years 0000 to 9999, the range a four-digit year can show.
    constexpr std::int64_t lo = -62167219200, hi = 253402300799;
    std::int64_t span = hi - lo + 1;
    std::int64_t s = lo + ((any % span) + span) % span;
    std::string f = vorn::formatHttpDate(s);
    FUZZ_CHECK(f.size() == 29 && f.ends_with(" GMT"));
    std::int64_t back = 0;
    FUZZ_CHECK(vorn::parseHttpDate(f, back));
    FUZZ_CHECK(back == s);
    (void)vorn::formatHttpDate(any);  // any time at all formats without fault
  }
  return 0;
}
