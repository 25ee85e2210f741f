/*
 * ostrel_double.h - control interface of the scriptable test double of the client library.
 *
 * The double is built as libostrel{G48,G83}.so.4 (with empty libwennet/libpruvo companions) in
 * a directory of its own; a test selects it over the stand-in with LD_LIBRARY_PATH, so the
 * binaries under test are the ones that ship. It talks to no service: every answer is scripted
 * here. Plain C so that C++ tests call it directly and Python tests reach it with ctypes
 * (ctypes.CDLL("libostrelG83.so.4") after the module under test has loaded it).
 *
 * Functions are named by their library name, e.g. "IniConfigGetString".
 * Everything here is thread-safe.
 */
#ifndef OSTREL_DOUBLE_H
#define OSTREL_DOUBLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forget every queued answer, pending notification, recorded call, string and handle. */
void ostrel_double_reset(void);

/*
 * Queue the next result of `fn`, used once, first in first out. What the value means:
 *   CreateIniConfigInstance: the code written to *result (the handle comes from
 *     ostrel_double_queue_handle; without one, handles count up from 1);
 *   functions returning IniConfigResult_t: that code, any int (6, -1 ... included);
 *   IniConfigPutBool, IniConfigGetInt, IniConfigSectionExists, IniConfigEntryExists: the int
 *     returned.
 * With nothing queued: codes are QEL_SUCCESS, GetInt returns its default, the existence
 * tests return 1.
 */
void ostrel_double_queue_result(const char *fn, int value);

/* Queue the next handle that CreateIniConfigInstance returns (negative handles allowed). */
void ostrel_double_queue_handle(int handle);

/*
 * Queue the next string that IniConfigGetString or IniConfigGetStringRaw (as `fn`) returns;
 * NULL queues a null result. With nothing queued they return a copy of the default.
 * Every string returned is a fresh allocation kept on its handle's list until
 * IniConfigFreeStrings(handle), which overwrites each with 'X' bytes and frees it, so a reader
 * that copies after another thread freed the handle's strings sees garbage (or, under
 * AddressSanitizer, a use-after-free report).
 */
void ostrel_double_queue_string(const char *fn, const char *value);

/*
 * Queue the next answer of IniConfigGetSectionNames or IniConfigGetEntryNames (as `fn`):
 * the callback is called once per name, in order, on the calling thread (on a thread of the
 * double's own when `on_library_thread` is nonzero, joined before the call returns), and then
 * the call returns `code`. `names` holds `count` entries; a NULL entry is passed as a null
 * pointer. With nothing queued the call delivers no names and returns QEL_SUCCESS.
 */
void ostrel_double_queue_names(const char *fn, const char *const *names, int count, int code,
                               int on_library_thread);

/*
 * Notifications. kind: 1 put-string (a, b, c = section, entry, value), 2 set-variable
 * (a, b = variable, value), 3 transaction (i = transaction_start), 4 error (i, a = code,
 * error_string). Any text may be NULL. The notifier used is the one of that kind given to
 * CreateIniConfigInstance for `handle` (or, when the double never created `handle`, by the
 * most recent create). Returns 0, or -1 when no create has registered notifiers yet.
 */
/* Fire now from a new thread that no caller has seen; returns after that thread ends. */
int ostrel_double_fire_thread(int kind, int handle, int i, const char *a, const char *b,
                              const char *c);
/* Fire on the calling thread inside the next call of `fn`, before that call returns. */
int ostrel_double_fire_during(const char *fn, int kind, int handle, int i, const char *a,
                              const char *b, const char *c);

/* Make every call of `fn` sleep this long before it answers (0 removes the delay). */
void ostrel_double_set_delay_us(const char *fn, int microseconds);

/*
 * The record of every library call since the last reset, one line per call:
 * the function name and its arguments separated by tabs, texts as given, a null text as
 * "(null)", callbacks as "cb" (or "(null)"), the result pointer as "res". Examples:
 *   "CreateIniConfigInstance\t/etc/sarn/system.ini\t/var/run/inidb.sock\t0\tcb\tcb\tcb\tcb\tres"
 *   "IniConfigGetEntryNames\t3\tcb\tsection"
 * Returns a malloc'd text that the caller frees with ostrel_double_free.
 */
char *ostrel_double_calls(void);
/* Number of calls recorded since the last reset. */
int ostrel_double_call_count(void);
/* Number of strings handed out by the reads and not yet freed, over all handles. */
int ostrel_double_live_strings(void);
void ostrel_double_free(void *p);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_DOUBLE_H */
