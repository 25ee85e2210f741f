// values.cpp - connect, flush, destroy, and the value reads, writes and existence tests.
#include "zintra.h"

#include <cstring>

#include "delivery.h"
#include "handle_gate.h"
#include "interpreter.h"
#include "library_call.h"

using zintra::library_code;
using zintra::parse_arguments;
using zintra::Text;
using zintra::without_interpreter_lock;

namespace {

// None, or failure with the exception of a nonzero library result.
PyObject *none_or_raise(PyObject *module, int result) {
  if (result != QEL_SUCCESS) {
    raise_library_error(module, result);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Truth value of a connect flag object; -1 with an exception set when its test raised.
int add_flag(PyObject *object, int bit, int *flags) {
  const int truth = PyObject_IsTrue(object);
  if (truth > 0) *flags |= bit;
  return truth < 0 ? -1 : 0;
}

using StringRead = const char *(*)(INI_HANDLE, const char *, const char *, const char *);

/*
 * get_string and get_string_raw. The returned string lives only until IniConfigFreeStrings
 * on the handle, which any reader of that handle calls, or until the handle is destroyed, so
 * the handle is held from before the library call until the copy is made and the strings
 * are freed; destroy waits for that.
 */
PyObject *read_string(PyObject *args, const char *format, StringRead read) {
  int handle;
  Text section, entry, dvalue;
  if (!parse_arguments(args, format, &handle, ZINTRA_TEXT_ARG(section), ZINTRA_TEXT_ARG(entry),
                       ZINTRA_TEXT_ARG(dvalue)))
    return nullptr;

  zintra::HandleHold hold(zintra::string_gate(), handle);
  const bool in_notification = zintra::delivering_on_this_thread();
  const char *value = without_interpreter_lock([&]() -> const char * {
    // Inside a notification that a destroy of this handle may be waiting for: the read
    // answers as for a closed handle, without the library, whose strings the destroy frees.
    if (hold.enter(in_notification) == zintra::HandleGate::Entry::kClosing) return nullptr;
    return read(handle, section.c_str, entry.c_str, dvalue.c_str);
  });

  PyObject *copy = zintra::text_result(value);
  // A read nested inside another read of this handle (a callable run during the outer
  // library call) leaves the freeing to the outer read, whose string may be live already.
  if (hold.first()) IniConfigFreeStrings(handle);
  hold.leave();  // only once the strings are freed
  return copy;
}

// put_int and put_bool: the same call, told apart only by their argument formats' names.
PyObject *put_integer(PyObject *module, PyObject *args, const char *format) {
  int handle, value;
  Text section, entry;
  if (!parse_arguments(args, format, &handle, ZINTRA_TEXT_ARG(section), ZINTRA_TEXT_ARG(entry),
                       &value))
    return nullptr;
  return none_or_raise(module, library_code([&] {
                         return IniConfigPutInt(handle, section.c_str, entry.c_str, value);
                       }));
}

}  // namespace

PyObject *zintra_connect(PyObject *self, PyObject *args) {
  Text filename, sockpath;
  PyObject *nocache, *owner, *create;
  if (!parse_arguments(args, ZINTRA_TEXT ZINTRA_TEXT "OOO:zintra_connect",
                       ZINTRA_TEXT_ARG(filename), ZINTRA_TEXT_ARG(sockpath), &nocache, &owner,
                       &create))
    return nullptr;

  int flags = 0;
  if (add_flag(nocache, INI_FLAG_DISABLE_CACHE, &flags) < 0 ||
      add_flag(owner, INI_FLAG_OWNER, &flags) < 0 || add_flag(create, INI_FLAG_CREATE, &flags) < 0)
    return nullptr;

  // The library always writes the code; read it back as an int, whatever value it holds.
  IniConfigResult_t code_slot = QEL_SUCCESS;
  const INI_HANDLE handle = without_interpreter_lock([&] {
    return CreateIniConfigInstance(filename.c_str, sockpath.c_str, flags, putstring_monitor,
                                   setvariable_monitor, transaction_monitor, error_monitor,
                                   &code_slot);
  });
  int result;
  static_assert(sizeof result == sizeof code_slot);
  std::memcpy(&result, &code_slot, sizeof result);

  switch (result) {
    case QEL_SUCCESS:
      return zintra::int_result(handle);
    case QEL_FILE_NOT_FOUND:
      PyErr_SetString(exception_class(self, &IniDbFileNotFoundError), "File not found");
      break;
    case QEL_BAD_PARAM:
      PyErr_SetString(exception_class(self, &IniDbBadParamError), "Bad parameter");
      break;
    case QEL_CONNECT_FAILED:
      PyErr_SetString(exception_class(self, &IniDbConnectError), "Connection failure");
      break;
    default:
      PyErr_SetString(exception_class(self, &IniDbConnectError), "Unknown connection error");
      break;
  }
  return nullptr;
}

PyObject *zintra_flush(PyObject *self, PyObject *args) {
  int handle;
  if (!parse_arguments(args, "i:zintra_flush", &handle)) return nullptr;
  return none_or_raise(self, library_code([&] { return FlushIniConfig(handle); }));
}

PyObject *zintra_destroy(PyObject *self, PyObject *args) {
  int handle;
  if (!parse_arguments(args, "i:zintra_destroy", &handle)) return nullptr;
  // The library frees the handle's strings: reads already inside the library copy theirs
  // first, and later ones wait for the destroy and get a closed handle's answer.
  zintra::HandleGate &gate = zintra::string_gate();
  return none_or_raise(self, library_code([&] {
                         gate.begin_close(handle);
                         const int result = static_cast<int>(DestroyIniConfigInstance(handle));
                         gate.end_close(handle);
                         return result;
                       }));
}

PyObject *zintra_put_string(PyObject *self, PyObject *args) {
  int handle;
  Text section, entry, value;
  if (!parse_arguments(args, "i" ZINTRA_TEXT ZINTRA_TEXT ZINTRA_TEXT ":zintra_put_string", &handle,
                       ZINTRA_TEXT_ARG(section), ZINTRA_TEXT_ARG(entry), ZINTRA_TEXT_ARG(value)))
    return nullptr;
  return none_or_raise(self, library_code([&] {
                         return IniConfigPutString(handle, section.c_str, entry.c_str, value.c_str);
                       }));
}

PyObject *zintra_put_int(PyObject *self, PyObject *args) {
  return put_integer(self, args, "i" ZINTRA_TEXT ZINTRA_TEXT "i:zintra_put_int");
}

// Booleans are stored as integers, the parsed int unchanged (True is 1, 7 stays 7).
PyObject *zintra_put_bool(PyObject *self, PyObject *args) {
  return put_integer(self, args, "i" ZINTRA_TEXT ZINTRA_TEXT "i:zintra_put_bool");
}

PyObject *zintra_get_string(PyObject *, PyObject *args) {
  return read_string(args, "i" ZINTRA_TEXT ZINTRA_TEXT ZINTRA_TEXT ":zintra_get_string",
                     IniConfigGetString);
}

PyObject *zintra_get_string_raw(PyObject *, PyObject *args) {
  return read_string(args, "i" ZINTRA_TEXT ZINTRA_TEXT ZINTRA_TEXT ":zintra_get_string_raw",
                     IniConfigGetStringRaw);
}

namespace {

// get_int and get_bool: the library's number for the entry, the caller's default when it has
// none; false with an exception set when the arguments do not parse.
bool read_int(PyObject *args, const char *format, int *value) {
  int handle, dvalue;
  Text section, entry;
  if (!parse_arguments(args, format, &handle, ZINTRA_TEXT_ARG(section), ZINTRA_TEXT_ARG(entry),
                       &dvalue))
    return false;
  *value = without_interpreter_lock(
      [&] { return IniConfigGetInt(handle, section.c_str, entry.c_str, dvalue); });
  return true;
}

}  // namespace

PyObject *zintra_get_int(PyObject *, PyObject *args) {
  int value;
  if (!read_int(args, "i" ZINTRA_TEXT ZINTRA_TEXT "i:zintra_get_int", &value)) return nullptr;
  return zintra::int_result(value);
}

PyObject *zintra_get_bool(PyObject *, PyObject *args) {
  int value;
  if (!read_int(args, "i" ZINTRA_TEXT ZINTRA_TEXT "i:zintra_get_bool", &value)) return nullptr;
  return PyBool_FromLong(value != 0);
}

PyObject *zintra_section_exists(PyObject *, PyObject *args) {
  int handle;
  Text section;
  if (!parse_arguments(args, "i" ZINTRA_TEXT ":zintra_section_exists", &handle,
                       ZINTRA_TEXT_ARG(section)))
    return nullptr;
  const int found =
      without_interpreter_lock([&] { return IniConfigSectionExists(handle, section.c_str); });
  return PyBool_FromLong(found != 0);
}

PyObject *zintra_entry_exists(PyObject *, PyObject *args) {
  int handle;
  Text section, entry;
  if (!parse_arguments(args, "i" ZINTRA_TEXT ZINTRA_TEXT ":zintra_entry_exists", &handle,
                       ZINTRA_TEXT_ARG(section), ZINTRA_TEXT_ARG(entry)))
    return nullptr;
  const int found = without_interpreter_lock(
      [&] { return IniConfigEntryExists(handle, section.c_str, entry.c_str); });
  return PyBool_FromLong(found != 0);
}
