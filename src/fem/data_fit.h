// Placing the surface on the samples once the finest level is solved.
//
// The solve couples the gradient of u to the normal field v, and on curved
// parts |v| changes along the normal, so u bends across the band of
// vertices that carry distance data and its zero lies off the samples' (in
// on convex parts, by more the wider the support). `fitToData` undoes that:
// every vertex of a complex that the surface cuts takes as u the samples'
// own distance, read from its histogram, averaged over `rings` rings of
// neighbours against noise.
//
// The reading: the histograms are linearly binned, so the mean of the bins
// in a window is the exact weighted mean of the sample distances inside it;
// the window (1.5 bin spacings either side) is moved to its own mean a few
// times, starting at u. A vertex whose window holds less than half of its
// histogram's weight, or whose reading lies more than half a node edge from
// u, keeps u (up to two edges are taken where the reading stands out of its
// noise, see below, and keeps the sign of u). Only vertices of cut complexes are read, so no new piece of
// surface can appear away from the solved one (the histograms of leaves
// among outliers would otherwise make bubbles), and a vertex whose samples
// come from two sides of the surface (orientation clusters more than 80
// degrees apart: a gap or a part thinner than the support) keeps the sign
// of u: its histogram mixes two sheets' distances and would open or join
// them.
//
// The averaging: a vertex k takes the weighted mean, over the corners j of
// the complexes around it, of d_j + (n_j + n_k) / 2 . (x_k - x_j), where d
// is the reading, n the unit normal of v and x the vertex position. For a
// smooth distance field this is exact to second order whatever the corners'
// arrangement, so the averaging lowers the noise without bending the
// surface. Corners whose normals are more than about 45 degrees apart are
// not averaged (the two sides of a thin part, creases).
//
// The readings only mean the surface's place when the histograms hold
// distances along bisectors (Octree::bisector_distances): a sample's
// tangent plane lies off a curved surface towards the convex side, and the
// fit would carry that offset to the mesh.
#pragma once

#include <cstdint>

namespace vorlax {

class DualGrid;

namespace fem {
struct ProcessShare;
}

namespace fem {

struct DataFitStats {
  std::uint64_t cut = 0;     // vertices of cut complexes with distance data
  std::uint64_t fitted = 0;  // of which took the samples' distance
  std::uint64_t kept_own = 0;  // of those, kept their own reading against the averaging
  double shift_sum = 0.0;    // sum of the changes of u at the fitted vertices, in node edges (signed)

  double meanShift() const { return fitted ? shift_sum / double(fitted) : 0.0; }
};

// Fits u of `grid` (the finest level, solved) to the histograms as above.
// With a share of several processes (fem/seams.h) the call is collective:
// the vertices at the seams add up the sums of the complexes around them
// over the processes, so that every process's own vertices take the values
// one process would give them (up to the order of the sums); the counts
// are of its own vertices.
DataFitStats fitToData(DualGrid& grid, int rings, const ProcessShare* share = nullptr);

// Before a level is solved: where a node's samples place the surface within
// its support while u puts the surface farther away than the support
// reaches, u takes the samples' distance. That is where the coarser levels
// could not resolve the data (an object small against the cells of the
// start level, far from the rest of the scene: u there is the smooth field
// of empty space, without a sign change), and the level's sweeps grow the
// surface from these values. A node needs the weight of kMinSeedSamples
// samples on one side of the surface, so stray samples make no bubbles;
// near the solved surface |u| stays within the support and nothing changes.
// A seed reads the node alone, so a share's grid (DualGrid::owned) seeds its
// own vertices and its ghosts as their owners do. Returns the number of own
// vertices set.
constexpr float kMinSeedSamples = 16.f;
std::uint64_t seedFromData(DualGrid& grid);

}  // namespace fem

}  // namespace vorlax
