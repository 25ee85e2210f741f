// Standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace vorn {

// The standard reason phrase of `code` ("OK", "Not Found"), or "" for a code without one.
std::string_view reasonPhrase(int code);

}  // namespace vorn
