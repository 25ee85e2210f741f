#include "panic.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "write_all.h"

namespace vorn::dbtest {
namespace {

std::string stackTrace() {
  void *frames[64];
  int n = ::backtrace(frames, 64);
  std::string out = "thread " + std::to_string(::gettid()) + " [running]:\n";
  char **names = ::backtrace_symbols(frames, n);
  // Frame 0 is this function; start at the caller of panic.
  for (int i = 1; i < n; ++i) {
    out += '\t';
    if (names) {
      out += names[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace

void panic(std::string_view message) {
  std::fflush(stdout);  // progress lines stay ahead of the panic
  std::string text = "panic: ";
  text += message;
  text += "\n\n";
  text += stackTrace();
  writeAll(STDERR_FILENO, text);
  ::_exit(2);
}

}  // namespace vorn::dbtest
