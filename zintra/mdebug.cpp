// mdebug.cpp - debug print for whoever works on the module: one line prefix per call,
// "[pid][tid] debug zintra: ", then the caller's message as formatted. Not called by the
// module itself; reach it with dlsym or ctypes.
#include "zintra.h"

#include <cstdarg>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

pthread_mutex_t mdebug_mutex = PTHREAD_MUTEX_INITIALIZER;

void dbg_printf(const char *fmt, ...) {
  pthread_mutex_lock(&mdebug_mutex);
  const int tid = static_cast<int>(syscall(SYS_gettid));
  fprintf(stderr, "[%d][%d] debug zintra: ", static_cast<int>(getpid()), tid);
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  pthread_mutex_unlock(&mdebug_mutex);
}
