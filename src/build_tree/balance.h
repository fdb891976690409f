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

// A key waiting to be balanced. `family_complete` is set for keys created
// while completing their parent's children: all their siblings exist
// already, so the completion step can be skipped for them.
struct BalanceWork {
  std::uint64_t key;
  bool family_complete;
};

// Makes the corner neighbourhood of `work.key` and its siblings exist,
// pushing every key it creates onto `stack`. Throws std::out_of_range when
// the parent of the key is not in the map.
void balanceNode(Octree& octree, BalanceWork work, std::vector<BalanceWork>& stack);

}  // namespace build_tree_internal
