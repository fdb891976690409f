// Per-node data of the finished octree: node indices and leaf flags, the
// scale function and the Manhattan distance to the densely sampled region.
//
// Order of use in the builder:
//   initNodeData          (node map: Attribute phase -> Index phase)
//   computeScaleFunction  (before histogram gathering, which reads the scales)
//   ... histogram gathering ...
//   computeManhattanDistance (last step before saving)
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "octree.h"

// Lists every key of the map in descending order into node_data.keys, makes
// the map hold node indices, sets is_leaf, fills scale with the leaves'
// original levels (as floats, 255 = none) and histogram_idx with -1.
void initNodeData(Octree& octree);

// scale of a leaf = edge of its original level (its own level when it has
// none); scale of an inner node = mean of its eight children's scales.
void computeScaleFunction(Octree& octree);

// Marks the nodes whose histogram weight reaches `threshold` as dense and
// gives every leaf its axis-wise distance to the nearest dense node, in edges
// of the dense node's level. When no node reaches the threshold it is halved
// until one does; if none ever can, every distance stays "far" (largest
// finite float).
void computeManhattanDistance(Octree& octree, float threshold);

namespace build_tree_internal {

// Distance state of one node during the sweeps.
struct MDT {
  float distance = 0.f;    // largest finite float = far
  std::int8_t level = 0;   // level whose cell edge is the unit of distance; -1 when far
  std::uint8_t count = 0;  // arrivals of walks in the current sweep
};

// One walk of a sweep: starting at the leaf `key` with the distance state
// `value`, steps through the leaves in `direction` (a unit axis vector),
// updating their MDT entries. Splits into OpenMP tasks where the tree gets
// finer and joins where it gets coarser (the walk into a coarse leaf goes on
// after the last of its four fine neighbours has arrived). Must run inside a
// parallel region; the map must be in the Index phase. With `table` (the
// map locked for the whole sweep, which then must not be used otherwise),
// nodes are looked up without taking the map's per-bucket locks.
void computeDistance1D(std::vector<MDT>& mdt, Octree& octree, std::uint64_t key, MDT value,
                       const Eigen::Vector3i& direction, const Octree::HashMap::locked_table* table = nullptr);

}  // namespace build_tree_internal
