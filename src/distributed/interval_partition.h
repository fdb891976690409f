// Which part of space each process of a run answers for.
//
// The processes split the finest level's Morton codes into contiguous
// intervals, one each in rank order (octree_file/node_selection.h: MortonInterval), cut so
// that each owns about the same number of octree nodes: the solver's work
// follows the nodes, since every node is a vertex of the level of its depth
// (and of the finer ones when it is a leaf).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "distributed/communicator.h"
#include "octree/octree_base.h"
#include "octree_file/shares.h"

namespace vorlax {

namespace distributed {

// Collective. The intervals of all processes (entry p for rank p) for the
// octree file `filename`. Each process reads the keys of an equal part of
// the file's segments; the cuts are found by bisection over the Morton
// codes on the node counts summed over the processes (64 small sums), so
// they are exact: process p owns the nodes whose cells start at or after
// the first code where the nodes before reach p / size() of all nodes. A
// file without a segment index (format version 1 or 2) is split into
// intervals of equal volume instead, which an INFO log record says.
std::vector<MortonInterval> partitionOctreeFile(Communicator& processes, const std::string& filename);

// The processes' intervals for a run of consecutive levels of the solve.
struct LevelCuts {
  int first_level = 0;
  int last_level = kMaxLevel;
  std::vector<MortonInterval> intervals;  // entry p for rank p
};

// How far the most loaded process of a level may be above the mean before
// that level gets cuts of its own: the 8 % keep a level from reading a new
// share for less than the reading costs.
constexpr double kLevelCutTolerance = 1.08;

// Collective. Intervals for each level from `first_level` (lowered to the
// file's finest depth where that is coarser) to the finest, cut on the
// level's grid vertices (its nodes of that depth and the shallower leaves),
// so each process owns about as many of them as the others: the nodes of
// coarse levels lie elsewhere than those of fine ones, and one cut for all
// levels leaves some processes waiting at every coarse level. A level whose
// vertices the previous level's intervals split within kLevelCutTolerance
// of evenly keeps them, so an entry covers levels [first_level,
// last_level]; the entries are in level order. The cuts are exact, as in
// partitionOctreeFile. A file without a segment index (format version 1 or
// 2) gives one entry for all levels, split by volume. `nodes`, when given,
// receives the number of nodes of the whole tree (0 for such a file).
std::vector<LevelCuts> partitionOctreeLevels(Communicator& processes, const std::string& filename, int first_level,
                                             std::uint64_t* nodes = nullptr);

// The cuts of partitionOctreeFile from this process's node cell starts
// (sorted ascending) and `total`, the number of nodes of all processes.
std::vector<MortonInterval> intervalsFromStarts(Communicator& processes, const std::vector<std::uint64_t>& starts,
                                                std::uint64_t total);

}  // namespace distributed

}  // namespace vorlax
