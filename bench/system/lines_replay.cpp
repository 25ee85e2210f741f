// Replays the diagnostic output of one endpoint request, and nothing else, as fast as it
// goes: the binding's standard-output lines with one write(2) each, and the log's records
// with one write(2) each under one lock, from several threads at once, to two files. The
// rate it reaches is what the endpoint could at most answer on this machine while keeping
// its one-write-per-line output, whatever the rest of the request cost.
//
// Usage: system_lines_replay STDOUT-LINES LOG-RECORDS OUT-DIR THREADS SECONDS
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "adaptive_mutex.h"
#include "rate.h"
#include "write_all.h"

namespace {

// Cuts a captured stream into lines. At the default threshold every log record of the
// endpoint is one line, as is every diagnostic of the binding.
std::vector<std::string> lines(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<std::string> out;
  std::string line;
  while (std::getline(all, line)) out.push_back(line + '\n');
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s STDOUT-LINES LOG-RECORDS OUT-DIR THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const auto out = lines(argv[1]), log = lines(argv[2]);
  const std::string dir = argv[3];
  const int threads = std::atoi(argv[4]), seconds = std::atoi(argv[5]);
  int outFd = ::open((dir + "/replay-stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int logFd = ::open((dir + "/replay-stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (outFd < 0 || logFd < 0 || threads < 1 || seconds < 1) {
    std::perror("system_lines_replay");
    return 1;
  }
  vorn::AdaptiveMutex logLock;
  const double rate = vorn::bench::callsPerSecond(threads, seconds, [&] {
    for (const auto &l : out) vorn::writeAll(outFd, l);
    for (const auto &l : log) {
      std::lock_guard<vorn::AdaptiveMutex> g(logLock);
      vorn::writeAll(logFd, l);
    }
  });
  std::printf("%zu %zu %.2f\n", out.size(), log.size(), rate);
  return 0;
}
