// Percent-encoding for URL parts.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// `s` with every byte for which `keep` is false written as "%XX" (upper-case hex).
std::string percentEncode(std::string_view s, bool (*keep)(unsigned char));

}  // namespace vorn
