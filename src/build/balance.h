// Balancing of the octree in its Attribute phase.
//
// After balanceTree2 two leaves that touch across a face, an edge or only a
// corner differ by at most one level, and every inner node has all eight
// children. Cells created by splitting a coarse leaf inherit that leaf's
// original level, so the scale of a region does not change when it is
// refined for balance. Nothing is ever removed.
//
// The balanced key set is the smallest superset of the given keys that holds
// the parent and the seven siblings of every key, and the 26 neighbours (in
// the cube) of the parent of every key. A node created for it takes the
// original level of its nearest ancestor that was given. Leaf flags are
// rewritten from the final key set. Throws std::out_of_range when a given
// key's parent (or the root) is not in the map.
#pragma once

#include <cstdint>
#include <vector>

#include "octree/octree.h"

namespace vorlax {

void balanceTree2(Octree& octree);

// The same balancing, with the nodes handed straight to the node vectors
// (see initNodeData(octree, keys, attributes)) instead of to the map, whose
// memory is released.
void balanceToNodeData(Octree& octree);

namespace build_tree_internal {

// The cells of level L - 2 that hold the 3x3x3 block of level-(L - 1) cells
// around any of `parents` (all of level L - 1 >= 1): per parent the 2x2x2
// grandparent-level cells covering its neighbourhood, clipped to the cube.
// Returns them sorted ascending without duplicates.
std::vector<std::uint64_t> neighbourhoodCover(const std::vector<std::uint64_t>& parents);

}  // namespace build_tree_internal

}  // namespace vorlax
