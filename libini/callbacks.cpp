// The library's callbacks. They may run on library threads the server never created, or on
// the thread inside a library call. The monitors only print; the name callbacks print and
// then append to their registry under its mutex. Nothing here may throw into the library:
// the only failure, memory for a copy, stops the process.
#include "callbacks.h"

#include <new>

#include "libini.h"
#include "registry.h"
#include "text.h"

using libini::detail::fromC;
using libini::detail::Line;

extern "C" {

void PutStringMonitor(INI_HANDLE handle, const char *section, const char *entry,
                      const char *value) {
  Line("PutStringMonitor: ")
      .num(handle)
      .text(" ")
      .text(fromC(section))
      .text(" ")
      .text(fromC(entry))
      .text(" ")
      .text(fromC(value))
      .print();
}

void SetVariableMonitor(INI_HANDLE handle, const char *variable, const char *value) {
  Line("SetVariableMonitor: ")
      .num(handle)
      .text(" ")
      .text(fromC(variable))
      .text(" ")
      .text(fromC(value))
      .print();
}

void TransactionMonitor(INI_HANDLE handle, int transaction_start) {
  Line("TransactionMonitor: ").num(handle).text(" ").num(transaction_start).print();
}

void ErrorMonitor(INI_HANDLE handle, int code, const char *error_string) {
  Line("ErrorMonitor: ")
      .num(handle)
      .text(" ")
      .num(code)
      .text(" ")
      .text(fromC(error_string))
      .print();
}

void SectionCallback(INI_HANDLE handle, const char *name) {
  std::string copy = fromC(name);
  Line("SectionCallback: ").num(handle).text(" ").text(copy).print();
  try {
    libini::detail::appendName(libini::detail::sectionMapMutex, libini::detail::sectionMap(),
                               handle, std::move(copy));
  } catch (const std::bad_alloc &) {
    libini::detail::outOfMemory();
  }
}

void EntryCallback(INI_HANDLE handle, const char *name) {
  std::string copy = fromC(name);
  Line("EntryCallback: ").num(handle).text(" ").text(copy).print();
  try {
    libini::detail::appendName(libini::detail::entryMapMutex, libini::detail::entryMap(), handle,
                               std::move(copy));
  } catch (const std::bad_alloc &) {
    libini::detail::outOfMemory();
  }
}

void libini_forward_PutStringMonitor(INI_HANDLE handle, const char *section, const char *entry,
                                     const char *value) {
  PutStringMonitor(handle, section, entry, value);
}

void libini_forward_SetVariableMonitor(INI_HANDLE handle, const char *variable, const char *value) {
  SetVariableMonitor(handle, variable, value);
}

void libini_forward_TransactionMonitor(INI_HANDLE handle, int transaction_start) {
  TransactionMonitor(handle, transaction_start);
}

void libini_forward_ErrorMonitor(INI_HANDLE handle, int code, const char *error_string) {
  ErrorMonitor(handle, code, error_string);
}

void libini_forward_SectionCallback(INI_HANDLE handle, const char *name) {
  SectionCallback(handle, name);
}

void libini_forward_EntryCallback(INI_HANDLE handle, const char *name) {
  EntryCallback(handle, name);
}

}  // extern "C"
