/*
 * Runs a Logger with a fixed clock and compares what reaches file descriptor 2 byte for byte. Two
 * helpers redirect that descriptor, StderrCapture into a temporary file and StderrPipe into a pipe
 * drained by a thread, and both put it back when text() is called or they are destroyed. A test
 * therefore sets up the logger, creates a helper, logs, and only then asks for text(). Time zone
 * and descriptor 2 belong to the whole process, so a test that changes either has to restore it.
 */
#include "process/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// Everything written to file descriptor 2 while it lives, read back by text().
class StderrCapture {
 public:
  StderrCapture() {
    // Anything still buffered in stdio must go to the old target before descriptor 2 is switched.
    std::fflush(stderr);
    char tmpl[] = "/tmp/log_test_XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    // Keeps the real standard error open under another number; without it there would be nothing
    // to restore.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Restores standard error before reading, so a failure reported by the caller's EXPECT does not
  // land in the file. It reads through a new stream, which starts at the first byte, whereas fd_
  // shares its offset with descriptor 2 and stands after the last write.
  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Runs from text() and again from the destructor; setting saved_ to -1 makes the second run do
  // nothing instead of closing a descriptor number that may by then belong to something else.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

// Standard error redirected into a pipe that a thread of its own reads.
class StderrPipe {
 public:
  StderrPipe() {
    std::fflush(stderr);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // Reads while the test is still writing. A pipe holds a limited amount, so without this thread
    // the writers would block once it filled up. The read end is owned and closed by the thread.
    reader_ = std::thread([this, in = fds[0]] {
      char buf[65536];
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
        text_.append(buf, static_cast<std::size_t>(n));
      ::close(in);
    });
  }
  // A std::thread destroyed while joinable ends the process, so text() must have joined the reader
  // by now.
  ~StderrPipe() { text(); }
  // The join comes before text_ is returned because the reader appends to it without a lock. Later
  // calls find saved_ at -1 and return the same text.
  std::string text() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);  // the pipe's last writer gone: its reader sees the end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// 2001-02-03 04:05:06 UTC plus a fraction just below the next millisecond, so rounding
// instead of cutting would show.
void fixedClock(struct timespec *now) {
  now->tv_sec = 981173106;
  now->tv_nsec = 789999999;
}

class LogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A fresh Logger for each test, so thresholds and colours set in one do not carry over to the
  // next.
  Logger log_;
  void SetUp() override { log_.setClock(&fixedClock); }
};

// INFO has no opening colour code in the coloured layout, yet it still gets the reset code after
// the level name. The plain layout drops the arrow as well as the codes.
TEST_F(LogTest, LayoutsByteForByte) {
  struct Case {
    bool colour;
    Level level;
    std::string expected;
  };
  const Case cases[] = {
      {true, Level::CRITICAL, "\x1b[35m04:05:06.789 \xe2\x96\xb6 CRITICAL \x1b[0m msg\n"},
      {true, Level::ERROR, "\x1b[31m04:05:06.789 \xe2\x96\xb6 ERROR \x1b[0m msg\n"},
      {true, Level::WARNING, "\x1b[33m04:05:06.789 \xe2\x96\xb6 WARNING \x1b[0m msg\n"},
      {true, Level::NOTICE, "\x1b[32m04:05:06.789 \xe2\x96\xb6 NOTICE \x1b[0m msg\n"},
      {true, Level::INFO, "04:05:06.789 \xe2\x96\xb6 INFO \x1b[0m msg\n"},
      {true, Level::DEBUG, "\x1b[36m04:05:06.789 \xe2\x96\xb6 DEBUG \x1b[0m msg\n"},
      {false, Level::CRITICAL, "04:05:06.789 CRITICAL msg\n"},
      {false, Level::INFO, "04:05:06.789 INFO msg\n"},
      {false, Level::DEBUG, "04:05:06.789 DEBUG msg\n"},
  };
  log_.setThreshold(Level::DEBUG);
  for (const Case &c : cases) {
    log_.setColour(c.colour);
    // Made anew in each round, so text() holds this case's record alone.
    StderrCapture cap;
    log_.write(c.level, "msg");
    EXPECT_EQ(cap.text(), c.expected);
  }
}

TEST_F(LogTest, TimeIsLocalAndCutNotRounded) {
  struct Case {
    const char *tz;
    time_t sec;
    long nsec;
    const char *expected;
  };
  // Etc/GMT-14 lies 14 hours ahead of UTC, as the sign in these zone names is reversed: second
  // 981241200 is 23:00 UTC, which is 13:00 the next day there. With 999999999 ns, rounding would
  // carry into 04:05:07.
  const Case cases[] = {
      {"UTC", 981173106, 789999999, "04:05:06.789"},
      {"UTC", 981173106, 999999999, "04:05:06.999"},
      {"UTC", 981158400, 0, "00:00:00.000"},  // midnight
      {"UTC", 981244799, 1000000, "23:59:59.001"},
      {"Etc/GMT-14", 981241200, 5000000, "13:00:00.005"},  // local, far from UTC
  };
  // Static, so the lambda can use it without a capture; a lambda that captures nothing still
  // converts to a plain function pointer like fixedClock.
  static const Case *current;
  log_.setClock([](struct timespec *now) {
    now->tv_sec = current->sec;
    now->tv_nsec = current->nsec;
  });
  log_.setColour(false);
  for (const Case &c : cases) {
    // The case and the zone must both be in place before the record is written, and tzset makes
    // the C library take up the new TZ.
    current = &c;
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    StderrCapture cap;
    log_.info("x");
    EXPECT_EQ(cap.text(), std::string(c.expected) + " INFO x\n") << c.tz << " " << c.sec;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

struct Point {
  int x, y;
};
// Sits in the same namespace as Point, where argument-dependent lookup can find it.
void appendText(std::string &out, const Point &p) {
  out.append("{" + std::to_string(p.x) + " " + std::to_string(p.y) + "}");
}

TEST_F(LogTest, MessagesJoinedAndFormatted) {
  log_.setColour(false);
  log_.setThreshold(Level::DEBUG);
  StderrCapture cap;
  log_.info("documentRoot is ", "/var/www/html");  // two spaces: one given, one joined
  log_.error("a", 42, -7, std::string("b"), Point{1, 2}, true);
  log_.errorf("--> %s %s - %s", 200, "OK", Point{3, 4});
  log_.debugf("100%% done, %s", "ok");
  log_.debugf("no placeholders at all");
  // With no arguments the message is empty, but the space after the level name stays.
  log_.info();
  EXPECT_EQ(cap.text(),
            "04:05:06.789 INFO documentRoot is  /var/www/html\n"
            "04:05:06.789 ERROR a 42 -7 b {1 2} true\n"
            "04:05:06.789 ERROR --> 200 OK - {3 4}\n"
            "04:05:06.789 DEBUG 100% done, ok\n"
            "04:05:06.789 DEBUG no placeholders at all\n"
            "04:05:06.789 INFO \n");
}

// One line feed is added only if the message does not end in one, so a message ending in two keeps
// exactly two. A line feed inside a message starts no new prefix: "lines" stands bare at the start
// of its line.
TEST_F(LogTest, LineFeedOnlyWhenMissingAndMultiLineMessages) {
  log_.setColour(true);
  log_.setThreshold(Level::DEBUG);
  StderrCapture cap;
  log_.debugf("ends in a line feed\n");
  log_.info("two\nlines");
  log_.info("blank line after\n\n");
  EXPECT_EQ(cap.text(),
            "\x1b[36m04:05:06.789 \xe2\x96\xb6 DEBUG \x1b[0m ends in a line feed\n"
            "04:05:06.789 \xe2\x96\xb6 INFO \x1b[0m two\nlines\n"
            "04:05:06.789 \xe2\x96\xb6 INFO \x1b[0m blank line after\n\n");
}

// Counts how often it is rendered, so a discarded record shows whether it was formatted.
struct Counted {
  // A pointer, so copies of the value made on the way to the output still count in the same place.
  int *renders;
};
void appendText(std::string &out, const Counted &c) {
  ++*c.renders;
  out.append("counted");
}

TEST_F(LogTest, ThresholdDiscardsWithoutFormatting) {
  log_.setColour(false);
  int renders = 0;
  Counted c{&renders};
  {
    StderrCapture cap;  // default threshold: INFO
    log_.debug(c);
    log_.debugf("%s", c);
    log_.info(c);
    log_.errorf("%s", c);
    EXPECT_EQ(cap.text(), "04:05:06.789 INFO counted\n04:05:06.789 ERROR counted\n");
    // The two are info and errorf; debug and debugf were dropped with their argument unrendered.
    EXPECT_EQ(renders, 2);
  }
  struct Case {
    Level threshold;
    std::string expected;
  };
  const Case cases[] = {
      {Level::CRITICAL, "C\n"},
      {Level::ERROR, "C\nE\n"},
      {Level::INFO, "C\nE\nW\nN\nI\n"},
      {Level::DEBUG, "C\nE\nW\nN\nI\nD\n"},
  };
  for (const Case &k : cases) {
    log_.setThreshold(k.threshold);
    StderrCapture cap;
    for (Level l : {Level::CRITICAL, Level::ERROR, Level::WARNING, Level::NOTICE, Level::INFO,
                    Level::DEBUG}) {
      // Asks enabled() first, so this loop shows which levels it lets through rather than what
      // write does with a refused one.
      if (log_.enabled(l)) log_.write(l, "");
    }
    log_.error("E");
    std::string got;
    // Keep only the level names' initials of the plain lines.
    std::istringstream lines(cap.text());
    for (std::string line; std::getline(lines, line);) {
      // The record from error("E") is told apart by its message; the one from write ends right
      // after the level name and its space.
      if (line == "04:05:06.789 ERROR E") continue;
      // The time takes 12 characters and a space follows, so the level's first letter is at index
      // 13.
      got += line.substr(13, 1) + "\n";
    }
    EXPECT_EQ(got, k.expected) << static_cast<int>(k.threshold);
  }
}

// Records written by many threads at once come out whole, to a file and to a pipe, short ones
// (written side by side) and long ones (written alone) mixed: sizes on both sides of a pipe's
// atomic write (PIPE_BUF), and far beyond it.
TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  log_.setColour(true);
  constexpr int kThreads = 8, kRecords = 300;
  const std::string prefix = "04:05:06.789 \xe2\x96\xb6 INFO \x1b[0m thread ";
  // The pad lengths around PIPE_BUF are for the whole record: its layout and fields first.
  const std::size_t fixed = prefix.size() + std::string("1 record 100 \n").size();
  // A pad of PIPE_BUF - fixed makes a record of exactly PIPE_BUF bytes. That holds only while the
  // thread number has one digit and the record number three, which is why records count from 100
  // to 399.
  const std::size_t pads[] = {300, PIPE_BUF - fixed - 1, PIPE_BUF - fixed, PIPE_BUF - fixed + 1,
                              70000};
  for (bool pipe : {false, true}) {
    std::string text;
    {
      // Optionals, so that only the chosen helper is built and takes over descriptor 2.
      std::optional<StderrCapture> file;
      std::optional<StderrPipe> piped;
      if (pipe)
        piped.emplace();
      else
        file.emplace();
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = 100; i < 100 + kRecords; ++i) {
            // Adding t gives threads at the same i different sizes: at i = 100 thread 0 pads with
            // 300 bytes and thread 4 with 70000.
            std::size_t pad = pads[static_cast<std::size_t>(i + t) % std::size(pads)];
            log_.info("thread", t, "record", i, std::string(pad, static_cast<char>('a' + t)));
          }
        });
      // All writers must finish before text(), which points descriptor 2 back at the real standard
      // error.
      for (auto &th : threads) th.join();
      text = pipe ? piped->text() : file->text();
    }
    std::istringstream lines(text);
    std::set<std::string> seen;
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << pipe << line.substr(0, 100);
      char t = line[prefix.size()];
      // The pad holds no space, so it is whatever follows the last one. Its letter must match the
      // thread digit and its length must be one of pads; a record cut or mixed with another breaks
      // one of these.
      std::size_t pad = line.size() - line.rfind(' ') - 1;
      ASSERT_EQ(line.find_first_not_of(static_cast<char>('a' + (t - '0')), line.rfind(' ') + 1),
                std::string::npos)
          << pipe << line.substr(0, 100);
      ASSERT_NE(std::find(std::begin(pads), std::end(pads), pad), std::end(pads)) << pipe << pad;
      seen.insert(line);
    }
    EXPECT_EQ(count, kThreads * kRecords) << pipe;
    // Thread and record number make each line unique, so a record written twice shows as a set
    // smaller than 2400.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords)) << pipe;
  }
}

TEST_F(LogTest, FatalWritesCriticalAndExitsOne) {
  log_.setColour(false);
  log_.setThreshold(Level::CRITICAL);
  // The call runs in a child process, so its exit does not end the tests, and the pattern is
  // matched against the child's standard error. CRITICAL is the strictest threshold used here, and
  // the record must still pass it.
  EXPECT_EXIT(log_.fatal("listen tcp", std::string("0.0.0.0:80:"), "bind: in use"),
              ::testing::ExitedWithCode(1),
              "^04:05:06\\.789 CRITICAL listen tcp 0\\.0\\.0\\.0:80: bind: in use\n$");
}

// Compares addresses, as two separate loggers could otherwise look alike.
TEST(LogSingleton, OneLoggerForTheProcess) { EXPECT_EQ(&logger(), &logger()); }

}  // namespace
}  // namespace vorn
