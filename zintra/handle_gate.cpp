// handle_gate.cpp - per-handle exclusion for string reads and name enumerations.
#include "handle_gate.h"

namespace zintra {

HandleGate::Entry HandleGate::enter(INI_HANDLE handle, bool in_notification) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = slots_.try_emplace(handle).first;
  Slot &slot = it->second;
  if (slot.depth > 0 && slot.owner == self) {
    ++slot.depth;
    return Entry::kNested;
  }
  ++slot.waiting;
  slot.changed.wait(lock, [&slot, in_notification] {
    return (slot.depth == 0 && slot.closing == 0) || (in_notification && slot.closing > 0);
  });
  --slot.waiting;
  if (slot.closing > 0) {
    release(it);
    return Entry::kClosing;
  }
  slot.owner = self;
  slot.depth = 1;
  return Entry::kFirst;
}

void HandleGate::leave(INI_HANDLE handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (abandoned_) return;  // its waiters, if any, are threads of the parent
  auto it = slots_.find(handle);
  if (it == slots_.end() || --it->second.depth > 0) return;
  it->second.owner = std::thread::id();
  release(it);
}

void HandleGate::begin_close(INI_HANDLE handle) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  Slot &slot = slots_[handle];
  ++slot.closing;
  slot.changed.wait(lock, [&slot, self] { return slot.depth == 0 || slot.owner == self; });
}

void HandleGate::end_close(INI_HANDLE handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (abandoned_) return;
  auto it = slots_.find(handle);
  if (it == slots_.end()) return;
  --it->second.closing;
  release(it);
}

void HandleGate::release(std::unordered_map<INI_HANDLE, Slot>::iterator it) {
  Slot &slot = it->second;
  if (slot.depth > 0) return;
  if (slot.waiting > 0 || slot.closing > 0)
    slot.changed.notify_all();  // readers and closes wait for different things
  else
    slots_.erase(it);  // handles are any int the caller passes: keep only live ones
}

namespace {

// Never destroyed: library threads may still read strings while the process exits.
HandleGate *string_reads = new HandleGate;
HandleGate *enumerations = new HandleGate;

}  // namespace

HandleGate &string_gate() { return *string_reads; }

HandleGate &names_gate() { return *enumerations; }

void HandleGate::before_fork() {
  string_reads->mutex_.lock();
  enumerations->mutex_.lock();
}

void HandleGate::after_fork_parent() {
  enumerations->mutex_.unlock();
  string_reads->mutex_.unlock();
}

void HandleGate::after_fork_child() {
  for (HandleGate **gate : {&string_reads, &enumerations}) {
    (*gate)->abandoned_ = true;
    (*gate)->mutex_.unlock();
    *gate = new HandleGate;
  }
}

}  // namespace zintra
