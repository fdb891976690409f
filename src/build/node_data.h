// Per-node data of the finished octree: node indices and leaf flags, the
// scale function and the Manhattan distance to the densely sampled region.
//
// Order of use in the builder:
//   initNodeData          (node map: Attribute phase -> Index phase; the
//                          builder fills the node vectors from balancing
//                          directly, see balanceToNodeData)
//   computeScaleFunction  (before histogram gathering, which reads the scales)
//   ... histogram gathering ...
//   computeManhattanDistance (last step before saving)
#pragma once

#include <cstdint>
#include <vector>

#include "octree/octree.h"

namespace vorlax {

// Lists every key of the map in descending order into node_data.keys, sets
// is_leaf, fills scale with the leaves' original levels (as floats, 255 =
// none) and histogram_idx with -1, and builds node_index. With
// `keep_node_map` the map then holds node indices (Index phase); without, it
// is emptied and its memory released (later steps use node_index).
void initNodeData(Octree& octree, bool keep_node_map = true);

// The same from `keys` in strictly descending order with their Attribute
// phase values (as the map would hold them), leaving the map untouched.
void initNodeData(Octree& octree, std::vector<std::uint64_t> keys, std::vector<std::uint32_t> attributes);

// scale of a leaf = edge of its original level (its own level when it has
// none); scale of an inner node = mean of its eight children's scales.
void computeScaleFunction(Octree& octree);

// Marks the nodes whose histogram weight reaches `threshold` as dense and
// gives every leaf its axis-wise distance to the nearest dense node, in edges
// of the dense node's level. When no node reaches the threshold it is halved
// until one does; if none ever can, every distance stays "far" (largest
// finite float).
void computeManhattanDistance(Octree& octree, float threshold);

}  // namespace vorlax
