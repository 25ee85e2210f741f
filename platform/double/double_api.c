/* The library's entry points: each one hands over to the scripted state. */
#include "double_internal.h"

#include <stddef.h>

/* The code always lands in a local first, so a null result pointer is never written through.
   Whether the caller gave one is still passed down as a flag, because the call record shows "res"
   or "(null)" in that position. */
INI_HANDLE CreateIniConfigInstance(const char *file_path, const char *socket_path, int flags,
                                   IniPutStringCallback_t put_string_notifier,
                                   IniSetVariableCallback_t set_variable_notifier,
                                   IniTransactionCallback_t transaction_notifier,
                                   IniErrorCallback_t error_notifier, IniConfigResult_t *result) {
  int code = 0;
  INI_HANDLE handle =
      dbl_create(file_path, socket_path, flags, put_string_notifier, set_variable_notifier,
                 transaction_notifier, error_notifier, result != NULL, &code);
  if (result != NULL) *result = (IniConfigResult_t)code;
  return handle;
}

IniConfigResult_t FlushIniConfig(INI_HANDLE handle) { return (IniConfigResult_t)dbl_flush(handle); }

IniConfigResult_t DestroyIniConfigInstance(INI_HANDLE handle) {
  return (IniConfigResult_t)dbl_destroy(handle);
}

IniConfigResult_t IniConfigPutString(INI_HANDLE handle, const char *section, const char *entry,
                                     const char *value) {
  return (IniConfigResult_t)dbl_put_string(handle, section, entry, value);
}

IniConfigResult_t IniConfigPutInt(INI_HANDLE handle, const char *section, const char *entry,
                                  int value) {
  return (IniConfigResult_t)dbl_put_int(handle, section, entry, value);
}

/* This function returns a plain int, so the queued value goes back without a cast to the result
   enum. */
int IniConfigPutBool(INI_HANDLE handle, const char *section, const char *entry, int value) {
  return dbl_put_bool(handle, section, entry, value);
}

/* The leading 0 selects the plain getter and the 1 below selects the raw one. They share one
   implementation, but each has its own answer queue, delay and name in the call record. The
   returned pointer stays valid until the strings of this handle are freed or the double is reset. */
const char *IniConfigGetString(INI_HANDLE handle, const char *section, const char *entry,
                               const char *default_value) {
  return dbl_get_string(0, handle, section, entry, default_value);
}

const char *IniConfigGetStringRaw(INI_HANDLE handle, const char *section, const char *entry,
                                  const char *default_value) {
  return dbl_get_string(1, handle, section, entry, default_value);
}

int IniConfigGetInt(INI_HANDLE handle, const char *section, const char *entry, int default_value) {
  return dbl_get_int(handle, section, entry, default_value);
}

/* Ends the life of the strings that both getters returned for this handle; strings of other
   handles stay valid. */
IniConfigResult_t IniConfigFreeStrings(INI_HANDLE handle) {
  return (IniConfigResult_t)dbl_free_strings(handle);
}

int IniConfigSectionExists(INI_HANDLE handle, const char *section) {
  return dbl_section_exists(handle, section);
}

int IniConfigEntryExists(INI_HANDLE handle, const char *section, const char *entry) {
  return dbl_entry_exists(handle, section, entry);
}

IniConfigResult_t IniConfigGetSectionNames(INI_HANDLE handle, IniNameCallback_t callback) {
  return (IniConfigResult_t)dbl_section_names(handle, callback);
}

/* The section comes after the callback here, and the call record keeps that order. */
IniConfigResult_t IniConfigGetEntryNames(INI_HANDLE handle, IniNameCallback_t callback,
                                         const char *section) {
  return (IniConfigResult_t)dbl_entry_names(handle, callback, section);
}

/* The companions hold nothing the double uses; referring to them keeps them needed even when
 * the linker drops libraries it thinks unused. */
int wennet_double_marker(void);
int pruvo_double_marker(void);
int dbl_companions(void);
/* The sum is 5: the wennet marker gives 1 + 2 = 3 and the pruvo marker gives 2. What counts is
   that this object refers to both symbols. */
int dbl_companions(void) { return wennet_double_marker() + pruvo_double_marker(); }
