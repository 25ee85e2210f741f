// What the binding hands the library as callbacks: forwarding functions that call the six
// C-linkage callbacks of libini.h with the same arguments and do nothing else.
#pragma once

#include <ini_config.h>

extern "C" {
void libini_forward_PutStringMonitor(INI_HANDLE handle, const char *section, const char *entry,
                                     const char *value);
void libini_forward_SetVariableMonitor(INI_HANDLE handle, const char *variable, const char *value);
void libini_forward_TransactionMonitor(INI_HANDLE handle, int transaction_start);
void libini_forward_ErrorMonitor(INI_HANDLE handle, int code, const char *error_string);
void libini_forward_SectionCallback(INI_HANDLE handle, const char *name);
void libini_forward_EntryCallback(INI_HANDLE handle, const char *name);
}
