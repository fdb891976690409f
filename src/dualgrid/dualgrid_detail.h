// Helpers shared by the dual grid's construction and level upgrade.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dualgrid/dualgrid.h"

namespace vorlax {

namespace dualgrid_internal {

// Finds nodes by bisection in the descending key array, restricted to the
// block of the key's depth.
class NodeLookup {
 public:
  explicit NodeLookup(const std::vector<std::uint64_t>& keys) : keys_(keys) {
    for (int d = 0; d <= kMaxLevel; ++d) {
      begin_[d] = levelBound(d + 1);
      end_[d] = levelBound(d);
    }
  }

  // Node index of `key`, or -1.
  std::int64_t find(std::uint64_t key) const {
    if (key == 0) return -1;
    const int d = keyLevel(key);
    auto first = keys_.begin() + begin_[d];
    auto last = keys_.begin() + end_[d];
    auto it = std::lower_bound(first, last, key, std::greater<std::uint64_t>());
    return (it != last && *it == key) ? std::int64_t(it - keys_.begin()) : -1;
  }

  // Node index of child c of `parent_key`, given the index of its child 0
  // (children are consecutive, child 0 last); falls back to a bisection.
  std::int64_t findChild(std::int64_t child0, std::uint64_t parent_key, unsigned c) const {
    const std::uint64_t key = childKey(parent_key, c);
    const std::int64_t guess = child0 - std::int64_t(c);
    if (child0 >= 0 && guess >= 0 && keys_[std::size_t(guess)] == key) return guess;
    return find(key);
  }

  // [begin, end) of the nodes of depth d.
  std::int64_t levelBegin(int d) const { return begin_[d]; }
  std::int64_t levelEnd(int d) const { return end_[d]; }

 private:
  // First position whose key is below 1 << 3d (d = 22: position 0).
  std::int64_t levelBound(int d) const {
    if (d > kMaxLevel) return 0;
    const std::uint64_t bound = std::uint64_t(1) << (3 * d);
    return std::partition_point(keys_.begin(), keys_.end(), [bound](std::uint64_t k) { return k >= bound; }) -
           keys_.begin();
  }

  const std::vector<std::uint64_t>& keys_;
  std::int64_t begin_[kMaxLevel + 1];
  std::int64_t end_[kMaxLevel + 1];
};

// Active test: a node of depth d is a vertex at `level` when d equals the
// level or it is a shallower leaf.
inline bool isActiveAt(const Octree& octree, std::size_t node, int level) {
  const int d = keyLevel(octree.node_data.keys[node]);
  return d == level || (d < level && octree.node_data.is_leaf[node]);
}

// A small per-thread cache of parent nodes: the 27 neighbours of a voxel
// share at most eight parents, and consecutive voxels share most of them.
class ParentCache {
 public:
  struct Entry {
    std::uint64_t key = 0;
    std::int64_t index = -1;   // node index of the parent, -1 when absent
    std::int64_t child0 = -1;  // node index of its child 0, -1 when none
  };

  const Entry& get(std::uint64_t parent_key, const NodeLookup& lookup, const std::vector<bool>& is_leaf) {
    Entry& e = slots_[(parent_key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
    if (e.key != parent_key) {
      e.key = parent_key;
      e.index = lookup.find(parent_key);
      e.child0 = (e.index >= 0 && !is_leaf[std::size_t(e.index)]) ? lookup.find(childKey(parent_key, 0)) : -1;
    }
    return e;
  }

 private:
  // 1024 slots (24 KiB): the 27 parents around a run of sibling voxels and
  // those of the next runs rarely evict each other.
  static constexpr int kSlotBits = 10;
  Entry slots_[1 << kSlotBits];
};

// The 27-neighbourhood of an active voxel (see getVoxelNeighbourhood).
void voxelNeighbourhood(std::uint32_t* indices, std::uint64_t* keys, std::uint64_t key,
                        const Octree::Coord& coord, const Octree& octree, const NodeLookup& lookup,
                        ParentCache& cache, int level);

// Neighbourhood entries of the eight slots of each corner of a voxel.
extern const int kCornerEntries[8][8];

// Calls f(vertex, keys) for every complex that the active voxel `node` owns
// at `level` (at most eight, in corner order).
template <typename F>
void forEachOwnedComplex(std::size_t node, const Octree& octree, const NodeLookup& lookup, ParentCache& cache,
                         int level, F&& f) {
  const std::uint64_t key = octree.node_data.keys[node];
  const Octree::Coord coord = Octree::computeCoord(key);
  std::uint32_t nidx[27];
  std::uint64_t nkeys[27];
  voxelNeighbourhood(nidx, nkeys, key, coord, octree, lookup, cache, level);
  const int b = coord.level;
  for (int c = 0; c < 8; ++c) {
    const int* entries = kCornerEntries[c];
    bool complete = true, finer = false, all_coarser = true, smaller_equal = false;
    for (int s = 0; s < 8 && complete; ++s) {
      const std::uint64_t k = nkeys[entries[s]];
      if (k == 0) {
        complete = false;
        break;
      }
      if (entries[s] == 13) continue;
      const int d = keyLevel(k);
      if (d > b) finer = true;
      if (d >= b) all_coarser = false;
      if (d == b && k < key) smaller_equal = true;
    }
    if (!complete || finer) continue;
    if (!all_coarser && smaller_equal) continue;
    std::int32_t vertex[8];
    std::uint64_t vkeys[8];
    for (int s = 0; s < 8; ++s) {
      vertex[s] = std::int32_t(nidx[entries[s]]);
      vkeys[s] = nkeys[entries[s]];
    }
    f(vertex, vkeys);
  }
}

// Appends the complexes owned by the set bits of `nodes_bits` (one bit per
// node index) at `level`, in ascending node order. Chunks of `chunk_words`
// words are processed in parallel and appended in chunk order, so the
// complexes do not depend on the threads (only the numbering of their
// tetrahedron lists in the shared table may); the array is reallocated once,
// at its exact new size.
void appendComplexes(DualGrid& grid, const std::vector<std::uint32_t>& node_bits, int level,
                     std::size_t chunk_words);

// `bits` less the nodes the grid does not own (DualGrid::owned).
std::vector<std::uint32_t> ownedOnly(const DualGrid& grid, std::vector<std::uint32_t> bits);

// Marks the nodes active at `level` and returns their number.
std::int32_t markActiveNodes(std::vector<std::uint32_t>& active, const Octree& octree, int level);

// Logs the "dual grid:" summary record.
void logDualGridSummary(const DualGrid& grid, bool with_tetras);

// Position of a node's centre in units of half a depth-21 cell (64-bit, so
// that large grid offsets cannot overflow).
using Vector3i64 = Eigen::Matrix<std::int64_t, 3, 1>;
inline Vector3i64 halfCellPosition(std::uint64_t key, const std::int32_t* offset) {
  const Octree::Coord c = Octree::computeCoord(key);
  const int s = kMaxLevel - c.level;
  const std::int64_t w = std::int64_t(1) << s;
  return Vector3i64((c.x * w - offset[0]) * 2 + w, (c.y * w - offset[1]) * 2 + w, (c.z * w - offset[2]) * 2 + w);
}

}  // namespace dualgrid_internal

}  // namespace vorlax
