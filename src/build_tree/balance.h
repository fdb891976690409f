// Balancing of the octree in its Attribute phase.
//
// After balanceTree2 two leaves that touch across a face, an edge or only a
// corner differ by at most one level, and every inner node has all eight
// children. Cells created by splitting a coarse leaf inherit that leaf's
// original level, so the scale of a region does not change when it is
// refined for balance. Nothing is ever removed.
#pragma once

#include <cstdint>
#include <vector>

#include "octree.h"

void balanceTree2(Octree& octree);

namespace build_tree_internal {

// Functor for the map's insert-or-modify that replaces the stored value.
struct OverwriteAttribute {
  std::uint32_t value;
  void operator()(std::uint32_t& v) const { v = value; }
};

// Makes the corner neighbourhood of `key` and the siblings of `key` exist,
// pushing every key it creates onto `stack`. Throws std::out_of_range when
// the parent of `key` is not in the map.
void balanceNode(Octree& octree, std::uint64_t key, std::vector<std::uint64_t>& stack);

}  // namespace build_tree_internal
