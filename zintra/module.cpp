// module.cpp - the module's entry point and method table.
#include "zintra.h"

#include <dlfcn.h>

#include <mutex>

#include "delivery.h"

#if PY_MAJOR_VERSION < 3
static_assert(PYTHON_API_VERSION == 1013, "built against the Python 2.7 headers");
#endif

namespace {

// Positional arguments only: keyword arguments are refused by the interpreter.
PyMethodDef zintra_methods[] = {
    {"connect", zintra_connect, METH_VARARGS, "Create a new connection to the iniserver"},
    {"set_callback", zintra_set_callback, METH_VARARGS,
     "Register a callback for changes in the db"},
    {"clear_callback", zintra_clear_callback, METH_VARARGS,
     "Clear all callbacks of a tiven type and db handle"},
    {"flush", zintra_flush, METH_VARARGS, "Flush changes to disk"},
    {"destroy", zintra_destroy, METH_VARARGS, "Close and destroy instance (does not save changes)"},
    {"put_string", zintra_put_string, METH_VARARGS, "Modifies the contents of an ini file"},
    {"put_int", zintra_put_int, METH_VARARGS, "Modifies the contents of an ini file"},
    {"put_bool", zintra_put_bool, METH_VARARGS, "Modifies the contents of an ini file"},
    {"get_string", zintra_get_string, METH_VARARGS, "Fetches a string from the ini file"},
    {"get_string_raw", zintra_get_string_raw, METH_VARARGS, "Fetches a string from the ini file"},
    {"get_int", zintra_get_int, METH_VARARGS, "Fetches an int from the ini file"},
    {"get_bool", zintra_get_bool, METH_VARARGS, "Fetches a bool from the ini file"},
    {"get_section_names", zintra_get_section_names, METH_VARARGS,
     "Fetches all section names from the file"},
    {"get_entry_names", zintra_get_entry_names, METH_VARARGS,
     "Fetches all entry names from the file"},
    {"section_exists", zintra_section_exists, METH_VARARGS,
     "Checks for the existence of a section in a file"},
    {"entry_exists", zintra_entry_exists, METH_VARARGS,
     "Checks for the existence of an entry in a section in a file"},
    {nullptr, nullptr, 0, nullptr},
};

// What every module object needs, once per process however often the module is set up.
int start_module() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_mutex_init(&monitor_mutex, nullptr);
    pthread_mutex_init(&section_list_mutex, nullptr);
    pthread_mutex_init(&entry_list_mutex, nullptr);
  });
  if (zintra::watch_interpreter_exit() < 0) return -1;
  watch_forks();
  return 0;
}

#if PY_MAJOR_VERSION >= 3
/*
 * Whether the interpreter running now is the process's main one (its id is 0). The call that
 * names the running interpreter joined the stable ABI only in 3.9; 3.8 exports it under its
 * older name.
 */
bool in_main_interpreter() {
  using Current = PyInterpreterState *(*)();
  static const Current current = [] {
    void *found = dlsym(RTLD_DEFAULT, "PyInterpreterState_Get");
    if (!found) found = dlsym(RTLD_DEFAULT, "_PyInterpreterState_Get");
    return reinterpret_cast<Current>(found);
  }();
  return !current || PyInterpreterState_GetID(current()) == 0;
}

/*
 * The registry, the pending name lists, the exception classes that zintra_set_exception
 * raises and the exit hook that closes deliveries serve one interpreter: the library's
 * notifications come in on threads of its own, which only the main interpreter can take in.
 * A sub-interpreter is refused, before anything is set up, and the main one never notices.
 */
int exec_zintra(PyObject *module) {
  if (!in_main_interpreter()) {
    PyErr_SetString(PyExc_ImportError,
                    "zintra cannot be imported in a sub-interpreter: it works in the main "
                    "interpreter only");
    return -1;
  }
  if (create_exceptions(module) < 0) return -1;
  return start_module();
}

PyModuleDef_Slot zintra_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_zintra)},
    {0, nullptr},
};

PyModuleDef zintra_module = {
    PyModuleDef_HEAD_INIT,
    "zintra",
    "FIXME: put docstring here",
    module_state_size,
    zintra_methods,
    zintra_slots,
    traverse_module_state,
    clear_module_state,
    [](void *module) { clear_module_state(static_cast<PyObject *>(module)); },
};
#endif

}  // namespace

#if PY_MAJOR_VERSION >= 3

// Multi-phase initialisation: the exception classes live in each module object's state.
PyObject *PyInit_zintra(void) { return PyModuleDef_Init(&zintra_module); }

#else

void initzintra(void) {
  // Py_InitModule4 names Py_InitModule4_64 here, and the reference-tracing variant when
  // built for the debug interpreter, which exports only that one.
  PyObject *module = Py_InitModule4("zintra", zintra_methods, "FIXME: put docstring here", nullptr,
                                    PYTHON_API_VERSION);
  if (!module) return;
  if (create_exceptions(module) < 0) return;
  // The interpreter lock must exist before the library calls back from its own threads.
  PyEval_InitThreads();
  start_module();
}

#endif
