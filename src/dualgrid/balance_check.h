// Structural check of a loaded octree before its dual grid is built.
//
// The dual grid needs a complete, balanced tree: the root exists, every
// inner node has all eight children, and every cell of an inner node's
// 26-neighbourhood at its own depth that lies inside the cube is a node
// (that is, leaves that touch differ by at most one level). A tree written by
// the builder always is; a hand-made or damaged file may not be, and would
// give an open mesh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "octree/octree.h"

namespace vorlax {

// Empty when the tree is complete and balanced; otherwise a message naming
// the first offending node. Reads node_data.keys and is_leaf only: about
// one bisection per node (eight per inner node), in parallel.
std::string octreeBalanceProblem(const Octree& octree);

// The same for one process's share of a tree (octree_file/node_selection.h: its own nodes
// and their ghosts): only the nodes whose bits are set in `owned` are
// checked. Whether every node hangs below an inner node needs the whole
// tree: `own_nodes` and `own_inner` receive the share's counts of own nodes
// and own inner nodes, whose sums over the processes must satisfy
// nodes == 1 + 8 * inner (`treeCountProblem`). A share read down to
// `max_depth` only (loadIntervalShare) holds no child of its inner nodes
// of that depth: those are not checked nor counted.
std::string octreeShareBalanceProblem(const Octree& share, const std::vector<std::uint32_t>& owned,
                                      std::uint64_t& own_nodes, std::uint64_t& own_inner, int max_depth = kMaxLevel);

// Empty when `nodes` nodes with `inner` inner nodes can form a complete
// tree (nodes == 1 + 8 * inner); otherwise the message of octreeBalanceProblem.
std::string treeCountProblem(std::uint64_t nodes, std::uint64_t inner);

}  // namespace vorlax
