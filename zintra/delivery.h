/*
 * delivery.h - every entry into Python from the library's callbacks.
 *
 * The library calls the notification functions on its own threads at any time: also while the
 * interpreter finalises, and after it has gone. From the moment the interpreter starts to
 * finalise (the exit hook that watch_interpreter_exit registers), deliveries are dropped
 * without touching Python, and the hook waits, with the interpreter lock released, for those
 * already admitted to finish; then it has the registry let go of the callables, which no
 * notification reaches any more. The program's own exit status is not touched.
 */
#ifndef ZINTRA_DELIVERY_H
#define ZINTRA_DELIVERY_H

#include <Python.h>

namespace zintra {

struct Admission;

/* Admits one delivery and takes the interpreter lock for it, unless the interpreter is
   finalising; false then, and nothing in Python may be touched. */
class Delivery {
 public:
  Delivery();
  ~Delivery();
  Delivery(const Delivery &) = delete;
  Delivery &operator=(const Delivery &) = delete;
  explicit operator bool() const { return admission_ != nullptr; }

 private:
  Admission *admission_; /* the tally it was counted in; null when dropped */
  PyGILState_STATE state_;
  bool outer_released_; /* interpreter_lock_released as the delivery found it */
};

/* Whether this thread is inside a delivery (a notification or a name callback) that holds the
   interpreter lock for Python code, at any depth. */
bool delivering_on_this_thread();

/* Registers the exit hook with the interpreter's atexit module; 0, or -1 with an exception. */
int watch_interpreter_exit();

/* The fork handlers' part (after_fork.cpp): a child gets a fresh tally, since deliveries
   counted in the parent's ran on threads that the child does not have. */
void deliveries_before_fork();
void deliveries_after_fork_parent();
void deliveries_after_fork_child();

}  // namespace zintra

#endif /* ZINTRA_DELIVERY_H */
