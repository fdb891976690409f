// The level driver of the surface program.
#pragma once

#include <string>

class Octree;
struct SurfaceOptions;
namespace distributed {
class Communicator;
}

// Loads the octree file `input`, solves the implicit surface level by level
// from `start_level` (raised to at least 5, lowered to the octree's finest
// level) down to the finest level, and writes the final mesh to `output`.
// With a non-empty `ply_prefix` the mesh of level 8 is written as well, to
// `ply_prefix` + "_level_8.ply", unless 8 is the finest level.
//
// Throws std::runtime_error (or another std::exception) when the octree
// cannot be read, has no nodes, or a mesh file cannot be written, and
// InputError saying why when the mesh would have no face (nothing is
// written then). Logs WARN with the count of vertex updates that came out
// non-finite (they are set to zero).
//
// With `processes` of more than one process the call is collective: each
// process reads its interval of the tree (octree_file/node_selection.h), solves it with
// the others and builds its part of the mesh, and all write the one file
// together.
// The solver's weights and switches and the fit come from `options`.
void compute_surface(const SurfaceOptions& options, std::string output, std::string ply_prefix, std::string input,
                     int start_level,
                     int max_time, int min_iterations, int max_iterations, float change_threshold,
                     distributed::Communicator* processes = nullptr);

namespace compute_surface_internal {

// First level of the level loop for a tree whose finest level is max_level.
int firstLevel(int start_level, int max_level);

// Iteration cap of one level: coarse levels get four times the budget.
int iterationCap(int level, int max_iterations);

// True when some node has sample data (after finalizeHistograms).
bool octreeHasData(const Octree& octree);

}  // namespace compute_surface_internal
