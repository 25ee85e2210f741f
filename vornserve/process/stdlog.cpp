/*
 * Builds whole diagnostic lines in memory before handing them on, and turns the calling thread's
 * stack into text.
 */
#include "process/stdlog.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "process/log.h"

namespace vorn {
void stdLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A four-digit year gives 20 characters, which fit the 32-byte buffer.
  std::string line(prefix, static_cast<std::size_t>(n));
  line.append(message);
  // The prefix keeps `line` non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  writeRecord(line);
}

std::string stackTrace() {
  void *frames[64];
  int n = ::backtrace(frames, 64);
  char **names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (names)
      out.append(names[i]);
    else
      out.append("?");
    out.push_back('\n');
  }
  // The names share the array's single allocation, so one free releases them all; null is fine.
  std::free(names);
  return out;
}

}  // namespace vorn
