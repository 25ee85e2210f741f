/*
 * handle_gate.h - one thread at a time per connection handle.
 *
 * A string that the library returns lives only until IniConfigFreeStrings on its handle, and
 * the library's name callback tells enumerations apart only by handle. Both need the calls
 * of one handle kept apart while other handles go on in parallel.
 *
 * Enter a gate only with the interpreter lock released: the holder may need that lock
 * (to copy its result, or inside a notification), so no thread may wait on both. The thread
 * holding a handle may enter it again, as happens when the library runs a notification on
 * the caller's thread and the Python callable reads the same handle.
 */
#ifndef ZINTRA_HANDLE_GATE_H
#define ZINTRA_HANDLE_GATE_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ini_config.h"

namespace zintra {

class HandleGate {
 public:
  /* Blocks until this thread holds the handle; true when it already held it. */
  bool enter(INI_HANDLE handle);
  void leave(INI_HANDLE handle);

  /* The fork handlers' part (after_fork.cpp). A forked child gets fresh gates: the parent's
     may be held and waited on by threads that the child does not have. The old ones stay
     behind for a thread that forked while holding a handle, and leaving them does nothing. */
  static void before_fork();
  static void after_fork_parent();
  static void after_fork_child();

 private:
  struct Slot {
    std::thread::id owner;
    int depth = 0;
    int waiting = 0;
    std::condition_variable freed;
  };
  std::mutex mutex_;
  bool abandoned_ = false;
  std::unordered_map<INI_HANDLE, Slot> slots_; /* only handles held or waited for */
};

/*
 * One thread's hold on a handle of a gate: taken by enter() (once, with the interpreter lock
 * released, as HandleGate::enter asks), given up by leave() or when the hold goes. It leaves
 * the gate it entered, even when a fork has put fresh gates in its place since (leaving an
 * abandoned gate does nothing).
 */
class HandleHold {
 public:
  HandleHold(HandleGate &gate, INI_HANDLE handle) : gate_(gate), handle_(handle) {}
  ~HandleHold() { leave(); }
  HandleHold(const HandleHold &) = delete;
  HandleHold &operator=(const HandleHold &) = delete;

  /* Blocks until this thread holds the handle; true when it already held it. */
  bool enter() {
    nested_ = gate_.enter(handle_);
    entered_ = true;
    return nested_;
  }
  void leave() {
    if (entered_) gate_.leave(handle_);
    entered_ = false;
  }
  /* Whether this thread held the handle already when it entered (a nested read). */
  bool nested() const { return nested_; }

 private:
  HandleGate &gate_;
  const INI_HANDLE handle_;
  bool entered_ = false;
  bool nested_ = false;
};

/* Serialises string reads of one handle, from the library call to IniConfigFreeStrings. */
HandleGate &string_gate();
/* Serialises name enumerations of one handle. */
HandleGate &names_gate();

}  // namespace zintra

#endif /* ZINTRA_HANDLE_GATE_H */
