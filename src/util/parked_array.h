// Large per-node arrays kept compressed while a phase does not read them.
//
// The solver's sweeps read nothing of the octree's per-node arrays: what
// they need of a node is copied into the work array first. The node keys
// (8 bytes per node) are ordered and close to one another, so their
// differences compress to a fraction of a byte; the Manhattan distances,
// read only when the mesh is made, and the nodes' scales repeat a few
// values. Holding them
// compressed through the sweeps lowers the surface program's peak.
// Compression runs in parallel over chunks with LZ4 and takes a fraction of
// a second for 10^7 nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/uninitialized_allocator.h"

namespace vorlax {

// T is std::uint64_t (stored as differences to the previous element) or
// float (stored as it is).
template <typename T>
class ParkedArray {
 public:
  // Compresses `values` and frees them; `values` is empty until restore().
  // Throws std::runtime_error (leaving `values` as they are) when they
  // cannot be compressed.
  explicit ParkedArray(std::vector<T>& values);
  // Copies elements [first, first + count) to `out` while the values are
  // parked (each chunk touched is decompressed whole). Not thread-safe.
  void copyRange(std::size_t first, std::size_t count, T* out) const;
  // Puts the values back (once); the destructor does it if no one has.
  // With KeepCompressed::kYes the compressed copy stays, so that park() can
  // free the values again without compressing them.
  enum class KeepCompressed { kNo, kYes };
  void restore(KeepCompressed keep = KeepCompressed::kNo);
  // Frees the values again after restore(KeepCompressed::kYes); they must
  // not have changed since (only their count is checked: throws
  // std::logic_error when it differs, or without a compressed copy).
  void park();
  ~ParkedArray();
  std::size_t compressedBytes() const;

  ParkedArray(const ParkedArray&) = delete;
  ParkedArray& operator=(const ParkedArray&) = delete;

 private:
  struct Chunk {
    std::size_t first = 0, count = 0;  // elements
    std::vector<char> bytes;           // LZ4 block of the chunk
  };
  std::vector<T>& values_;
  // Decompresses chunk c into `out` (chunk.count elements).
  bool unpack(const Chunk& chunk, T* out) const;

  std::vector<Chunk> chunks_;
  std::size_t count_ = 0;
  mutable std::vector<T, UninitializedAllocator<T>> scratch_;  // one chunk, for copyRange
  bool restored_ = false;
};

using ParkedKeys = ParkedArray<std::uint64_t>;

extern template class ParkedArray<std::uint64_t>;
extern template class ParkedArray<float>;

}  // namespace vorlax
