// Many connections at once against the real stand-in service: each thread opens, snapshots and
// destroys its own connections while another connection keeps writing the same file, so
// put-string and transaction notifications arrive on library threads meanwhile. Built and run
// under ThreadSanitizer too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inidb_service.h"
#include "libini.h"
#include "registry.h"
#include "stdout_capture.h"

using namespace libini;

namespace {

constexpr const char *kPath = "/etc/sarn/system.ini";
constexpr int kSections = 10, kEntries = 4;

std::string sectionName(int s) { return "sect0" + std::to_string(s); }
std::string entryName(int e) { return "key" + std::to_string(e); }
std::string value(int s, int e) { return "value-" + std::to_string(s) + "-" + std::to_string(e); }

std::string fileText() {
  std::string text;
  for (int s = 0; s < kSections; ++s) {
    text += "[" + sectionName(s) + "]\n";
    for (int e = 0; e < kEntries; ++e) text += entryName(e) + " = " + value(s, e) + "\n";
  }
  return text;
}

IniTree expectedTree() {
  IniTree tree;
  for (int s = 0; s < kSections; ++s) {
    IniSection section{sectionName(s), {}};
    for (int e = 0; e < kEntries; ++e) section.Entries.push_back({entryName(e), value(s, e)});
    tree.Sections.push_back(section);
  }
  return tree;
}

// The lines one open-snapshot-destroy prints that carry handle h, in order.
std::vector<std::string> expectedBlock(const std::string &h) {
  const std::string ret = "returning &{" + h + " " + kPath + "}";
  std::vector<std::string> block = {"db.Handle is " + h, ret + ", <nil>"};
  for (int s = 0; s < kSections; ++s)
    block.push_back("SectionCallback: " + h + " " + sectionName(s));
  block.push_back(ret);
  for (int s = 0; s < kSections; ++s) {
    for (int e = 0; e < kEntries; ++e) block.push_back("EntryCallback: " + h + " " + entryName(e));
    block.push_back(ret);
  }
  return block;
}

// For a line "<prefix><handle><rest>": the handle's digits (with a minus sign) and the rest.
bool splitHandle(const std::string &line, const std::string &prefix, std::string &handle,
                 std::string &rest) {
  if (line.rfind(prefix, 0) != 0) return false;
  std::size_t i = prefix.size(), j = i;
  if (j < line.size() && line[j] == '-') ++j;
  std::size_t digits = j;
  while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
  if (j == digits) return false;
  handle = line.substr(i, j - i);
  rest = line.substr(j);
  return true;
}

TEST(LibiniConcurrency, ParallelSnapshotsWithNotificationsArriving) {
  InidbService service;
  service.writeFile(kPath, fileText());
  const IniTree want = expectedTree();
  const int threads = 8, rounds = 20;

  StdoutCapture out;
  // A connection that stays open throughout, so that every put is announced to someone.
  auto [listener, lerr] = NewIniDb(kPath, service.socket(), 0);
  auto [writer, werr] = NewIniDb(kPath, service.socket(), 0);
  ASSERT_FALSE(lerr);
  ASSERT_FALSE(werr);

  std::atomic<bool> stop{false};
  std::atomic<int> puts{0};
  std::thread writing([&, &writer = writer] {
    // Writes the values the file already holds: notifications fly, snapshots stay the same.
    for (int i = 0; !stop.load(); ++i) {
      if (!writer.PutString(sectionName(i % kSections), entryName(i % kEntries),
                            value(i % kSections, i % kEntries)))
        ++puts;
      if (i % 10 == 0) (void)writer.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::mutex faultsMutex;
  std::vector<std::string> faults;
  auto fault = [&](std::string f) {
    std::lock_guard lock(faultsMutex);
    faults.push_back(std::move(f));
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        auto [db, err] = NewIniDb(kPath, service.socket(), 0);
        if (err) {
          fault("open: " + err->message);
          continue;
        }
        auto [tree, terr] = db.GetAll();
        if (terr) fault("GetAll: " + terr->message);
        if (tree != want) {
          std::string got;
          appendText(got, tree);
          fault("wrong snapshot: " + got);
        }
        if (auto derr = db.Destroy()) fault("destroy: " + derr->message);
      }
    });
  }
  for (auto &w : workers) w.join();
  // However quick the snapshots were, the listener hears of the writer before we stop it.
  const std::string lh = std::to_string(listener.Handle);
  EXPECT_TRUE(out.waitFor("PutStringMonitor: " + lh + " ", std::chrono::seconds(20)));
  EXPECT_TRUE(out.waitFor("TransactionMonitor: " + lh + " 0\n", std::chrono::seconds(20)));
  stop = true;
  writing.join();
  EXPECT_FALSE(writer.Destroy());
  EXPECT_FALSE(listener.Destroy());
  const std::string text = out.stop();

  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  EXPECT_GT(puts.load(), 0);
  EXPECT_EQ(detail::pendingHandles(), 0u);

  // Every line is whole, and each handle's lines are its own snapshots' lines, in order.
  std::map<std::string, std::vector<std::string>> byHandle;
  std::map<std::string, int> putNotified, txnNotified;
  std::set<std::string> puttable;  // what a put-string notification may say after the handle
  for (int s = 0; s < kSections; ++s)
    for (int e = 0; e < kEntries; ++e)
      puttable.insert(" " + sectionName(s) + " " + entryName(e) + " " + value(s, e));
  int opens = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string h, rest;
    if (line == std::string("asked to open connection to ") + kPath + " at " + service.socket()) {
      ++opens;
    } else if (splitHandle(line, "PutStringMonitor: ", h, rest) && puttable.count(rest)) {
      ++putNotified[h];
    } else if (splitHandle(line, "TransactionMonitor: ", h, rest) &&
               (rest == " 0" || rest == " 1")) {
      ++txnNotified[h];
    } else if (splitHandle(line, "db.Handle is ", h, rest) ||
               splitHandle(line, "returning &{", h, rest) ||
               splitHandle(line, "SectionCallback: ", h, rest) ||
               splitHandle(line, "EntryCallback: ", h, rest)) {
      byHandle[h].push_back(line);  // compared whole below
    } else {
      ADD_FAILURE() << "mixed or unknown line: " << line;
    }
  }
  EXPECT_EQ(opens, threads * rounds + 2);
  EXPECT_GT(putNotified[std::to_string(listener.Handle)], 0);
  EXPECT_EQ(putNotified[std::to_string(writer.Handle)], 0);  // not told of its own puts
  EXPECT_GT(txnNotified[std::to_string(listener.Handle)], 0);
  int snapshots = 0;
  for (const auto &[h, lines] : byHandle) {
    if (h == std::to_string(listener.Handle) || h == std::to_string(writer.Handle)) continue;
    const std::vector<std::string> block = expectedBlock(h);
    ASSERT_EQ(lines.size() % block.size(), 0u) << "handle " << h;
    for (std::size_t i = 0; i < lines.size(); ++i)
      ASSERT_EQ(lines[i], block[i % block.size()]) << "handle " << h << " line " << i;
    snapshots += static_cast<int>(lines.size() / block.size());
  }
  EXPECT_EQ(snapshots, threads * rounds);
}

