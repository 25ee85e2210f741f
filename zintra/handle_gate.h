/*
 * handle_gate.h - one thread at a time per connection handle.
 *
 * A string that the library returns lives only until IniConfigFreeStrings on its handle, or
 * until the handle is destroyed, and the library's name callback tells enumerations apart
 * only by handle. Both need the calls of one handle kept apart while other handles go on in
 * parallel, and a destroy kept off the strings of reads already inside the library.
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
  enum class Entry {
    kFirst,   /* this thread holds the handle now */
    kNested,  /* it held the handle already */
    kClosing, /* not entered: a close of the handle is under way (see enter) */
  };

  /* Blocks until this thread holds the handle. While a close of the handle waits or runs,
     a new holder waits for it to end; a thread that runs a notification does not wait (the
     library's destroy may be waiting for that very notification) and gets kClosing. */
  Entry enter(INI_HANDLE handle, bool in_notification);
  void leave(INI_HANDLE handle);

  /* A close: waits until no other thread holds the handle, and keeps new holders out until
     end_close. Closes do not exclude each other, and a thread may close a handle it holds. */
  void begin_close(INI_HANDLE handle);
  void end_close(INI_HANDLE handle);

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
    int closing = 0; /* closes waiting or running */
    std::condition_variable changed;
  };
  /* Forgets the slot once nobody holds, waits for or closes its handle. */
  void release(std::unordered_map<INI_HANDLE, Slot>::iterator it);

  std::mutex mutex_;
  bool abandoned_ = false;
  std::unordered_map<INI_HANDLE, Slot> slots_; /* only handles held, waited for or closing */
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

  /* HandleGate::enter for this hold. */
  HandleGate::Entry enter(bool in_notification = false) {
    entry_ = gate_.enter(handle_, in_notification);
    entered_ = entry_ != HandleGate::Entry::kClosing;
    return entry_;
  }
  void leave() {
    if (entered_) gate_.leave(handle_);
    entered_ = false;
  }
  /* Whether this thread entered the handle and held it no earlier (not a nested read). */
  bool first() const { return entry_ == HandleGate::Entry::kFirst; }

 private:
  HandleGate &gate_;
  const INI_HANDLE handle_;
  bool entered_ = false;
  HandleGate::Entry entry_ = HandleGate::Entry::kClosing;
};

/* Serialises string reads of one handle, from the library call to IniConfigFreeStrings, and
   keeps destroy off them. */
HandleGate &string_gate();
/* Serialises name enumerations of one handle. */
HandleGate &names_gate();

}  // namespace zintra

#endif /* ZINTRA_HANDLE_GATE_H */
