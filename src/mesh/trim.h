// Trimming: cuts away the parts of a closed vorlax_surface mesh that no
// sample supports.
//
// The mesh is closed by construction, so it spans unscanned holes with lids
// and may form sheets far from the data. Both show in the per-vertex
// attributes: manhattan_distance (cells from the vertex's nodes to densely
// sampled nodes) grows away from the data, density (the sample weight of the
// vertex's nodes) drops to zero there.
//
// A vertex is unsupported when it is both far from the data (manhattan_distance
// above the limit) and sparse (density below the limit): either attribute
// alone misjudges some surface. The distance is large on some densely
// sampled surface (its dense-node test uses the builder's threshold), and
// the density is zero on sparsely sampled coarse surface whose nodes carry
// no samples of their own, while outliers lend density to lids.
//
// trimMesh cuts the faces with an unsupported corner, then decides on
// regions: it restores the cut regions that reach no farther than
// min_hole_radius edge lengths of the kept mesh around them from the kept
// surface (cut_regions.h: scattered unsupported vertices on sampled surface
// would open pinholes), the cut faces that would leave a vertex between two
// borders (pinched_vertices.h), so that the result stays manifold, and the
// cut regions that meet the kept surface through a mouth too narrow for a
// hole. Then it optionally drops connected pieces (faces joined through
// shared vertices) whose area is below a fraction of the total kept area,
// removes the vertices no kept face uses and renumbers the faces. Kept faces
// keep their corner order, so the orientation of the input carries over
// unchanged. The work arrays take at most 14 bytes per vertex (the pieces'
// stage) and the cut one byte per face, less than half of what the mesh
// itself holds per vertex, besides 16 bytes per face corner and 20 per
// vertex on the cut's border while those vertices are mended.
#pragma once

#include <cstdint>

#include "mesh/surface_mesh.h"

namespace vorlax {

struct TrimLimits {
  // Defaults measured on holed and noisy generated scenes (docs/trimming.md).
  static constexpr float kDefaultMaxManhattanDistance = 5.f;
  static constexpr float kDefaultMinDensity = 0.5f;
  static constexpr double kDefaultMinComponentArea = 0.0;
  static constexpr float kDefaultMinHoleRadius = 2.f;
  static constexpr float kMaxMinHoleRadius = 100.f;
  // With a hole radius, border loops of at most this many edges are closed
  // (short_loops.h): a pinhole's rim, a speck's outline.
  static constexpr int kMaxShortLoopEdges = 6;

  float max_manhattan_distance = kDefaultMaxManhattanDistance;  // a corner at or below this (cells) is kept
  float min_density = kDefaultMinDensity;                       // so is a corner at or above this density
  double min_component_area = kDefaultMinComponentArea;         // fraction of the kept area; 0 keeps every piece
  float min_hole_radius = kDefaultMinHoleRadius;  // cuts reaching no farther (kept edge lengths) are restored; 0: none
};

struct TrimReport {
  std::uint64_t faces_before = 0, faces_removed = 0;
  std::uint64_t faces_removed_by_limits = 0;  // of faces_removed, by the attribute limits (after the restorations)
  std::uint64_t faces_restored_narrow = 0;    // cut by the limits, restored as too narrow to be a hole
  std::uint64_t faces_restored_pinched = 0;   // cut by the limits, restored around pinched vertices
  std::uint64_t pinched_vertices = 0;         // vertices mended so
  std::uint64_t faces_restored_loops = 0;     // cut by the limits, restored across short border loops
  std::uint64_t short_loops = 0;              // such loops closed
  std::uint64_t vertices_before = 0, vertices_removed = 0;
  std::uint64_t components_before = 0;   // pieces left after the attribute limits
  std::uint64_t components_removed = 0;  // of those, dropped as too small
  double area_before = 0, area_after = 0;     // area left by the attribute limits, and kept
};

// Trims `mesh` in place. A NaN attribute satisfies no limit.
TrimReport trimMesh(SurfaceMesh& mesh, const TrimLimits& limits);

namespace trim_internal {

// Area of a face with `size` corners starting at `corners`, as a fan
// around its first corner.
double faceArea(const SurfaceMesh& mesh, const std::int32_t* corners, int size);

}  // namespace trim_internal

}  // namespace vorlax
