// Small files served recently, kept in memory while the file on disk is unchanged. A kept file
// is checked with one stat(2) of its path on every request, so the answer is always the file
// as it is now: a file that was written, replaced, renamed away, removed, or had its owner or
// mode changed since it was read does not match (its inode, size, change time or mode differ)
// and is read from disk again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "adaptive_mutex.h"

namespace vorn {

class SmallFileCache {
 public:
  // Files up to this size are kept, up to this many bytes in all (least recently used go).
  static constexpr std::size_t kMaxFile = 16 * 1024;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  // A file changed less than this long before it was read is not kept: a later change within
  // the same tick of the file system's clock would leave its times as they were.
  static constexpr long kSettleNanos = 1'000'000'000;

  using Content = std::shared_ptr<const std::string>;
  // The real time, read when a file is about to be kept.
  using Clock = void (*)(struct timespec *);
  static void realClock(struct timespec *now);

  explicit SmallFileCache(Clock clock = &realClock) : clock_(clock) {}

  // Whether `path` has content kept (then worth a stat before opening it).
  bool holds(const std::string &path) const;
  // The content kept for `path` if `st`, just taken from the path, shows the same file as when
  // it was read; else nothing (and the stale content is dropped).
  Content find(const std::string &path, const struct stat &st);
  // Whether a file with this status, about to be read, may be kept.
  bool keepable(const struct stat &st) const;
  // Keeps content read from `path`, whose status was `st` before the read.
  void keep(const std::string &path, const struct stat &st, Content content);

  std::size_t bytes() const;

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    static Identity of(const struct stat &st);
    bool operator==(const Identity &o) const;
  };
  struct Entry {
    std::string path;
    Identity id;
    Content content;
  };

  void dropLocked(std::list<Entry>::iterator it);

  Clock clock_;
  mutable AdaptiveMutex mutex_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace vorn
