// Runs the system endpoint's handler chain (request log, no-cache headers, the handler) as
// the server registers it, from several threads at once, without the HTTP front: no
// sockets, no event loops, no hand-off to the blocking pool. Set beside the server's rate and
// the replay of the diagnostic writes, it splits what a request costs beyond its writes into
// the front's share and the handler's own (the service's round trip, the binding, the
// formatting).
//
// The binding's diagnostics (standard output) and the log (standard error) go to two files
// in OUT-DIR, as the server's do in the benchmark; the rate is printed on the standard output
// the program was started with.
//
// Usage: system_handler_alone SOCKET OUT-DIR THREADS SECONDS
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "front.h"
#include "http/handler.h"
#include "process/log.h"
#include "rate.h"
#include "process/settings.h"

namespace {

// Drops what the handler sends, noting only whether it sent a body: the endpoint answers
// with none when it could not read the configuration.
class DiscardingWriter : public vorn::ResponseWriter {
 public:
  vorn::HeaderMap &Header() override { return header_; }
  std::size_t Write(std::string_view data) override {
    answered_ = answered_ || !data.empty();
    return data.size();
  }
  void WriteHeader(int) override {}
  void WriteFile(std::shared_ptr<vorn::File>, std::uint64_t, std::uint64_t) override {}
  bool answered() const { return answered_; }

 private:
  vorn::HeaderMap header_;
  bool answered_ = false;
};

bool redirect(int fd, const std::string &path) {
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  bool ok = ::dup2(out, fd) == fd;
  ::close(out);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOCKET OUT-DIR THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  const int threads = std::atoi(argv[3]), seconds = std::atoi(argv[4]);
  FILE *result = ::fdopen(::dup(STDOUT_FILENO), "w");
  FILE *diag = ::fdopen(::dup(STDERR_FILENO), "w");
  if (threads < 1 || seconds < 1 || !result || !diag ||
      !redirect(STDOUT_FILENO, dir + "/alone-stdout.log") ||
      !redirect(STDERR_FILENO, dir + "/alone-stderr.log")) {
    std::perror("system_handler_alone");
    return 1;
  }
  vorn::mutableSettings().sockpath = argv[1];
  vorn::logger().setColour(vorn::settings().colour);
  vorn::logger().setThreshold(vorn::Level::INFO);
  const vorn::Handler handler = vorn::systemRoute();

  std::atomic<long> unanswered{0};
  const double rate = vorn::bench::callsPerSecond(threads, seconds, [&] {
    vorn::Request r;
    r.method = "GET";
    r.target = r.path = r.rawPath = "/vorn/latest/system/";
    r.proto = "HTTP/1.1";
    r.host = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:40000";
    DiscardingWriter w;
    handler(w, r);
    if (!w.answered()) unanswered.fetch_add(1, std::memory_order_relaxed);
  });
  if (unanswered > 0) {
    std::fprintf(diag, "system_handler_alone: %ld requests got no document (see %s)\n",
                 unanswered.load(), (dir + "/alone-stderr.log").c_str());
    return 1;
  }
  std::fprintf(result, "%.2f\n", rate);
  return 0;
}
