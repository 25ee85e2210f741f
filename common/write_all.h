// Whole writes to a file descriptor.
#pragma once

#include <string_view>

namespace vorn {

// Writes all of `s` to `fd`, retrying short writes and EINTR; gives up silently on any
// other error (there is nowhere left to report it).
void writeAll(int fd, std::string_view s);

}  // namespace vorn
