// Transparent huge pages for large arrays.
//
// Every first touch of a 4 KiB page costs a page fault; on virtual machines a
// fault costs several microseconds, which for arrays of hundreds of
// megabytes adds up to seconds, mostly spent in serial resize and fill
// code. Arrays asked for here are backed by 2 MiB pages where the system
// allows it (transparent huge pages in "madvise" or "always" mode), so that
// touching them takes 512 times fewer faults. Memory use is unchanged for
// arrays that are filled completely.
#pragma once

#include <cstddef>
#include <vector>

namespace vorlax {

// Asks for huge pages for the 2 MiB pages that lie entirely inside
// [data, data + bytes). Call it before the memory is first touched; ranges
// under a few megabytes and failures are ignored (the memory then simply
// keeps small pages).
void adviseHugePages(const void* data, std::size_t bytes);

// Reserves room for `n` elements in `v` and asks for huge pages for the
// untouched part of that room.
template <typename T, typename A>
void reserveHuge(std::vector<T, A>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  adviseHugePages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// Has the pages that lie entirely inside [data, data + bytes) mapped and
// zeroed by the kernel now, the range split across the OpenMP threads, so
// that the first touch of a large array does not fault in page by page on
// one thread. Systems without the call leave the pages to be faulted in on
// first touch, as before.
void prefaultParallel(void* data, std::size_t bytes);

// Grows `v` to `n` elements equal to `value`, as resize() does, with the new
// room on huge pages and faulted in by all threads before it is filled: the
// serial fill then only writes memory that is already there. Shrinking is
// plain resize().
template <typename T, typename A>
void resizePrefaulted(std::vector<T, A>& v, std::size_t n, const T& value = T()) {
  if (n > v.size()) {
    reserveHuge(v, n);
    prefaultParallel(v.data() + v.size(), (n - v.size()) * sizeof(T));
  }
  v.resize(n, value);
}

// The same for a vector that is refilled from scratch: assign(n, value).
template <typename T, typename A>
void assignPrefaulted(std::vector<T, A>& v, std::size_t n, const T& value = T()) {
  v.clear();
  resizePrefaulted(v, n, value);
}

// Packed bits have no element address: the room is only reserved.
template <typename A>
void reserveHuge(std::vector<bool, A>& v, std::size_t n) {
  v.reserve(n);
}

}  // namespace vorlax
