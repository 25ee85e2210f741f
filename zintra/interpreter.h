/*
 * interpreter.h - what differs between the module for Python 2.7 and for Python 3.
 *
 * One set of sources builds both. The methods, their formats, messages and threading are the
 * same; only text differs. Under Python 2.7 text is the interpreter's str, handed over with
 * the parser's "s". Under Python 3 a text argument is str (encoded as UTF-8, with
 * surrogateescape so that any byte string comes back unchanged) or bytes, and every text
 * result is str decoded the same way.
 *
 * Format pieces: ZINTRA_TEXT in a parser format takes a Text with ZINTRA_TEXT_ARG(text);
 * ZINTRA_TEXT_BUILD in a Py_BuildValue format takes ZINTRA_TEXT_VALUE(const char *).
 */
#ifndef ZINTRA_INTERPRETER_H
#define ZINTRA_INTERPRETER_H

#include <Python.h>

#include "library_call.h"

namespace zintra {

/* A text argument for the library: NUL-terminated, valid while the Text lives. */
struct Text {
  const char *c_str = nullptr;
#if PY_MAJOR_VERSION >= 3
  PyObject *bytes = nullptr; /* owns c_str */
  Text() = default;
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  /* On the unwind of a thread that Python ends inside a library call, the reference is
     left: the interpreter lock is not this thread's. */
  ~Text() {
    if (!interpreter_lock_released) Py_XDECREF(bytes);
  }
#endif
};

/* PyArg_ParseTuple, whose text arguments' type errors name the function and the argument
   under Python 3 as the interpreter's own "s" does. */
int parse_arguments(PyObject *args, const char *format, ...);

/* A text result: the library's NUL-terminated string, None for a null one. */
PyObject *text_result(const char *s);
PyObject *int_result(long value);
/* Calls callable with the argument tuple and no keyword arguments. */
PyObject *call_object(PyObject *callable, PyObject *args);

#if PY_MAJOR_VERSION >= 3
/* "O&" converter for a Text: str or bytes, without NUL bytes. */
int text_argument(PyObject *object, void *text);
#define ZINTRA_TEXT "O&"
#define ZINTRA_TEXT_ARG(text) zintra::text_argument, &(text)
#define ZINTRA_TEXT_BUILD "N"
#define ZINTRA_TEXT_VALUE(s) zintra::text_result(s)
#else
#define ZINTRA_TEXT "s"
#define ZINTRA_TEXT_ARG(text) &(text).c_str
#define ZINTRA_TEXT_BUILD "s"
#define ZINTRA_TEXT_VALUE(s) (s)
#endif

}  // namespace zintra

#endif /* ZINTRA_INTERPRETER_H */
