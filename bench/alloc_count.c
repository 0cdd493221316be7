// Counts the calls into the C allocator of the process it is preloaded
// into (operator new comes here too); SIGUSR2 writes the count so far to
// standard error as "allocations: N". Built and used by
// bench/allocations.sh.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_ulong calls;

static void Count(void) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
}

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  Count();
  return __libc_realloc(block, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size) {
  Count();
  *block = __libc_memalign(alignment, size);
  return *block != NULL ? 0 : ENOMEM;
}

static void Report(int signal_number) {
  (void)signal_number;
  char text[48];
  const int n = snprintf(text, sizeof text, "allocations: %lu\n",
                         atomic_load_explicit(&calls, memory_order_relaxed));
  if (n > 0) (void)!write(STDERR_FILENO, text, (size_t)n);
}

__attribute__((constructor)) static void Install(void) {
  signal(SIGUSR2, Report);
}
