/*
 * Keeps file contents in a list ordered by use, with an index from path to list node and a running
 * byte total, all three changed together under one mutex. A caller asks keepable() before reading
 * and passes the same stat to keep(); later find() compares a new stat with the stored one and
 * drops the entry on any difference. Content is handed out as a shared pointer, so a reader can go
 * on using it after the entry is evicted.
 */
#include "small_files.h"

#include <ctime>

namespace vorn {

SmallFileCache::Identity SmallFileCache::Identity::of(const struct stat &st) {
  return {st.st_dev,  st.st_ino,  st.st_size, st.st_mtim,
          st.st_ctim, st.st_mode, st.st_uid,  st.st_gid};
}

bool SmallFileCache::Identity::operator==(const Identity &o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec && mode == o.mode && uid == o.uid && gid == o.gid;
}

bool SmallFileCache::holds(const std::string &path) const {
  std::lock_guard<AdaptiveMutex> lock(mutex_);
  return index_.count(path) != 0;
}

SmallFileCache::Content SmallFileCache::find(const std::string &path, const struct stat &st) {
  std::lock_guard<AdaptiveMutex> lock(mutex_);
  auto found = index_.find(path);
  if (found == index_.end()) return nullptr;
  auto it = found->second;
  if (!(it->id == Identity::of(st))) {
    dropLocked(it);
    return nullptr;
  }
  // Splicing moves the node without copying it, so the iterator stored in the index stays valid.
  lru_.splice(lru_.begin(), lru_, it);
  return it->content;
}

void SmallFileCache::realClock(struct timespec *now) { clock_gettime(CLOCK_REALTIME, now); }

bool SmallFileCache::keepable(const struct stat &st) const {
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxFile)
    return false;
  // The later of the two times counts, since mtime can be set to an old value while ctime still
  // records the change.
  const struct timespec &changed =
      (st.st_ctim.tv_sec > st.st_mtim.tv_sec ||
       (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec > st.st_mtim.tv_nsec))
          ? st.st_ctim
          : st.st_mtim;
  struct timespec now;
  clock_(&now);
  // Whole seconds first, never subtracting a time that may lie far from now (a file may
  // carry any time at all), so that nothing overflows.
  if (now.tv_sec < changed.tv_sec) return false;
  // Past this line the whole seconds differ by at most 2, so the product below stays small.
  // Changed at 10.9 s and now 11.5 s gives 1,000,000,000 - 400,000,000 = 600,000,000 ns, which is
  // too recent.
  if (changed.tv_sec < now.tv_sec - 2) return true;
  long elapsed = static_cast<long>(now.tv_sec - changed.tv_sec) * 1'000'000'000L +
                 (now.tv_nsec - changed.tv_nsec);
  return elapsed >= kSettleNanos;
}

void SmallFileCache::keep(const std::string &path, const struct stat &st, Content content) {
  if (!content || content->size() > kMaxFile) return;
  std::lock_guard<AdaptiveMutex> lock(mutex_);
  // An older entry for the path goes first, or its bytes would be counted twice and emplace would
  // leave the index on the old node.
  if (auto found = index_.find(path); found != index_.end()) dropLocked(found->second);
  lru_.push_front(Entry{path, Identity::of(st), content});
  index_.emplace(path, lru_.begin());
  bytes_ += content->size() + path.size();
  while (bytes_ > kMaxBytes && !lru_.empty()) dropLocked(std::prev(lru_.end()));
}

std::size_t SmallFileCache::bytes() const {
  std::lock_guard<AdaptiveMutex> lock(mutex_);
  return bytes_;
}

void SmallFileCache::dropLocked(std::list<Entry>::iterator it) {
  // The list node is erased last because the two lines above still read its content and path.
  bytes_ -= it->content->size() + it->path.size();
  index_.erase(it->path);
  lru_.erase(it);
}

}  // namespace vorn
