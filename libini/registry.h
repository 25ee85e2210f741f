// The pending-name registries: per handle, the names delivered to an enumeration's callback
// and not yet taken. A handle has a list only while one of its enumerations runs: the
// enumeration makes it before its library call and takes it away afterwards, and a name
// that arrives for a handle without a list (late, or for a connection no longer
// enumerating) is dropped. So the maps hold only the handles whose enumeration is running,
// however many connections the process opens and destroys, and nothing a connection left
// behind reaches the next one given the same handle. Opening, flushing and destroying a
// connection never touch them.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <ini_config.h>

#include "adaptive_mutex.h"

namespace libini::detail {

// Plain, non-recursive locks, each held for an append, for making a list, or for one taking
// of a list and its diagnostic line: a contender spins briefly before it sleeps.
using Mutex = vorn::AdaptiveMutex;

using NameMap = std::unordered_map<INI_HANDLE, std::vector<std::string>>;

// Constant-initialised, so they exist before any code of the program runs.
extern constinit Mutex sectionMapMutex;
extern constinit Mutex entryMapMutex;

// Made on first use (a callback arriving during start-up waits for it) and never destroyed,
// so a library thread may still deliver while the process exits.
NameMap &sectionMap();
NameMap &entryMap();

// Before an enumeration's library call: gives the handle an empty list, dropping whatever
// it held. The list's node is made beforehand, so that the lock is held only to link it in.
void beginNames(Mutex &mutex, NameMap &map, INI_HANDLE handle);

// Appends under the map's mutex to the handle's list; without a list, the name is dropped.
void appendName(Mutex &mutex, NameMap &map, INI_HANDLE handle, std::string name);

// With the map's mutex held: takes the handle's list out of the map. The list comes in its
// map node (empty when the handle had none), to be let go of after the mutex.
NameMap::node_type takeNames(NameMap &map, INI_HANDLE handle);

// Handles with an entry, over both maps.
std::size_t pendingHandles();

}  // namespace libini::detail
