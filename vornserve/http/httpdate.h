// HTTP dates: the IMF-fixdate form for sending; IMF-fixdate, RFC 850 and asctime when read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// "Mon, 02 Jan 2006 15:04:05 GMT" for a time in seconds since the epoch (UTC).
std::string formatHttpDate(std::int64_t unixSeconds);

// Parses an HTTP date in any of its three forms; false when it is none of them. Fractions of
// a second are accepted and dropped.
bool parseHttpDate(std::string_view text, std::int64_t &unixSeconds);

}  // namespace vorn
