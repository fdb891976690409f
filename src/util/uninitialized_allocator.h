// Allocator whose default construction leaves trivial elements
// uninitialised, so large work vectors are first written by the parallel
// loops that fill them instead of being zeroed by one thread (which would
// also take every page fault on that thread).
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vorlax {

// `Base` allocates (std::allocator, or an aligned allocator).
template <typename T, typename Base = std::allocator<T>>
struct UninitializedAllocator : Base {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  UninitializedAllocator() = default;
  template <typename U, typename B>
  UninitializedAllocator(const UninitializedAllocator<U, B>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A vector whose resize leaves the new elements for the caller to fill.
template <typename T>
using WorkVector = std::vector<T, UninitializedAllocator<T>>;

}  // namespace vorlax
