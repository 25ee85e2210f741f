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

void appendName(Mutex &mutex, NameMap &map, INI_HANDLE handle, std::string name) {
  std::lock_guard lock(mutex);
  auto [it, fresh] = map.try_emplace(handle);
  if (fresh) it->second.reserve(8);  // a section's entries usually fit at once
  it->second.push_back(std::move(name));
}

std::vector<std::string> takeNames(NameMap &map, INI_HANDLE handle) {
  auto it = map.find(handle);
  if (it == map.end()) return {};
  std::vector<std::string> names = std::move(it->second);
  map.erase(it);
  return names;
}

void dropHandle(INI_HANDLE handle) {
  {
    std::lock_guard lock(sectionMapMutex);
    sectionMap().erase(handle);
  }
  std::lock_guard lock(entryMapMutex);
  entryMap().erase(handle);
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
