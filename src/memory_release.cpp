#include "memory_release.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void releaseFreedMemoryEagerly() {
#if defined(__GLIBC__)
  // Setting the values also stops the library from raising them itself.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // One arena for all threads: the library trims only the first arena's
  // top, and worker threads' arenas otherwise keep what they once held.
  mallopt(M_ARENA_MAX, 1);
#endif
}

void trimFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
