/*
 * double_internal.h - the scripted answers behind the library functions of the test double.
 *
 * The library entry points themselves live in double_api.c: in C a result code outside the
 * enum's values (6, -1 ...) is just an int converted to the enum type, so scripted codes reach
 * the caller bit for bit. Everything else is C++ (double_state.cpp). Not exported.
 */
#ifndef OSTREL_DOUBLE_INTERNAL_H
#define OSTREL_DOUBLE_INTERNAL_H

#include <ini_config.h>

#ifdef __cplusplus
extern "C" {
#endif

int dbl_create(const char *file_path, const char *socket_path, int flags,
               IniPutStringCallback_t put_string_notifier,
               IniSetVariableCallback_t set_variable_notifier,
               IniTransactionCallback_t transaction_notifier, IniErrorCallback_t error_notifier,
               int result_given, int *code);
int dbl_flush(INI_HANDLE handle);
int dbl_destroy(INI_HANDLE handle);
int dbl_put_string(INI_HANDLE handle, const char *section, const char *entry, const char *value);
int dbl_put_int(INI_HANDLE handle, const char *section, const char *entry, int value);
int dbl_put_bool(INI_HANDLE handle, const char *section, const char *entry, int value);
const char *dbl_get_string(int raw, INI_HANDLE handle, const char *section, const char *entry,
                           const char *default_value);
int dbl_get_int(INI_HANDLE handle, const char *section, const char *entry, int default_value);
int dbl_free_strings(INI_HANDLE handle);
int dbl_section_exists(INI_HANDLE handle, const char *section);
int dbl_entry_exists(INI_HANDLE handle, const char *section, const char *entry);
int dbl_section_names(INI_HANDLE handle, IniNameCallback_t callback);
int dbl_entry_names(INI_HANDLE handle, IniNameCallback_t callback, const char *section);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_DOUBLE_INTERNAL_H */
