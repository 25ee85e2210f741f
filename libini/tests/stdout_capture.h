// Captures what the process writes to standard output (fd 1) while it lives: the binding
// writes its lines there with write(2). A reader thread drains the pipe, so writers from many
// threads never block on a full pipe. GoogleTest reports failures on standard output too: when
// the test has failed by the time the capture ends, the captured text goes to standard error.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

// Standard output (fd 1) pointed at a new pipe until restore(), which gives it back and so
// closes the pipe's last write end: a reader of readFd() then sees the end.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    readFd_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutPipe() {
    restore();
    ::close(readFd_);
  }
  StdoutPipe(const StdoutPipe &) = delete;
  StdoutPipe &operator=(const StdoutPipe &) = delete;

  int readFd() const { return readFd_; }
  bool restored() const { return saved_ < 0; }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
  int readFd_ = -1;
};

class StdoutCapture {
 public:
  StdoutCapture() {
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(pipe_.readFd(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
        grew_.notify_all();
      }
    });
  }
  ~StdoutCapture() { stop(); }

  // Waits until the captured text holds `needle`; false after `timeout`.
  bool waitFor(const std::string &needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }

  // Restores standard output and returns everything written meanwhile.
  const std::string &stop() {
    if (!pipe_.restored()) {
      pipe_.restore();  // the reader sees the pipe's end
      reader_.join();
      if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "--- standard output captured by the failing test ---\n%s---\n",
                     text_.c_str());
      }
    }
    return text_;
  }

 private:
  StdoutPipe pipe_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string text_;
};
