/*
 * zintra.h - what the units of the zintra extension module share.
 *
 * The module is a thin layer over the configuration client library: a connection is the
 * library's integer handle, which Python code holds and passes back. Everything named here
 * is exported by name with C linkage, so that it can be found with dlsym or ctypes.
 */
#ifndef ZINTRA_ZINTRA_H
#define ZINTRA_ZINTRA_H

#include <Python.h>
#include <pthread.h>

#include "ini_config.h"

#define ZINTRA_EXPORT extern "C" __attribute__((visibility("default")))

/* Exception classes: one reference held here for the life of the process. */
ZINTRA_EXPORT PyObject *IniDbError;
ZINTRA_EXPORT PyObject *IniDbConnectError;
ZINTRA_EXPORT PyObject *IniDbFlushError;
ZINTRA_EXPORT PyObject *IniDbBadParamError;
ZINTRA_EXPORT PyObject *IniDbBadHandleError;
ZINTRA_EXPORT PyObject *IniDbFileNotFoundError;

/* Module-wide locks, set up by initzintra; mdebug_mutex is static. */
ZINTRA_EXPORT pthread_mutex_t monitor_mutex;
ZINTRA_EXPORT pthread_mutex_t section_list_mutex;
ZINTRA_EXPORT pthread_mutex_t entry_list_mutex;
ZINTRA_EXPORT pthread_mutex_t mdebug_mutex;

/* exceptions.cpp */
int create_exceptions(PyObject *module);
ZINTRA_EXPORT void zintra_set_exception(int result);
/* The class that a module-wide variable names, as the module whose method runs holds it
   (module is that method's self; null, as always under Python 2.7: the variable's own). */
PyObject *exception_class(PyObject *module, PyObject *const *variable);
/* zintra_set_exception with the classes of the module whose method runs. */
void raise_library_error(PyObject *module, int result);
#if PY_MAJOR_VERSION >= 3
extern const Py_ssize_t module_state_size;
int traverse_module_state(PyObject *module, visitproc visit, void *arg);
int clear_module_state(PyObject *module);
#endif

/* One registered callable for one kind of notification and one handle. */
struct monitor {
  PyObject *callback; /* owned reference; null once released at exit */
  INI_HANDLE handle;
  monitor *next;
};

/* One pending name enumeration. */
struct section_list {
  PyObject *pylist; /* the reference handed to the caller */
  INI_HANDLE handle;
  section_list *next;
};

struct entry_list {
  PyObject *pylist;
  INI_HANDLE handle;
  entry_list *next;
};

ZINTRA_EXPORT monitor *ps_callbacks;
ZINTRA_EXPORT monitor *sv_callbacks;
ZINTRA_EXPORT monitor *tr_callbacks;
ZINTRA_EXPORT monitor *er_callbacks;
ZINTRA_EXPORT section_list *section_lists;
ZINTRA_EXPORT entry_list *entry_lists;

/* callbacks.cpp */
ZINTRA_EXPORT PyObject *add_callback(PyObject *callback, int callback_type, int handle);
ZINTRA_EXPORT int remove_callback(int callback_type, int handle);
ZINTRA_EXPORT void call_monitor(INI_HANDLE handle, monitor *start, PyObject *arglist);
ZINTRA_EXPORT int check_handle_monitor(INI_HANDLE handle, monitor *node);
ZINTRA_EXPORT void putstring_monitor(INI_HANDLE handle, const char *section, const char *entry,
                                     const char *value);
ZINTRA_EXPORT void setvariable_monitor(INI_HANDLE handle, const char *variable, const char *value);
ZINTRA_EXPORT void transaction_monitor(INI_HANDLE handle, int transaction_start);
ZINTRA_EXPORT void error_monitor(INI_HANDLE handle, int code, const char *error_string);
ZINTRA_EXPORT PyObject *zintra_set_callback(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_clear_callback(PyObject *self, PyObject *args);
/* Once the interpreter finalises, no notification reaches a callable again: the registry
   lets go of them, so that the interpreter's teardown frees them and what they refer to.
   The registrations stay, empty, until cleared. */
void release_registered_callables();

/* names.cpp */
ZINTRA_EXPORT void handle_section_names(INI_HANDLE handle, const char *section_name);
ZINTRA_EXPORT void handle_entry_names(INI_HANDLE handle, const char *entry_name);
ZINTRA_EXPORT section_list *start_section_list(INI_HANDLE handle);
ZINTRA_EXPORT void clean_section_list(INI_HANDLE handle);
ZINTRA_EXPORT entry_list *start_entry_list(INI_HANDLE handle);
ZINTRA_EXPORT void clean_entry_list(INI_HANDLE handle);
ZINTRA_EXPORT int check_section_list(INI_HANDLE handle, section_list *node);
ZINTRA_EXPORT int check_entry_list(INI_HANDLE handle, entry_list *node);
ZINTRA_EXPORT PyObject *zintra_get_section_names(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_get_entry_names(PyObject *self, PyObject *args);
/* In a forked child: drops the pending nodes of the parent's other threads. */
void keep_own_pending_names();

/* after_fork.cpp */
void watch_forks();

/* values.cpp */
ZINTRA_EXPORT PyObject *zintra_connect(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_flush(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_destroy(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_put_string(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_put_int(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_put_bool(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_get_string(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_get_string_raw(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_get_int(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_get_bool(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_section_exists(PyObject *self, PyObject *args);
ZINTRA_EXPORT PyObject *zintra_entry_exists(PyObject *self, PyObject *args);

/* mdebug.cpp */
ZINTRA_EXPORT void dbg_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* module.cpp */
#if PY_MAJOR_VERSION >= 3
ZINTRA_EXPORT PyObject *PyInit_zintra(void);
#else
ZINTRA_EXPORT void initzintra(void);
#endif

#endif /* ZINTRA_ZINTRA_H */
