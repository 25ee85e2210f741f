// names.cpp - section and entry name lists.
//
// The library reports names one at a time to a callback that knows only the handle, so each
// enumeration leaves a pending node, found by handle, whose Python list the callback fills.
// Only one enumeration per handle runs at a time (names_gate), so a handle has at most one
// pending node, except when a callable run inside the enumeration (on its own thread)
// enumerates the same handle again: the innermost enumeration is then the one being fed,
// and it is the latest node of that handle.
//
// The lists are walked with the interpreter lock held; changes also hold the list's mutex.
#include "zintra.h"

#include <cstdio>
#include <new>

#include "delivery.h"
#include "handle_gate.h"
#include "interpreter.h"
#include "library_call.h"

pthread_mutex_t section_list_mutex;
pthread_mutex_t entry_list_mutex;

section_list *section_lists = nullptr;
entry_list *entry_lists = nullptr;

int check_section_list(INI_HANDLE handle, section_list *node) {
  return node->handle == handle ? 1 : 0;
}

int check_entry_list(INI_HANDLE handle, entry_list *node) { return node->handle == handle ? 1 : 0; }

namespace {

// The name functions of sections and entries differ only in these.
template <class Node>
struct Pending;

template <>
struct Pending<section_list> {
  static section_list *&head() { return section_lists; }
  static pthread_mutex_t &mutex() { return section_list_mutex; }
  static int matches(INI_HANDLE handle, section_list *node) {
    return check_section_list(handle, node);
  }
  static constexpr const char *empty_message = "clean_section_list: section_lists is NULL!\n";
};

template <>
struct Pending<entry_list> {
  static entry_list *&head() { return entry_lists; }
  static pthread_mutex_t &mutex() { return entry_list_mutex; }
  static int matches(INI_HANDLE handle, entry_list *node) { return check_entry_list(handle, node); }
  static constexpr const char *empty_message = "clean_entry_list: entry_lists is NULL!\n";
};

// The enumerations in progress on this thread, innermost first: a forked child keeps only
// the pending nodes of the thread that forked, the others' threads are not there.
struct OwnPending {
  const void *node;
  OwnPending *outer;
};
thread_local OwnPending *own_pending = nullptr;

bool started_here(const void *node) {
  for (OwnPending *p = own_pending; p; p = p->outer) {
    if (p->node == node) return true;
  }
  return false;
}

// In a forked child, with the list's mutex held since before the fork.
template <class Node>
void keep_own_pending() {
  Node **link = &Pending<Node>::head();
  while (*link) {
    Node *node = *link;
    if (started_here(node)) {
      link = &node->next;
    } else {
      *link = node->next;
      // Its Python list is left unreleased: Python may not be touched while forking.
      delete node;
    }
  }
}

// The link that points at the latest pending node of the handle, or null.
template <class Node>
Node **latest_link(INI_HANDLE handle) {
  Node **found = nullptr;
  for (Node **link = &Pending<Node>::head(); *link; link = &(*link)->next) {
    if (Pending<Node>::matches(handle, *link)) found = link;
  }
  return found;
}

template <class Node>
Node *start_list(INI_HANDLE handle) {
  Node *node = new (std::nothrow) Node{nullptr, handle, nullptr};
  if (!node) {
    PyErr_SetString(PyExc_MemoryError, "malloc failed");
    return nullptr;
  }
  node->pylist = PyList_New(0);
  if (!node->pylist) {
    delete node;
    return nullptr;
  }
  pthread_mutex_lock(&Pending<Node>::mutex());
  Node **tail = &Pending<Node>::head();
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  pthread_mutex_unlock(&Pending<Node>::mutex());
  return node;
}

// Unlinks and frees the pending node; its list is the caller's to take or release.
template <class Node>
void clean_list(INI_HANDLE handle) {
  if (!Pending<Node>::head()) {
    fputs(Pending<Node>::empty_message, stderr);
    return;
  }
  pthread_mutex_lock(&Pending<Node>::mutex());
  Node *node = nullptr;
  if (Node **link = latest_link<Node>(handle)) {
    node = *link;
    *link = node->next;
  }
  pthread_mutex_unlock(&Pending<Node>::mutex());
  delete node;
}

// The library's name callback: runs on the enumerating thread or on a library thread.
template <class Node>
void add_name(INI_HANDLE handle, const char *name) {
  zintra::Delivery delivery;
  if (!delivery) return;  // the interpreter is finalising: nobody will read the list
  if (Node **link = latest_link<Node>(handle)) {
    // A null name arrives as None, as null strings do everywhere else.
    PyObject *item = zintra::text_result(name);
    if (!item || PyList_Append((*link)->pylist, item) < 0)
      PyErr_Clear();  // out of memory: the name is lost, nothing may stay pending
    Py_XDECREF(item);
  }
}

template <class Node, class Enumerate>
PyObject *list_names(PyObject *module, INI_HANDLE handle, Enumerate &&enumerate) {
  zintra::HandleHold hold(zintra::names_gate(), handle);
  zintra::without_interpreter_lock([&] { return hold.enter(); });

  Node *node = start_list<Node>(handle);
  if (!node) return nullptr;
  OwnPending mine{node, own_pending};
  own_pending = &mine;
  const int result = zintra::library_code(enumerate);
  own_pending = mine.outer;
  PyObject *list = node->pylist;
  clean_list<Node>(handle);
  hold.leave();  // the enumeration is over: the handle is free before the result goes back

  if (result != QEL_SUCCESS) {
    raise_library_error(module, result);
    Py_DECREF(list);
    return nullptr;
  }
  return list;
}

}  // namespace

void keep_own_pending_names() {
  keep_own_pending<section_list>();
  keep_own_pending<entry_list>();
}

section_list *start_section_list(INI_HANDLE handle) { return start_list<section_list>(handle); }

entry_list *start_entry_list(INI_HANDLE handle) { return start_list<entry_list>(handle); }

void clean_section_list(INI_HANDLE handle) { clean_list<section_list>(handle); }

void clean_entry_list(INI_HANDLE handle) { clean_list<entry_list>(handle); }

void handle_section_names(INI_HANDLE handle, const char *section_name) {
  add_name<section_list>(handle, section_name);
}

void handle_entry_names(INI_HANDLE handle, const char *entry_name) {
  add_name<entry_list>(handle, entry_name);
}

PyObject *zintra_get_section_names(PyObject *self, PyObject *args) {
  int handle;
  if (!zintra::parse_arguments(args, "i:zintra_get_section_names", &handle)) return nullptr;
  return list_names<section_list>(
      self, handle, [&] { return IniConfigGetSectionNames(handle, handle_section_names); });
}

PyObject *zintra_get_entry_names(PyObject *self, PyObject *args) {
  int handle;
  zintra::Text section_name;
  if (!zintra::parse_arguments(args, "i" ZINTRA_TEXT ":zintra_get_entry_names", &handle,
                               ZINTRA_TEXT_ARG(section_name)))
    return nullptr;
  return list_names<entry_list>(self, handle, [&] {
    return IniConfigGetEntryNames(handle, handle_entry_names, section_name.c_str);
  });
}
