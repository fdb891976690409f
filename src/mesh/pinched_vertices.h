// Keeping the trimmed mesh manifold at its vertices.
//
// Cutting faces out of a closed 2-manifold can leave a vertex whose kept
// faces form two or more fans (faces joined through the edges at the
// vertex): two borders meet there, a "bow-tie" vertex that no manifold has.
// (Edges stay manifold: removing faces never gives an edge a third face.)
// restorePinchedVertices restores, around every such vertex, the cut faces
// of all its cut fans but the largest, so that its kept faces form one fan
// and one border passes through it. Restored faces can pinch their other
// corners in turn, so it repeats until no vertex with cut faces is pinched;
// it only ever restores faces, so it ends.
//
// A vertex whose faces form several fans in the input already (a mesh from
// another tool) keeps them: nothing the cut did can be undone there.
//
// Works on the border of the cut (cut_border.h), found again for each round.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/surface_mesh.h"

namespace vorlax {

struct PinchRepair {
  std::uint64_t vertices = 0;  // pinched vertices mended
  std::uint64_t faces = 0;     // cut faces restored around them
};

// `cut` holds one flag per face (nonzero: cut); clears the flags of the
// faces it restores.
PinchRepair restorePinchedVertices(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut);

}  // namespace vorlax
