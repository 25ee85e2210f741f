#include "registry.h"

namespace libini::detail {

constinit Mutex sectionMapMutex;
constinit Mutex entryMapMutex;

NameMap &sectionMap() {
  static NameMap *const map = new NameMap;
  return *map;
}

NameMap &entryMap() {
  static NameMap *const map = new NameMap;
  return *map;
}

void beginNames(Mutex &mutex, NameMap &map, INI_HANDLE handle) {
  // The node is made in a map of this thread's own, whose buckets stay for the next one.
  thread_local NameMap maker;
  thread_local NameMap::node_type spare;
  if (spare.empty()) {
    maker.try_emplace(handle).first->second.reserve(8);  // a section's entries usually fit
    spare = maker.extract(maker.begin());
  }
  NameMap::node_type stale;  // let go of after the mutex
  std::lock_guard lock(mutex);
  auto it = map.find(handle);
  if (it != map.end()) stale = map.extract(it);
  spare.key() = handle;
  map.insert(std::move(spare));
}

void appendName(Mutex &mutex, NameMap &map, INI_HANDLE handle, std::string name) {
  std::lock_guard lock(mutex);
  auto it = map.find(handle);
  if (it != map.end()) it->second.push_back(std::move(name));
}

NameMap::node_type takeNames(NameMap &map, INI_HANDLE handle) {
  auto it = map.find(handle);
  return it == map.end() ? NameMap::node_type() : map.extract(it);
}

std::size_t pendingHandles() {
  std::size_t n;
  {
    std::lock_guard lock(sectionMapMutex);
    n = sectionMap().size();
  }
  std::lock_guard lock(entryMapMutex);
  return n + entryMap().size();
}

}  // namespace libini::detail
