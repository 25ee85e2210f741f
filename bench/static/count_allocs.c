/* Counts a process's heap allocations (malloc, calloc, realloc, posix_memalign, aligned_alloc,
 * memalign, and C++'s operator new through malloc), for the per-request figures of
 * bench/static/per_request. Preloaded (LD_PRELOAD); SIGUSR2 writes the count so far, as a line
 * of decimal digits, to the file named by COUNT_ALLOCS_FILE (truncated each time). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_ulong count;
static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static int (*real_posix_memalign)(void **, size_t, size_t);
static void *(*real_aligned_alloc)(size_t, size_t);
static void *(*real_memalign)(size_t, size_t);

/* dlsym may allocate (calloc) before the real calloc is known: served from here. */
static char early[4096];
static size_t early_used;

static void write_count(int sig) {
  (void)sig;
  const char *path = getenv("COUNT_ALLOCS_FILE");
  if (!path) return;
  char buf[32];
  unsigned long n = atomic_load(&count);
  int i = sizeof buf;
  buf[--i] = '\n';
  do buf[--i] = (char)('0' + n % 10);
  while ((n /= 10) > 0 && i > 0);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, buf + i, sizeof buf - (size_t)i);
  (void)w;
  close(fd);
}

__attribute__((constructor)) static void init(void) {
  real_malloc = dlsym(RTLD_NEXT, "malloc");
  real_calloc = dlsym(RTLD_NEXT, "calloc");
  real_realloc = dlsym(RTLD_NEXT, "realloc");
  real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
  real_memalign = dlsym(RTLD_NEXT, "memalign");
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = write_count;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, NULL);
}

void *malloc(size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  if (!real_malloc) init();
  return real_malloc(n);
}

void *calloc(size_t a, size_t b) {
  if (!real_calloc) {
    size_t n = (a * b + 15) & ~(size_t)15;
    if (early_used + n > sizeof early) return NULL;
    void *p = early + early_used;
    early_used += n;
    return p;
  }
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return real_calloc(a, b);
}

void *realloc(void *p, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  if (!real_realloc) init();
  return real_realloc(p, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  if (!real_posix_memalign) init();
  return real_posix_memalign(out, align, n);
}

void *aligned_alloc(size_t align, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  if (!real_aligned_alloc) init();
  return real_aligned_alloc(align, n);
}

void *memalign(size_t align, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  if (!real_memalign) init();
  return real_memalign(align, n);
}
