// inidb's log: one line per event on standard error, written whole.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace vorn::inidb {

[[gnu::format(printf, 1, 2)]] inline void Log(const char *fmt, ...) {
  char buf[1024];
  const size_t n = static_cast<size_t>(std::snprintf(buf, sizeof buf, "inidb: "));
  va_list ap;
  va_start(ap, fmt);
  int m = std::vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
  va_end(ap);
  size_t len = n + (m < 0 ? 0 : std::min<size_t>(static_cast<size_t>(m), sizeof buf - n - 2));
  buf[len++] = '\n';
  ssize_t r = ::write(STDERR_FILENO, buf, len);
  (void)r;
}

}  // namespace vorn::inidb