// Standard output that blocks: a pipe that nobody reads, filled to the brim. A thread that
// writes a line waits in write(2) until release() drains the pipe. Nothing may be printed
// meanwhile, GoogleTest's failure messages included: check after release().
class BlockedStdout {
 public:
  BlockedStdout() {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    const char byte = 'x';
    while (::write(STDOUT_FILENO, &byte, 1) == 1) {
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, flags);
  }
  ~BlockedStdout() { release(); }

  // Drains the pipe until standard output is given back.
  void release() {
    if (pipe_.restored()) return;
    std::thread drain([fd = pipe_.readFd()] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    waitForWriters_();
    pipe_.restore();
    drain.join();
  }

  // Called by release() while the pipe drains, before standard output is given back: joins
  // the threads whose writes were held.
  std::function<void()> waitForWriters_ = [] {};

 private:
  StdoutPipe pipe_;
};

// Whether thread `tid` of this process is inside write(2) (system call 1 on x86-64).
bool inWrite(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  return f >> number && number == "1";
}

// A request whose "returning" line is stuck in a blocked write holds its registry's lock
// meanwhile; another request's Destroy (or Close, or Flush) of its own connection must not
// wait for it.
TEST(LibiniConcurrency, DestroyIsNotHeldUpByAnotherRequestsBlockedWrite) {
  constexpr std::chrono::milliseconds kHold{10000};  // how long the write is held at most
  InidbService service;
  // No names to deliver: the enumeration's one line is the one it writes under the lock.
  const std::string noSections = "/etc/sarn/none.ini", noEntries = "/etc/sarn/empty.ini";
  service.writeFile(noSections, "");
  service.writeFile(noEntries, "[empty]\n");
  struct Op {
    const char *name;
    std::function<ErrorOpt(IniDb &)> call;
  };
  const std::vector<Op> ops = {{"Destroy", [](IniDb &d) { return d.Destroy(); }},
                               {"Close",
                                [](IniDb &d) {
                                  d.Close();
                                  return ErrorOpt();
                                }},
                               {"Flush", [](IniDb &d) { return d.Flush(); }}};
  for (bool sections : {true, false}) {
    for (const Op &op : ops) {
      SCOPED_TRACE(std::string(sections ? "sections, " : "entries, ") + op.name);
      IniDb stuck, mine;
      {
        StdoutCapture quiet;
        auto [s, serr] = NewIniDb(sections ? noSections : noEntries, service.socket(), 0);
        auto [m, merr] = NewIniDb(noEntries, service.socket(), 0);
        ASSERT_FALSE(serr);
        ASSERT_FALSE(merr);
        stuck = s;
        mine = m;
      }
      detail::Mutex &lock = sections ? detail::sectionMapMutex : detail::entryMapMutex;
      std::atomic<pid_t> stuckTid{0};
      std::atomic<bool> enumerated{false}, done{false};
      bool finished = false;
      ErrorOpt err;
      std::chrono::steady_clock::time_point start, finishedAt;
      bool blockedWithLock = false, stillStuck = false;
      std::thread enumerating, other;
      {
        BlockedStdout out;
        out.waitForWriters_ = [&] {
          if (enumerating.joinable()) enumerating.join();
          if (other.joinable()) other.join();
        };
        enumerating = std::thread([&] {
          stuckTid = ::gettid();
          (void)(sections ? stuck.GetSectionNames() : stuck.GetEntryNames("empty"));
          enumerated = true;
        });
        // Until the enumeration is in its write with the lock held (its only write: the
        // lock cannot be had while it is in it).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!blockedWithLock && std::chrono::steady_clock::now() < giveUp) {
          if (stuckTid != 0 && inWrite(stuckTid)) {
            if (lock.try_lock())
              lock.unlock();
            else
              blockedWithLock = true;
          }
          if (!blockedWithLock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (blockedWithLock) {
          start = std::chrono::steady_clock::now();
          other = std::thread([&] {
            err = op.call(mine);
            finishedAt = std::chrono::steady_clock::now();
            done = true;
          });
          const auto limit = start + kHold;
          while (!done && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          finished = done;
          stillStuck = !enumerated;
        }
      }  // drains the pipe: the enumeration's line goes out, both threads end
      std::fprintf(stderr,
                   "%s took %.1f ms while another request's write was held (for up to %lld ms)\n",
                   op.name, std::chrono::duration<double, std::milli>(finishedAt - start).count(),
                   static_cast<long long>(kHold.count()));
      ASSERT_TRUE(blockedWithLock) << "the enumeration never blocked in its write";
      EXPECT_TRUE(finished) << op.name << " waited for the other request's write";
      EXPECT_TRUE(stillStuck) << "the other request's write was not held throughout";
      EXPECT_FALSE(err);
      if (std::string(op.name) == "Flush") {
        EXPECT_FALSE(mine.Destroy());
      }
      EXPECT_FALSE(stuck.Destroy());
    }
  }
  EXPECT_EQ(detail::pendingHandles(), 0u);
}

}  // namespace
