// delivery.cpp - admission of the library's callbacks into Python, and the exit hook that
// closes it while the interpreter finalises.
#include "delivery.h"

#include <condition_variable>
#include <mutex>

#include "library_call.h"
#include "zintra.h"

namespace zintra {

struct Admission {
  std::mutex mutex;
  std::condition_variable drained;
  int admitted = 0;       /* deliveries inside Python (or about to take its lock) */
  bool closed = false;    /* the interpreter is finalising */
  bool abandoned = false; /* left behind in a forked child: its waiters do not exist there */
};

namespace {

// Never destroyed: library threads may deliver while the process exits.
Admission *admission = new Admission;

// Deliveries in progress on this thread (a callable may make library calls that deliver
// again on the same thread).
thread_local int depth = 0;

PyObject *interpreter_exiting(PyObject *, PyObject *) {
  Admission *a = admission;
  const int own = depth;  // an exit hook run from inside a delivery must not wait for itself
  without_interpreter_lock([a, own] {
    std::unique_lock<std::mutex> lock(a->mutex);
    a->closed = true;
    a->drained.wait(lock, [a, own] { return a->admitted <= own; });
    return 0;
  });
  release_registered_callables();
  Py_RETURN_NONE;
}

PyMethodDef exit_hook = {"_zintra_interpreter_exiting", interpreter_exiting, METH_NOARGS,
                         "Stops delivering notifications to a finalising interpreter"};

}  // namespace

Delivery::Delivery() : admission_(nullptr), state_(), outer_released_(interpreter_lock_released) {
  Admission *a = admission;
  {
    std::lock_guard<std::mutex> lock(a->mutex);
    if (a->closed) return;
    ++a->admitted;
  }
  ++depth;
  admission_ = a;
  state_ = PyGILState_Ensure();
  interpreter_lock_released = false;
}

Delivery::~Delivery() {
  if (!admission_) return;
  // Still released: Python ended this thread in a library call that the callable made, and
  // this is the unwind; the lock is not ours to give back.
  if (!interpreter_lock_released) PyGILState_Release(state_);
  interpreter_lock_released = outer_released_;
  --depth;
  std::lock_guard<std::mutex> lock(admission_->mutex);
  if (--admission_->admitted == 0 && admission_->closed && !admission_->abandoned)
    admission_->drained.notify_all();
}

bool delivering_on_this_thread() { return depth > 0; }

int watch_interpreter_exit() {
  PyObject *atexit = PyImport_ImportModule("atexit");
  if (!atexit) return -1;
  PyObject *hook = PyCFunction_New(&exit_hook, nullptr);
  PyObject *result = hook ? PyObject_CallMethod(atexit, const_cast<char *>("register"),
                                                const_cast<char *>("O"), hook)
                          : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return result ? 0 : -1;
}

void deliveries_before_fork() { admission->mutex.lock(); }

void deliveries_after_fork_parent() { admission->mutex.unlock(); }

void deliveries_after_fork_child() {
  Admission *old = admission;
  old->abandoned = true;
  const bool closed = old->closed;
  old->mutex.unlock();
  admission = new Admission;
  admission->closed = closed;
}

}  // namespace zintra
