// The server as one object, built in main and passed down: its event loops (one per core,
// one thread each), the pool that runs handlers which block, and the route table.
#pragma once

#include <signal.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "process/blocking_pool.h"
#include "process/memory_trim.h"
#include "http/mux.h"

namespace vorn {

// SIGPIPE blocked on the calling thread while this lives. Made in main before the server and
// its threads: every thread the server makes inherits the mask (the event loops, the blocking
// pool, and any thread the client library starts from a pool thread), so a write to a socket
// whose peer has gone fails with EPIPE there instead of ending the process. The main thread
// takes the signal back once they are made, so that one sent from outside keeps its default
// action.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked();
  ~PipeSignalBlocked();
  PipeSignalBlocked(const PipeSignalBlocked &) = delete;
  PipeSignalBlocked &operator=(const PipeSignalBlocked &) = delete;

 private:
  sigset_t old_;
};

class Server {
 public:
  // Threads that run handlers which block, so no event-loop thread ever waits on a service:
  // enough that a hung service leaves others for a while, few enough that a busy endpoint
  // does not crowd the cores with threads queueing for the same output files (32 ran a fifth
  // slower than 16 on two cores).
  static constexpr std::size_t kBlockingThreads = 16;
  // Requests waiting for or running on those threads, in all; beyond it they get 503.
  static constexpr std::size_t kBlockingJobs = 4096;

  explicit Server(unsigned loops);
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  Mux &mux() { return mux_; }
  BlockingPool &blockingPool() { return pool_; }
  // Told as connections open and end.
  MemoryTrim &memoryTrim() { return trim_; }
  // Where the listeners bind and accept.
  boost::asio::io_context &acceptLoop() { return *loops_.front(); }
  // The loops in turn, for new connections: a connection lives on one loop for good, so its
  // completions never hop between threads and the loops share no locks.
  boost::asio::any_io_executor nextLoop();
  // Runs each loop on a thread of its own; they run until the process ends.
  void start();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::atomic<unsigned> next_{0};
  BlockingPool pool_{kBlockingThreads, kBlockingJobs};
  Mux mux_;
  MemoryTrim trim_;
};

}  // namespace vorn
