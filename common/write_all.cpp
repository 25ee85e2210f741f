/*
 * Calls write until the view is empty, so empty input makes no system call at all.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

namespace vorn {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vorn
