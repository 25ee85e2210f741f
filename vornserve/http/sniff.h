// Content sniffing by the WHATWG MIME Sniffing Standard.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// The content type of data judged from (at most) its first 512 bytes; never empty
// ("application/octet-stream" when nothing matches).
std::string detectContentType(std::string_view data);

}  // namespace vorn
