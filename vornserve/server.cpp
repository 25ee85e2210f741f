#include "server.h"

#include <thread>

namespace vorn {

namespace asio = boost::asio;

Server::Server(unsigned loops) {
  // Zero is raised to one: acceptLoop() needs a front loop and nextLoop() divides by the count.
  for (unsigned i = 0; i < std::max(1u, loops); ++i)
    loops_.push_back(std::make_unique<asio::io_context>(1));
}

asio::any_io_executor Server::nextLoop() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

void Server::start() {
  // Guards come first: without pending work run() would return at once and its thread would end.
  for (auto &loop : loops_) guards_.push_back(asio::make_work_guard(*loop));
  for (auto &loop : loops_) std::thread([l = loop.get()] { l->run(); }).detach();
}

PipeSignalBlocked::PipeSignalBlocked() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

// Restores the saved mask instead of unblocking, so a SIGPIPE blocked beforehand stays blocked.
PipeSignalBlocked::~PipeSignalBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace vorn
