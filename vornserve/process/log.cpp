#include "process/log.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "write_all.h"

namespace vorn {
namespace {

struct LevelStyle {
  std::string_view name;
  std::string_view colour;  // the colour sequence, empty for INFO
};

constexpr LevelStyle kStyles[] = {
    {"CRITICAL", "\x1b[35m"}, {"ERROR", "\x1b[31m"}, {"WARNING", "\x1b[33m"},
    {"NOTICE", "\x1b[32m"},   {"INFO", ""},          {"DEBUG", "\x1b[36m"},
};
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kArrow = " \xe2\x96\xb6 ";  // " ▶ "

// Shared by the writes of short records, taken alone by a long one; a long record waiting
// keeps new short ones from starting, so that it is written soon.
class RecordLock {
 public:
  RecordLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  RecordLock(const RecordLock &) = delete;
  RecordLock &operator=(const RecordLock &) = delete;
  // Never destroyed: records may be written by threads still running as the process exits.

  void lockShared() { pthread_rwlock_rdlock(&lock_); }
  void lockAlone() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

RecordLock &recordLock() {
  static RecordLock *lock = new RecordLock;
  return *lock;
}

// Local "HH:MM:SS.mmm", milliseconds cut off, not rounded. localtime_r is not cheap on a
// request's path, so the broken-down time of the current second is kept per thread.
void appendTime(std::string &out, const struct timespec &now) {
  thread_local time_t cachedSecond = -1;
  thread_local char hms[9];
  if (now.tv_sec != cachedSecond) {
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = now.tv_sec;
  }
  auto ms = static_cast<int>(now.tv_nsec / 1000000);
  char tail[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10)};
  out.append(hms, 8);
  out.append(tail, 4);
}

}  // namespace

void writeRecord(std::string_view record) {
  RecordLock &lock = recordLock();
  if (record.size() <= PIPE_BUF)
    lock.lockShared();
  else
    lock.lockAlone();
  writeAll(STDERR_FILENO, record);
  lock.unlock();
}

void Logger::realClock(struct timespec *now) { clock_gettime(CLOCK_REALTIME, now); }

void Logger::setClock(Clock clock) { clock_ = clock ? clock : &realClock; }

void Logger::write(Level l, std::string_view message) {
  struct timespec now;
  clock_(&now);  // the record's time: when the call was made, before any waiting
  const LevelStyle &st = kStyles[static_cast<int>(l)];
  thread_local std::string line;
  line.clear();
  if (colour_) {
    line.append(st.colour);
    appendTime(line, now);
    line.append(kArrow);
    line.append(st.name);
    line.push_back(' ');
    line.append(kReset);
    line.push_back(' ');
  } else {
    appendTime(line, now);
    line.push_back(' ');
    line.append(st.name);
    line.push_back(' ');
  }
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  writeRecord(line);
  release(line);
}

std::string &Logger::messageBuffer() {
  thread_local std::string message;
  message.clear();
  return message;
}

void Logger::release(std::string &buffer) {
  constexpr std::size_t kKeep = 16 * 1024;
  if (buffer.capacity() > kKeep) std::string().swap(buffer);
}

void Logger::formatParts(std::string &m, std::string_view fmt, const std::string *parts,
                         std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '%' && i + 1 < fmt.size()) {
      char verb = fmt[i + 1];
      if (verb == '%') {
        m.push_back('%');
        ++i;
        continue;
      }
      if (verb == 's') {
        if (next < count)
          m.append(parts[next++]);
        else
          m.append("%!s(MISSING)");
        ++i;
        continue;
      }
    }
    m.push_back(c);
  }
}

// Other threads keep serving until the end: leave without running static destructors.
void Logger::exitFatal() {
  std::fflush(nullptr);
  ::_exit(1);
}

Logger &logger() {
  static Logger instance;
  return instance;
}

}  // namespace vorn
