// Double-quoted text with backslash escapes, as option defaults and bad values are shown
// to the user: quotes, backslashes and control characters escaped, bytes that are not
// UTF-8 written as \xHH, printable text kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

std::string quoteText(std::string_view s);

}  // namespace vorn
