// callbacks.cpp - the registry of Python callables for the library's change notifications.
//
// Lists are read and changed only with the interpreter lock held; changes also hold
// monitor_mutex, taken after the interpreter lock. No Python code ever runs under
// monitor_mutex: a callable is looked up and referenced under it, and called (or released)
// after it is unlocked, so a callable may register and clear callbacks itself.
#include "zintra.h"

#include <cstdio>
#include <new>
#include <vector>

#include "delivery.h"
#include "interpreter.h"

pthread_mutex_t monitor_mutex;

monitor *ps_callbacks = nullptr;
monitor *sv_callbacks = nullptr;
monitor *tr_callbacks = nullptr;
monitor *er_callbacks = nullptr;

namespace {

// Head of the list of one callback_type, or null (TypeError set) outside 1 to 4.
monitor **list_of_type(int callback_type) {
  static monitor **const heads[] = {&ps_callbacks, &sv_callbacks, &tr_callbacks, &er_callbacks};
  const unsigned index = static_cast<unsigned>(callback_type) - 1u;
  if (index > 3u) {
    PyErr_SetString(PyExc_TypeError, "bad callback type");
    return nullptr;
  }
  return heads[index];
}

void notify(INI_HANDLE handle, monitor *start, PyObject *arglist) {
  if (!arglist) {  // no memory for the arguments: nothing to call with
    PyErr_Clear();
    return;
  }
  call_monitor(handle, start, arglist);
  Py_DECREF(arglist);
}

}  // namespace

int check_handle_monitor(INI_HANDLE handle, monitor *node) {
  return node->handle == handle ? 1 : 0;
}

PyObject *add_callback(PyObject *callback, int callback_type, int handle) {
  monitor **head = list_of_type(callback_type);
  if (!head) return nullptr;
  monitor *node = new (std::nothrow) monitor{callback, handle, nullptr};
  if (!node) {
    PyErr_SetString(PyExc_MemoryError, "malloc failed");
    return nullptr;
  }
  pthread_mutex_lock(&monitor_mutex);
  monitor **tail = head;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  pthread_mutex_unlock(&monitor_mutex);
  return callback;
}

int remove_callback(int callback_type, int handle) {
  monitor **link = list_of_type(callback_type);
  if (!link) return -1;

  monitor *removed = nullptr;
  pthread_mutex_lock(&monitor_mutex);
  while (*link) {
    monitor *node = *link;
    if (check_handle_monitor(handle, node)) {
      *link = node->next;
      node->next = removed;
      removed = node;
    } else {
      link = &node->next;
    }
  }
  pthread_mutex_unlock(&monitor_mutex);

  const int result = removed ? 0 : -1;
  // Releasing a callable can run Python code (__del__), so only now that the mutex is free.
  while (removed) {
    monitor *next = removed->next;
    Py_XDECREF(removed->callback);
    delete removed;
    removed = next;
  }
  return result;
}

void call_monitor(INI_HANDLE handle, monitor *start, PyObject *arglist) {
  PyObject *callback = nullptr;
  pthread_mutex_lock(&monitor_mutex);
  for (monitor *node = start; node; node = node->next) {
    if (check_handle_monitor(handle, node)) {  // only the first registration is called
      callback = node->callback;
      Py_XINCREF(callback);  // keeps it alive should it be cleared while it runs
      break;
    }
  }
  pthread_mutex_unlock(&monitor_mutex);
  if (!callback) return;

  PyObject *result = zintra::call_object(callback, arglist);
  if (!result) {
    fprintf(stderr, "call_monitor: callback raised an exception\n");
    // Never let it surface in a method that this thread resumes after the library call.
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
  Py_DECREF(callback);
}

void release_registered_callables() {
  std::vector<PyObject *> released;
  pthread_mutex_lock(&monitor_mutex);
  for (monitor *head : {ps_callbacks, sv_callbacks, tr_callbacks, er_callbacks}) {
    for (monitor *node = head; node; node = node->next) {
      if (node->callback) released.push_back(node->callback);
      node->callback = nullptr;
    }
  }
  pthread_mutex_unlock(&monitor_mutex);
  for (PyObject *callback : released) Py_DECREF(callback);  // may run Python code
}

void putstring_monitor(INI_HANDLE handle, const char *section, const char *entry,
                       const char *value) {
  zintra::Delivery delivery;
  if (delivery)
    notify(handle, ps_callbacks,
           Py_BuildValue("(" ZINTRA_TEXT_BUILD ZINTRA_TEXT_BUILD ZINTRA_TEXT_BUILD ")",
                         ZINTRA_TEXT_VALUE(section), ZINTRA_TEXT_VALUE(entry),
                         ZINTRA_TEXT_VALUE(value)));
}

void setvariable_monitor(INI_HANDLE handle, const char *variable, const char *value) {
  zintra::Delivery delivery;
  if (delivery)
    notify(handle, sv_callbacks,
           Py_BuildValue("(" ZINTRA_TEXT_BUILD ZINTRA_TEXT_BUILD ")", ZINTRA_TEXT_VALUE(variable),
                         ZINTRA_TEXT_VALUE(value)));
}

void transaction_monitor(INI_HANDLE handle, int transaction_start) {
  zintra::Delivery delivery;
  if (delivery) notify(handle, tr_callbacks, Py_BuildValue("(i)", transaction_start));
}

void error_monitor(INI_HANDLE handle, int code, const char *error_string) {
  zintra::Delivery delivery;
  if (delivery)
    notify(handle, er_callbacks,
           Py_BuildValue("(i" ZINTRA_TEXT_BUILD ")", code, ZINTRA_TEXT_VALUE(error_string)));
}

PyObject *zintra_set_callback(PyObject *, PyObject *args) {
  PyObject *callback;
  int callback_type, handle;
  if (!zintra::parse_arguments(args, "Oii:zintra_set_callback", &callback, &callback_type, &handle))
    return nullptr;
  if (!PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "parameter must be callable");
    return nullptr;
  }
  Py_INCREF(callback);  // passes into the registration
  if (!add_callback(callback, callback_type, handle)) {
    Py_DECREF(callback);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *zintra_clear_callback(PyObject *, PyObject *args) {
  int callback_type, handle;
  if (!zintra::parse_arguments(args, "ii:zintra_clear_callback", &callback_type, &handle))
    return nullptr;
  if (remove_callback(callback_type, handle) < 0) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_ValueError, "no callback of type %d registered for handle %d",
                   callback_type, handle);
    return nullptr;
  }
  Py_RETURN_NONE;
}
