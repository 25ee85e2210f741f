// Snapshots per second of one configuration file through the binding and the stand-in
// service, from 1 and from 8 threads. Three measures per thread count, side by side:
//   cycle     NewIniDb + GetAll + Destroy, what the system endpoint does per request;
//   snapshot  GetAll alone, each thread on a connection opened beforehand;
//   library   the same enumerations and reads made straight on the client library, with a
//             bare name callback and no diagnostics: the binding's share is the difference.
// The binding's diagnostic lines go to --lines (default /dev/null); results to stderr.
//
//   snapshot_bench --socket PATH --file PATH [--seconds N] [--lines FILE]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libini.h"

namespace {

using Clock = std::chrono::steady_clock;

thread_local std::vector<std::string> *tlsNames;
extern "C" void collectName(INI_HANDLE, const char *name) { tlsNames->emplace_back(name); }

// One snapshot made straight on the library, shaped like GetAll.
std::size_t librarySnapshot(INI_HANDLE h) {
  std::vector<std::string> sections, entries;
  tlsNames = &sections;
  if (IniConfigGetSectionNames(h, collectName) != QEL_SUCCESS) std::abort();
  std::size_t values = 0;
  for (const std::string &s : sections) {
    entries.clear();
    tlsNames = &entries;
    if (IniConfigGetEntryNames(h, collectName, s.c_str()) != QEL_SUCCESS) std::abort();
    for (const std::string &e : entries) {
      const char *v = IniConfigGetString(h, s.c_str(), e.c_str(), "");
      values += std::string(v ? v : "").size() > 0;
    }
  }
  return values;
}

// Runs `work` on `threads` threads for `seconds`; returns operations per second.
double rate(int threads, double seconds,
            const std::function<void(int, std::atomic<bool> &, long &)> &work) {
  std::atomic<bool> stop{false};
  std::vector<long> counts(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { work(t, stop, counts[static_cast<std::size_t>(t)]); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0;
  for (long c : counts) total += c;
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket, file, lines = "/dev/null";
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--socket")
      socket = argv[i + 1];
    else if (a == "--file")
      file = argv[i + 1];
    else if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (a == "--lines")
      lines = argv[i + 1];
  }
  if (socket.empty() || file.empty()) {
    std::fprintf(stderr,
                 "usage: snapshot_bench --socket PATH --file PATH [--seconds N] [--lines FILE]\n");
    return 2;
  }
  int fd = ::open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
    std::perror(lines.c_str());
    return 1;
  }
  ::close(fd);

  // Check the file once and say what a snapshot holds.
  auto [probe, perr] = libini::NewIniDb(file, socket, 0);
  if (perr) {
    std::fprintf(stderr, "cannot open %s at %s: %s\n", file.c_str(), socket.c_str(),
                 perr->message.c_str());
    return 1;
  }
  auto [tree, terr] = probe.GetAll();
  (void)probe.Destroy();
  std::size_t entries = 0;
  for (const auto &s : tree.Sections) entries += s.Entries.size();
  std::fprintf(stderr, "file %s: %zu sections, %zu entries; %.1f s per measure\n", file.c_str(),
               tree.Sections.size(), entries, seconds);
  std::fprintf(stderr, "%-8s %14s %14s %14s %10s\n", "threads", "cycle/s", "snapshot/s",
               "library/s", "binding%");

  for (int threads : {1, 8}) {
    double cycle = rate(threads, seconds, [&](int, std::atomic<bool> &stop, long &n) {
      while (!stop) {
        auto [db, err] = libini::NewIniDb(file, socket, 0);
        if (err) std::abort();
        if (db.GetAll().second) std::abort();
        (void)db.Destroy();
        ++n;
      }
    });
    double snapshot = rate(threads, seconds, [&](int, std::atomic<bool> &stop, long &n) {
      auto [db, err] = libini::NewIniDb(file, socket, 0);
      if (err) std::abort();
      while (!stop) {
        if (db.GetAll().second) std::abort();
        // The binding leaves the library's strings to the connection's end; on a connection
        // kept open they would pile up in the library, so free them as the bare reader does.
        IniConfigFreeStrings(db.Handle);
        ++n;
      }
      (void)db.Destroy();
    });
    double library = rate(threads, seconds, [&](int, std::atomic<bool> &stop, long &n) {
      auto [db, err] = libini::NewIniDb(file, socket, 0);
      if (err) std::abort();
      while (!stop) {
        librarySnapshot(db.Handle);
        IniConfigFreeStrings(db.Handle);  // our bare reader frees; the binding never does
        ++n;
      }
      (void)db.Destroy();
    });
    std::fprintf(stderr, "%-8d %14.0f %14.0f %14.0f %9.0f%%\n", threads, cycle, snapshot, library,
                 100.0 * (1.0 / snapshot - 1.0 / library) / (1.0 / snapshot));
  }
  return 0;
}
