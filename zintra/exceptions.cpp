// exceptions.cpp - the module's exception classes and the mapping of library result codes.
#include "zintra.h"

#include <cstdio>

PyObject *IniDbError = nullptr;
PyObject *IniDbConnectError = nullptr;
PyObject *IniDbFlushError = nullptr;
PyObject *IniDbBadParamError = nullptr;
PyObject *IniDbBadHandleError = nullptr;
PyObject *IniDbFileNotFoundError = nullptr;

namespace {

struct ExceptionClass {
  const char *qualified_name;
  const char *attribute;
  PyObject **variable;
  PyObject **base;  // null: the interpreter's Exception
};

// In creation order: IniDbError first, as the others derive from it.
const ExceptionClass exception_classes[] = {
    {"zintra.IniDbError", "IniDbError", &IniDbError, nullptr},
    {"zintra.IniDbConnectError", "IniDbConnectError", &IniDbConnectError, &IniDbError},
    {"zintra.IniDbFlushError", "IniDbFlushError", &IniDbFlushError, &IniDbError},
    {"zintra.IniDbBadParamError", "IniDbBadParamError", &IniDbBadParamError, &IniDbError},
    {"zintra.IniDbBadHandleError", "IniDbBadHandleError", &IniDbBadHandleError, &IniDbError},
    {"zintra.IniDbFileNotFoundError", "IniDbFileNotFoundError", &IniDbFileNotFoundError,
     &IniDbError},
};

constexpr int class_count = sizeof exception_classes / sizeof exception_classes[0];

#if PY_MAJOR_VERSION >= 3
// Per-module state: each module object holds its own classes, and the module-wide variables
// keep those of the first one for zintra_set_exception, which has no module to ask.
struct ModuleState {
  PyObject *classes[class_count];
};

ModuleState *state_of(PyObject *module) {
  return static_cast<ModuleState *>(PyModule_GetState(module));
}
#endif

}  // namespace

#if PY_MAJOR_VERSION >= 3
const Py_ssize_t module_state_size = sizeof(ModuleState);

int traverse_module_state(PyObject *module, visitproc visit, void *arg) {
  if (ModuleState *state = state_of(module)) {
    for (PyObject *cls : state->classes) Py_VISIT(cls);
  }
  return 0;
}

int clear_module_state(PyObject *module) {
  if (ModuleState *state = state_of(module)) {
    for (PyObject *&cls : state->classes) Py_CLEAR(cls);
  }
  return 0;
}
#endif

PyObject *exception_class(PyObject *module, PyObject *const *variable) {
#if PY_MAJOR_VERSION >= 3
  if (module) {
    for (int i = 0; i < class_count; ++i) {
      if (exception_classes[i].variable == variable) return state_of(module)->classes[i];
    }
  }
#else
  (void)module;
#endif
  return *variable;
}

// Returns 0, or -1 with a Python exception set.
int create_exceptions(PyObject *module) {
  PyObject *created[class_count] = {};
  int n = 0;
  for (const ExceptionClass &ec : exception_classes) {
    PyObject *base = nullptr;
    if (ec.base) base = created[0];  // IniDbError, made first
    // PyErr_NewException takes a char * in 2.7 but does not write to it.
    PyObject *cls = PyErr_NewException(const_cast<char *>(ec.qualified_name), base, nullptr);
    if (!cls) return -1;
    created[n++] = cls;
#if PY_MAJOR_VERSION >= 3
    Py_INCREF(cls);  // the module state's
    state_of(module)->classes[n - 1] = cls;
    if (!*ec.variable) {
      Py_INCREF(cls);  // the first module's, for the life of the process
      *ec.variable = cls;
    }
#else
    Py_INCREF(cls);  // kept by the module-wide variable for the life of the process
    *ec.variable = cls;
#endif
    if (PyModule_AddObject(module, ec.attribute, cls) < 0) {  // consumes the other one
      Py_DECREF(cls);
      return -1;
    }
  }
  return 0;
}

void raise_library_error(PyObject *module, int result) {
  switch (result) {
    case QEL_FLUSH_ERROR:
      PyErr_SetString(exception_class(module, &IniDbFlushError), "flush error");
      break;
    case QEL_CONNECT_FAILED:
      PyErr_SetString(exception_class(module, &IniDbConnectError), "connect error");
      break;
    case QEL_FILE_NOT_FOUND:
      PyErr_SetString(exception_class(module, &IniDbFileNotFoundError), "file not found");
      break;
    case QEL_BAD_HANDLE:
      PyErr_SetString(exception_class(module, &IniDbBadHandleError), "bad db handle");
      break;
    case QEL_BAD_PARAM:
      PyErr_SetString(exception_class(module, &IniDbBadParamError), "bad param to inidb");
      break;
    default:
      fprintf(stderr, "Hey, zintra_set_exception called with bad input: %d\n", result);
      PyErr_SetString(exception_class(module, &IniDbError), "unknown error");
      break;
  }
}

void zintra_set_exception(int result) { raise_library_error(nullptr, result); }
