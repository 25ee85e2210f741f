/*
 * library_call.h - running one client library call with the interpreter lock released.
 */
#ifndef ZINTRA_LIBRARY_CALL_H
#define ZINTRA_LIBRARY_CALL_H

#include <Python.h>

namespace zintra {

/*
 * Runs call() with the interpreter lock released and returns its result once the lock is
 * back. The library may call our notification and name functions meanwhile, on this thread
 * or its own; they take the lock themselves.
 */
template <class Call>
auto without_interpreter_lock(Call &&call) {
  PyThreadState *saved = PyEval_SaveThread();
  auto result = call();
  PyEval_RestoreThread(saved);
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
