// The pending-name registries: per handle, the names an enumeration's callback delivered and
// the enumeration has not yet taken. A handle without an entry has an empty list; entries are
// erased as soon as their list is taken or dropped, so the maps hold only the handles whose
// enumeration is running, however many connections the process opens over its life.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <ini_config.h>

#include "adaptive_mutex.h"

namespace libini::detail {

// Plain, non-recursive locks, each held for an append or for one taking of a list and its
// diagnostic line: a contender spins briefly before it sleeps.
using Mutex = vorn::AdaptiveMutex;

using NameMap = std::unordered_map<INI_HANDLE, std::vector<std::string>>;

// Constant-initialised, so they exist before any code of the program runs.
extern constinit Mutex sectionMapMutex;
extern constinit Mutex entryMapMutex;

// Made on first use (a callback arriving during start-up waits for it) and never destroyed,
// so a library thread may still deliver while the process exits.
NameMap &sectionMap();
NameMap &entryMap();

// Appends under the map's mutex. A list for a handle that has none is made beforehand, so
// that the lock is held only to link it in and append.
void appendName(Mutex &mutex, NameMap &map, INI_HANDLE handle, std::string name);

// With the map's mutex held: takes the handle's list out of the map, leaving it empty. The
// list comes in its map node (empty when the handle had none), to be let go of after the
// mutex.
NameMap::node_type takeNames(NameMap &map, INI_HANDLE handle);

// Drops whatever names are pending for the handle in both maps, one mutex at a time.
void dropHandle(INI_HANDLE handle);

// Handles with an entry, over both maps.
std::size_t pendingHandles();

}  // namespace libini::detail
