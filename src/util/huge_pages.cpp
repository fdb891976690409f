#include "util/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include <omp.h>

namespace vorlax {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t(1) << 21;
// Below this size the saving is too small to be worth a system call.
constexpr std::size_t kMinBytes = std::size_t(4) << 20;
// Below this size faulting in on one thread is cheaper than waking the team.
constexpr std::size_t kMinParallelBytes = std::size_t(1) << 20;

}  // namespace

void adviseHugePages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (!data || bytes < kMinBytes) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void prefaultParallel(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (!data || bytes < kMinParallelBytes) return;
  const std::uintptr_t page = 4096;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end <= begin) return;
  // Pieces of whole huge pages, a few per thread; a failure (an old kernel,
  // no memory left right now) is ignored: those pages are faulted in later,
  // when they are first written, which then reports any real shortage.
  const std::uintptr_t pieces = static_cast<std::uintptr_t>(4 * omp_get_max_threads());
  const std::uintptr_t step = std::max(kHugePage, ((end - begin) / pieces + kHugePage - 1) & ~(kHugePage - 1));
  const std::int64_t count = static_cast<std::int64_t>((end - begin + step - 1) / step);
#pragma omp parallel for schedule(dynamic, 1)
  for (std::int64_t k = 0; k < count; ++k) {
    const std::uintptr_t a = begin + static_cast<std::uintptr_t>(k) * step;
    const std::uintptr_t b = std::min(end, a + step);
    madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace vorlax
