#include "util/memory_release.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorlax {

void releaseFreedMemory(MemoryRelease mode) {
#if defined(__GLIBC__)
  // Setting the values also stops the library from raising them itself.
  const bool eager = mode == MemoryRelease::kEager;
  mallopt(M_MMAP_THRESHOLD, eager ? 128 * 1024 : 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, eager ? 1024 * 1024 : 64 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 1);
#else
  (void)mode;
#endif
}

void trimFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vorlax
