// Which part of space each process of a run answers for.
//
// The processes split the finest level's Morton codes into contiguous
// intervals, one each in rank order (octree_share.h: MortonInterval), cut so
// that each owns about the same number of octree nodes: the solver's work
// follows the nodes, since every node is a vertex of the level of its depth
// (and of the finer ones when it is a leaf).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "distributed/communicator.h"
#include "octree_share.h"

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

// The cuts of partitionOctreeFile from this process's node cell starts
// (sorted ascending) and `total`, the number of nodes of all processes.
std::vector<MortonInterval> intervalsFromStarts(Communicator& processes, const std::vector<std::uint64_t>& starts,
                                                std::uint64_t total);

}  // namespace distributed
