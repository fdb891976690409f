// The part of an octree that one process of a run reads: for every level,
// the nodes whose keys fall in some key ranges, plus single nodes named by
// key (the ghost layer around those ranges; node_selection.h).
#pragma once

#include <memory>
#include <string>

#include "octree/octree.h"
#include "octree_file/node_selection.h"

namespace vorlax {

// Reads the share of `request` from an octree file: an octree whose node
// data holds only the requested nodes, in the file's order (keys strictly
// descending), each node's histogram record with it (histogram_idx numbers
// the share's own records), and the whole tree's geometry and bin tables.
// From a file with a segment index (format version 3) only the segments
// that hold requested nodes are read; an older file is read whole and
// filtered, which an INFO log record says. Errors as loadOctree
// (octree_file.h).
std::unique_ptr<Octree> loadOctreeShare(const std::string& filename, const OctreeShareRequest& request);

// The share of a process whose interval is `interval`: the nodes that
// overlap the interval and the ghost nodes its dual grid reads
// (ghostKeysOfInterval), read from the file in two passes. The dual grid
// of the share, restricted to the complexes of the interval's own nodes
// (DualGrid::createDualGrid with ownedNodeBits), holds exactly the
// complexes the whole tree's grid has there. With `max_depth`, only the
// nodes down to that depth are read: the share of the levels up to it (the
// grids of those levels read no deeper node). Errors as loadOctreeShare.
std::unique_ptr<Octree> loadIntervalShare(const std::string& filename, const MortonInterval& interval,
                                          int max_depth = kMaxLevel);

}  // namespace vorlax
