// interpreter.cpp - text, int and call conversions of the Python 2.7 and Python 3 builds.
#include "interpreter.h"

#include <cstdarg>
#include <cstring>

namespace zintra {

#if PY_MAJOR_VERSION >= 3

namespace {

// The format being parsed on this thread, and how many text arguments it has converted.
thread_local const char *parsing = nullptr;
thread_local int texts_converted = 0;

// "zintra_x() argument N": the function named after the format's colon, and the position
// of the texts_converted-th text argument ("O&") among the format's units.
void name_argument(char *out, size_t size) {
  const char *format = parsing ? parsing : "";
  const char *colon = std::strchr(format, ':');
  int position = 0, texts = 0;
  for (const char *f = format; *f && *f != ':'; ++f) {
    ++position;
    if (f[0] == 'O' && f[1] == '&') {
      ++f;
      if (++texts == texts_converted) break;
    }
  }
  PyOS_snprintf(out, size, "%s() argument %d", colon ? colon + 1 : "function", position);
}

/*
 * The interpreter's own type error for a text argument, "str" widened to "str or bytes". Its
 * parser names the object's type by a rule of its own ("None" for None, else the type's
 * tp_name, which the stable ABI does not show), so its "s" is asked how it words this
 * object, and the name is taken from that.
 */
void text_type_error(PyObject *object) {
  char argument[128];
  name_argument(argument, sizeof argument);
  const char *unused;
  if (PyArg_Parse(object, "s", &unused)) {  // not str: it always refuses
    PyErr_Format(PyExc_TypeError, "%s must be str or bytes", argument);
    return;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *text = value ? PyObject_Str(value) : nullptr;
  PyObject *utf8 = text ? PyUnicode_AsUTF8String(text) : nullptr;
  const char *message = utf8 ? PyBytes_AsString(utf8) : nullptr;
  static const char wording[] = "must be str, not ";
  const char *name = message ? std::strstr(message, wording) : nullptr;
  if (name) {
    PyErr_Format(PyExc_TypeError, "%s must be str or bytes, not %s", argument,
                 name + sizeof wording - 1);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  } else {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);  // worded otherwise: the interpreter's own, then
  }
  Py_XDECREF(utf8);
  Py_XDECREF(text);
}

}  // namespace

int parse_arguments(PyObject *args, const char *format, ...) {
  parsing = format;
  texts_converted = 0;
  va_list va;
  va_start(va, format);
  const int ok = PyArg_VaParse(args, format, va);
  va_end(va);
  parsing = nullptr;
  return ok;
}

PyObject *text_result(const char *s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "surrogateescape");
}

PyObject *int_result(long value) { return PyLong_FromLong(value); }

PyObject *call_object(PyObject *callable, PyObject *args) {
  return PyObject_CallObject(callable, args);
}

int text_argument(PyObject *object, void *out) {
  Text *text = static_cast<Text *>(out);
  ++texts_converted;
  PyObject *bytes;
  if (PyUnicode_Check(object)) {
    bytes = PyUnicode_AsEncodedString(object, "utf-8", "surrogateescape");
    if (!bytes) return 0;
  } else if (PyBytes_Check(object)) {
    Py_INCREF(object);
    bytes = object;
  } else {
    text_type_error(object);
    return 0;
  }
  const char *c_str = PyBytes_AsString(bytes);
  if (!c_str || std::strlen(c_str) != static_cast<size_t>(PyBytes_Size(bytes))) {
    if (c_str) PyErr_SetString(PyExc_ValueError, "embedded null character");
    Py_DECREF(bytes);
    return 0;
  }
  Py_XDECREF(text->bytes);
  text->bytes = bytes;
  text->c_str = c_str;
  return 1;
}

#else

int parse_arguments(PyObject *args, const char *format, ...) {
  va_list va;
  va_start(va, format);
  const int ok = PyArg_VaParse(args, format, va);
  va_end(va);
  return ok;
}

PyObject *text_result(const char *s) {
  if (!s) Py_RETURN_NONE;
  return PyString_FromString(s);
}

PyObject *int_result(long value) { return PyInt_FromLong(value); }

PyObject *call_object(PyObject *callable, PyObject *args) {
  return PyEval_CallObjectWithKeywords(callable, args, nullptr);
}

#endif

}  // namespace zintra
