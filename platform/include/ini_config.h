/*
 * ini_config.h - client library of the inidb configuration service.
 *
 * A connection (INI_HANDLE) opens one INI file kept by the service. Texts passed in are
 * NUL-terminated and only read during the call; callers pass no null pointers. Strings
 * returned by the reads belong to the library until IniConfigFreeStrings on that handle.
 * Callbacks run on a library thread or on a caller's thread inside a library call.
 */
#ifndef INI_CONFIG_H
#define INI_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int INI_HANDLE;

typedef enum {
  QEL_SUCCESS = 0,
  QEL_FLUSH_ERROR = 1,
  QEL_CONNECT_FAILED = 2,
  QEL_FILE_NOT_FOUND = 3,
  QEL_BAD_HANDLE = 4,
  QEL_BAD_PARAM = 5
} IniConfigResult_t;

#ifdef __cplusplus
static_assert(sizeof(IniConfigResult_t) == 4, "IniConfigResult_t is a 4-byte enum");
#else
_Static_assert(sizeof(IniConfigResult_t) == 4, "IniConfigResult_t is a 4-byte enum");
#endif

/* Open flags, or-ed together. */
#define INI_FLAG_DISABLE_CACHE 1
#define INI_FLAG_OWNER 2
#define INI_FLAG_CREATE 4

/* Notifications and name callbacks; the connection's handle always comes first. */
typedef void (*IniPutStringCallback_t)(INI_HANDLE handle, const char *section, const char *entry,
                                       const char *value);
typedef void (*IniSetVariableCallback_t)(INI_HANDLE handle, const char *variable,
                                         const char *value);
typedef void (*IniTransactionCallback_t)(INI_HANDLE handle, int transaction_start);
typedef void (*IniErrorCallback_t)(INI_HANDLE handle, int code, const char *error_string);
typedef void (*IniNameCallback_t)(INI_HANDLE handle, const char *name);

/* Always writes *result; the returned handle counts only with QEL_SUCCESS. */
INI_HANDLE CreateIniConfigInstance(const char *file_path, const char *socket_path, int flags,
                                   IniPutStringCallback_t put_string_notifier,
                                   IniSetVariableCallback_t set_variable_notifier,
                                   IniTransactionCallback_t transaction_notifier,
                                   IniErrorCallback_t error_notifier, IniConfigResult_t *result);

IniConfigResult_t FlushIniConfig(INI_HANDLE handle);
IniConfigResult_t DestroyIniConfigInstance(INI_HANDLE handle);

IniConfigResult_t IniConfigPutString(INI_HANDLE handle, const char *section, const char *entry,
                                     const char *value);
IniConfigResult_t IniConfigPutInt(INI_HANDLE handle, const char *section, const char *entry,
                                  int value);
int IniConfigPutBool(INI_HANDLE handle, const char *section, const char *entry, int value);

const char *IniConfigGetString(INI_HANDLE handle, const char *section, const char *entry,
                               const char *default_value);
const char *IniConfigGetStringRaw(INI_HANDLE handle, const char *section, const char *entry,
                                  const char *default_value);
int IniConfigGetInt(INI_HANDLE handle, const char *section, const char *entry, int default_value);
IniConfigResult_t IniConfigFreeStrings(INI_HANDLE handle);

int IniConfigSectionExists(INI_HANDLE handle, const char *section);
int IniConfigEntryExists(INI_HANDLE handle, const char *section, const char *entry);

IniConfigResult_t IniConfigGetSectionNames(INI_HANDLE handle, IniNameCallback_t callback);
IniConfigResult_t IniConfigGetEntryNames(INI_HANDLE handle, IniNameCallback_t callback,
                                         const char *section);

#ifdef __cplusplus
}
#endif

#endif /* INI_CONFIG_H */
