// The distinct tetrahedron lists of complexes, shared by all complexes.
//
// A complex is split into at most six tetrahedra; which slots each one
// joins and which shape it has follows from the complex's configuration
// alone, so the millions of complexes of a grid use only a few hundred
// distinct lists. Each complex holds the index of its list in one
// process-wide, append-only table instead of a copy of it. Weights and cell
// sizes are not part of a list: they follow from the corners' nodes (see
// DualGrid::unpackTetra).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vorlax {

struct Tetra;

// Up to six tetrahedra: four 4-bit slot numbers each (first vertex in the
// highest digit) and the shape type (index into DualGrid::td).
struct TetraList {
  std::uint16_t count = 0;
  std::uint16_t slots[6] = {0, 0, 0, 0, 0, 0};
  std::uint16_t type[6] = {0, 0, 0, 0, 0, 0};
};

class TetraListTable {
 public:
  // The table of the process. Index 0 is the empty list.
  static TetraListTable& instance();

  // Index of the list of these tetrahedra (slot numbers in Tetra::v, type
  // in Tetra::type), added when new. Safe to call from several threads.
  // Throws std::runtime_error for more than six tetrahedra, a slot outside
  // 0..7 or a type that does not fit the list, and when the table is full.
  std::uint32_t intern(const Tetra* tetras, int count);

  // The list of an index that intern returned. Lock-free; safe while other
  // threads intern new lists.
  const TetraList& operator[](std::uint32_t index) const {
    return chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & kChunkMask];
  }

  std::uint32_t size() const { return size_.load(std::memory_order_acquire); }

  TetraListTable(const TetraListTable&) = delete;
  TetraListTable& operator=(const TetraListTable&) = delete;
  ~TetraListTable();

 private:
  TetraListTable();

  static constexpr int kChunkBits = 10;
  static constexpr std::uint32_t kChunkMask = (1u << kChunkBits) - 1;
  static constexpr int kMaxChunks = 1024;
  using Key = std::array<std::uint16_t, 13>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  std::uint32_t insert(const Key& key);

  std::atomic<TetraList*> chunks_[kMaxChunks];
  std::atomic<std::uint32_t> size_{0};
  std::mutex mutex_;
  std::unordered_map<Key, std::uint32_t, KeyHash> index_;
};

}  // namespace vorlax
