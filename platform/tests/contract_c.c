/* The contract header compiles as C and its types have the shapes both bindings rely on. */
#include <ini_config.h>
#include <stdio.h>

/* This and the next four functions do nothing when called. They are there to be assigned to the
   callback types in main, where a differing signature draws a compiler diagnostic. */
static void ps(INI_HANDLE h, const char *s, const char *e, const char *v) {
  (void)h;
  (void)s;
  (void)e;
  (void)v;
}
static void sv(INI_HANDLE h, const char *n, const char *v) {
  (void)h;
  (void)n;
  (void)v;
}
static void tr(INI_HANDLE h, int start) {
  (void)h;
  (void)start;
}
static void er(INI_HANDLE h, int code, const char *msg) {
  (void)h;
  (void)code;
  (void)msg;
}
static void nm(INI_HANDLE h, const char *n) {
  (void)h;
  (void)n;
}

int main(void) {
  IniPutStringCallback_t a = ps;
  IniSetVariableCallback_t b = sv;
  IniTransactionCallback_t c = tr;
  IniErrorCallback_t d = er;
  IniNameCallback_t e = nm;
  int failures = 0;
  /* A comparison that is true adds 1, so the total counts failed statements. Two wrong result
     codes in the chain below still add only 1. */
  failures += sizeof(IniConfigResult_t) != 4;
  failures += sizeof(INI_HANDLE) != sizeof(int);
  failures += QEL_SUCCESS != 0 || QEL_FLUSH_ERROR != 1 || QEL_CONNECT_FAILED != 2 ||
              QEL_FILE_NOT_FOUND != 3 || QEL_BAD_HANDLE != 4 || QEL_BAD_PARAM != 5;
  failures += INI_FLAG_DISABLE_CACHE != 1 || INI_FLAG_OWNER != 2 || INI_FLAG_CREATE != 4;
  failures += !a || !b || !c || !d || !e;
  if (failures) fprintf(stderr, "contract: %d mismatches\n", failures);
  /* The exit status is 0 or 1, whatever the count. */
  return failures != 0;
}
