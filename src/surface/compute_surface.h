// The level driver of the surface program.
#pragma once

#include <string>

#include "surface/surface_options.h"

namespace vorlax {

class Octree;
struct SurfaceOptions;
namespace distributed {
class Communicator;
}

// Loads the octree file `input`, solves the implicit surface level by level
// from options.start_level (raised to at least 5, lowered to the octree's
// finest level) down to the finest level, and writes the final mesh to
// `output`. With a non-empty options.ply_prefix the mesh of level 8 is
// written as well, to ply_prefix + "_level_8.ply", unless 8 is the finest
// level.
//
// Throws InputError or IoError (or another std::exception) when the octree
// cannot be read, has no nodes, or a mesh file cannot be written, and
// InputError saying why when the mesh would have no face (nothing is
// written then). Logs WARN with the count of vertex updates that came out
// non-finite (they are set to zero).
//
// The call is collective over `processes` (a run of one process without):
// each process reads its interval of the tree (octree_file/node_selection.h; one process's
// interval is the whole tree), solves it with the others and builds its part
// of the mesh, and all write the one file together.
void computeSurface(const SurfaceOptions& options, const std::string& input, const std::string& output,
                    distributed::Communicator* processes = nullptr);

namespace compute_surface_internal {

// First level of the level loop for a tree whose finest level is max_level.
int firstLevel(int start_level, int max_level);

// Iteration cap of one level: coarse levels get four times the budget.
int iterationCap(int level, int max_iterations);

// True when some node has sample data (after finalizeHistograms).
bool octreeHasData(const Octree& octree);

}  // namespace compute_surface_internal

}  // namespace vorlax
