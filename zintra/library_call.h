/*
 * library_call.h - running one client library call with the interpreter lock released.
 */
#ifndef ZINTRA_LIBRARY_CALL_H
#define ZINTRA_LIBRARY_CALL_H

#include <Python.h>

namespace zintra {

/*
 * Whether this thread has let go of the interpreter lock for a library call and not taken it
 * back. A thread leaves that state either by taking the lock back or by ending: Python 3 ends
 * a daemon thread (pthread_exit) that asks for the lock back while the interpreter finalises,
 * and the unwind runs the destructors of the frames in between, which must then leave Python
 * alone (see Text). A notification that takes the lock on such a thread sets it back to false
 * while it holds the lock (Delivery).
 */
inline thread_local bool interpreter_lock_released = false;

/*
 * Runs call() with the interpreter lock released and returns its result once the lock is
 * back. The library may call our notification and name functions meanwhile, on this thread
 * or its own; they take the lock themselves.
 */
template <class Call>
auto without_interpreter_lock(Call &&call) {
  const bool outer = interpreter_lock_released;
  PyThreadState *saved = PyEval_SaveThread();
  interpreter_lock_released = true;
  auto result = call();
  PyEval_RestoreThread(saved);  // may end this thread instead (above)
  interpreter_lock_released = outer;
  return result;
}

/*
 * Result codes come back as ints: the library may answer with values outside the enum's
 * range, which C++ must not hold in an IniConfigResult_t.
 */
template <class Call>
int library_code(Call &&call) {
  return without_interpreter_lock([&] { return static_cast<int>(call()); });
}

}  // namespace zintra

#endif /* ZINTRA_LIBRARY_CALL_H */
