// The server's levelled log: one logger for module "vornserve", records written whole to
// standard error, one write each, under the writer's lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorn {

enum class Level : int { CRITICAL = 0, ERROR = 1, WARNING = 2, NOTICE = 3, INFO = 4, DEBUG = 5 };

// Default text forms. Types of their own (errors, snapshots) add an overload of appendText
// in their namespace; it is found by argument-dependent lookup.
inline void appendText(std::string &out, std::string_view s) { out.append(s); }
inline void appendText(std::string &out, const std::string &s) { out.append(s); }
inline void appendText(std::string &out, const char *s) { out.append(s ? s : ""); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) inline void appendText(std::string &out, T v) {
  out.append(std::to_string(v));
}
inline void appendText(std::string &out, bool v) { out.append(v ? "true" : "false"); }

class Logger {
 public:
  // Start-up only: layout and threshold.
  void setColour(bool colour) { colour_ = colour; }
  void setThreshold(Level l) { threshold_ = l; }
  bool enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(threshold_); }

  // The wall clock a record's time is read from; tests put a fixed one in. Null restores
  // the real clock.
  using Clock = void (*)(struct timespec *now);
  void setClock(Clock clock);

  template <class... A>
  [[noreturn]] void fatal(const A &...a) {
    std::string m;
    join(m, a...);
    write(Level::CRITICAL, m);
    exitFatal();
  }
  template <class... A>
  void error(const A &...a) {
    joined(Level::ERROR, a...);
  }
  template <class... A>
  void errorf(std::string_view fmt, const A &...a) {
    formatted(Level::ERROR, fmt, a...);
  }
  template <class... A>
  void info(const A &...a) {
    joined(Level::INFO, a...);
  }
  template <class... A>
  void infof(std::string_view fmt, const A &...a) {
    formatted(Level::INFO, fmt, a...);
  }
  template <class... A>
  void debug(const A &...a) {
    joined(Level::DEBUG, a...);
  }
  template <class... A>
  void debugf(std::string_view fmt, const A &...a) {
    formatted(Level::DEBUG, fmt, a...);
  }

  // Lays out one record and writes it to standard error in one write.
  void write(Level l, std::string_view message);

  // This thread's message text, emptied, reused from one record to the next so that a busy
  // server does not allocate for every record; release() lets go of an unusually large one.
  // For a message built by hand and handed to write(), with no other log call in between.
  static std::string &messageBuffer();
  static void release(std::string &buffer);

 private:
  template <class... A>
  void joined(Level l, const A &...a) {
    if (!enabled(l)) return;  // nothing is formatted for a discarded record
    std::string &m = messageBuffer();
    join(m, a...);
    write(l, m);
    release(m);
  }
  template <class... A>
  void formatted(Level l, std::string_view fmt, const A &...a) {
    if (!enabled(l)) return;
    std::string &m = messageBuffer();
    format(m, fmt, a...);
    write(l, m);
    release(m);
  }
  template <class First, class... Rest>
  static void join(std::string &m, const First &first, const Rest &...rest) {
    appendText(m, first);
    ((m.push_back(' '), appendText(m, rest)), ...);
  }
  static void join(std::string &) {}

  // printf-style with "%s" (the next value's text form) and "%%".
  template <class... A>
  static void format(std::string &m, std::string_view fmt, const A &...a) {
    std::string parts[sizeof...(A) ? sizeof...(A) : 1];
    std::size_t n = 0;
    ((appendText(parts[n++], a)), ...);
    formatParts(m, fmt, parts, sizeof...(A));
  }
  static void formatParts(std::string &m, std::string_view fmt, const std::string *parts,
                          std::size_t count);
  [[noreturn]] static void exitFatal();

  static void realClock(struct timespec *now);

  bool colour_ = true;
  Level threshold_ = Level::INFO;
  Clock clock_ = &realClock;
};

// The process's one logger, for module "vornserve".
Logger &logger();

// Writes one whole record (a log line, a diagnostic with its stack trace) to standard error in
// one write, never interleaved with another record. The records of a busy server are short:
// those that fit in one atomic write of a pipe (PIPE_BUF) are written side by side, the kernel
// keeping each whole (a pipe's atomic write, a regular file's position lock, one message on a
// socket); a longer one is written alone, while no other record is being written.
void writeRecord(std::string_view record);

}  // namespace vorn
