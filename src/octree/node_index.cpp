/*
 * Fills the key table in parallel without locks: threads claim empty slots by compare-and-swap and
 * never move an entry, so insertion order affects only where entries sit, not what a look-up
 * finds.
 */
#include "octree/node_index.h"

#include <stdexcept>

#include "util/huge_pages.h"

namespace vorlax {

void NodeIndex::build(const std::vector<std::uint64_t>& keys) {
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  if (keys.size() >= 0xffffffffu) throw std::length_error("NodeIndex: too many keys for 32-bit indices");
  // Load factor at most 3/4.
  std::size_t capacity = 16;
  while (capacity < keys.size() + keys.size() / 3 + 1) capacity <<= 1;
  assignPrefaulted(slots_, capacity, std::uint64_t(0));
  mask_ = capacity - 1;
  keys_ = keys.data();
  size_ = keys.size();
  std::uint64_t* slots = slots_.data();
  const std::size_t mask = mask_;
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t h = hash(keys[i]);
    const std::uint64_t entry = ((h >> 32) << 32) | static_cast<std::uint64_t>(i + 1);
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      std::uint64_t expected = 0;
      // Keys are distinct, so an occupied slot is passed without comparing. Adding 1 to the index
      // keeps every entry non-zero, so a claimed slot cannot look empty.
      if (__atomic_compare_exchange_n(&slots[s], &expected, entry, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) break;
    }
  }
}

void NodeIndex::clear() {
  std::vector<std::uint64_t>().swap(slots_);
  mask_ = 0;
  size_ = 0;
  keys_ = nullptr;
}

}  // namespace vorlax
