// The trimming's cut decided on regions: a cut too narrow to be a hole in the
// data is restored.
//
// The attribute limits judge vertex by vertex, and on real scans the
// density dips below its limit at scattered vertices of well-sampled
// surface; cutting there would open pinholes of a few faces. Lids over
// unscanned holes and sheets far from the data are wide instead. The cut is
// therefore opened morphologically. Distances are measured along the mesh's
// edges in units of the kept mesh: each vertex of a kept face at the cut's
// border takes the mean length of its kept edges as its unit (on sampled
// surface one edge is about one sample spacing), and a cut vertex the unit
// of the border vertex its distance comes from. So a lid made of a few
// large faces, as the solver makes over a hole where the octree is coarse,
// is as wide as it is in units of the data around it.
//
//   - The core of the cut is its vertices farther than `radius` units from
//     every kept face, with the corners of the cut faces whose centroid lies
//     that far.
//   - A cut face stays cut when one of its corners lies within `radius`
//     units of the core, counted across cut faces and islands (below) only;
//     the other cut faces are restored.
//
// Kept islands (kept pieces, faces joined through shared vertices, that
// reach no farther than `radius` from the cut: specks left in a lid, the
// scattered supported bits of a sheet made by outliers) stay kept, as
// --min-component-area leaves them, but are measured across as cut: they
// neither make a lid around them narrow nor anchor restorations.
//
// So a cut region that reaches no farther than `radius` from the kept
// surface (a pinhole, a crack, a notch in a lid's rim) is restored whole, and
// a wider one keeps its shape: it is a union of disks of about `radius` + 1
// units around its core, at least 2 * radius + 2 units across. Cut faces are
// only ever restored, never added.
//
// The opening judges a region by its depth, not by its mouth: a cut pocket
// (a small bubble of the closed surface, cut whole but for a narrow neck)
// is deep yet opens a pinhole where it meets the kept surface.
// restoreNarrowMouths restores such regions too, judging them by the
// length of their border.
//
// The distances are relaxed over the faces until they settle (a few passes:
// a pass carries them at least one edge on, and only distances up to
// `radius` travel on), with 12 bytes per vertex.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/surface_mesh.h"

namespace vorlax {

// `cut` holds one flag per face (1: cut, 0: kept). Both clear the flags of
// the faces they restore and return their number; radius 0 restores
// nothing.

// The opening above.
std::uint64_t restoreNarrowCuts(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut, float radius);

// Restores every cut region (cut faces joined through shared vertices)
// whose border with the kept faces outside islands is shorter than
// 4 * (radius + 1) units of its border vertices, twice the width of the
// narrowest hole restoreNarrowCuts leaves; regions without such a border (a
// closed piece cut whole, a lid around an island) stay cut. Restoring a
// whole region pinches no vertex where no vertex is pinched before, so this
// runs after restorePinchedVertices (pinched_vertices.h). Holds 12 bytes per
// vertex besides the cut's border (cut_border.h).
std::uint64_t restoreNarrowMouths(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut, float radius);

}  // namespace vorlax
