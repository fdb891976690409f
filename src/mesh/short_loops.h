// Closing the short loops of a trimming's cut.
//
// The opening of cut_regions.h judges a cut region by its depth and its
// mouth, in units of the kept mesh's edges; what it leaves can still meet
// the kept surface in a loop of a few edges (a pinhole's rim where a wide
// lid touches the surface at a narrow spot, the outline of a speck of
// surface left between cuts). restoreShortLoops restores the cut faces
// across every border loop of at most `max_edges` edges, and repeats (the
// pinched vertices mended each time, pinched_vertices.h) until no such loop
// is left or `max_rounds` rounds have run: a pinhole fills, a speck grows
// into a piece whose rim is longer. Cut faces are only ever restored.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/surface_mesh.h"

namespace vorlax {

struct ShortLoopRepair {
  std::uint64_t loops = 0;  // short loops found, over all rounds
  std::uint64_t faces = 0;  // faces restored, pinch repairs included
};

// `cut` holds one flag per face (nonzero: cut); the kept faces must meet
// every vertex in one fan (restorePinchedVertices).
ShortLoopRepair restoreShortLoops(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut, int max_edges,
                                  int max_rounds);

}  // namespace vorlax
