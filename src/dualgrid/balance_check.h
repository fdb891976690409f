// Structural check of a loaded octree before its dual grid is built.
//
// The dual grid needs a complete, balanced tree: the root exists, every
// inner node has all eight children, and every cell of an inner node's
// 26-neighbourhood at its own depth that lies inside the cube is a node
// (that is, leaves that touch differ by at most one level). A tree written by
// the builder always is; a hand-made or damaged file may not be, and would
// give an open mesh.
#pragma once

#include <string>

#include "octree.h"

// Empty when the tree is complete and balanced; otherwise a message naming
// the first offending node. Reads node_data.keys and is_leaf only: about
// one bisection per node (eight per inner node), in parallel.
std::string octreeBalanceProblem(const Octree& octree);
