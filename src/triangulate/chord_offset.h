// The flat triangles of a mesh whose vertices lie on a curved surface run
// through its concave side: on a sphere of curvature k, a triangle of edge
// e lies about k e^2 / 8 inside on average, a systematic offset of the
// same order as the other errors of a clean scan's mesh.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace vorlax {

namespace triangulate_internal {

struct Mesh;

// Moves every vertex along its normal (the area-weighted mean of its faces')
// by kChordOffset times the normal part of its umbrella vector (the mean
// of its neighbours less itself), away from the side the neighbours bend
// to, so that the triangles straddle the surface. The umbrella vector
// measures k e^2 / 2 on a regular mesh, so the offset follows the local
// curvature and size of the triangles, on convex and concave parts alike,
// and vanishes on planes.
void offsetForChords(Mesh& mesh);

// The sums offsetForChords takes per vertex from the faces around it: their
// other corners (each neighbour counts once per face it shares, twice on a
// closed surface) and their area-weighted normals. A mesh split over
// processes adds up each vertex's sums from the faces of every process.
struct ChordTerms {
  Eigen::Vector3d neighbours = Eigen::Vector3d::Zero();
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  std::uint32_t count = 0;
};

// Adds the terms of the face (a, b, c) of `mesh` to its corners' entries.
void addChordTerms(const Mesh& mesh, std::int32_t a, std::int32_t b, std::int32_t c, std::vector<ChordTerms>& terms);

// Moves each vertex with terms as offsetForChords does (one entry per
// vertex; a vertex without faces stays).
void moveForChords(Mesh& mesh, const std::vector<ChordTerms>& terms);

// A quarter makes the mean offset of regular triangles zero; the meshes of
// the dual grid want a little less (measured on clean 200,000-sample
// spheres and tori, mean signed error over mean distance: 0.05 and 0.15 at
// 0.22, 0.05 and 0.24 at 0.2).
constexpr double kChordOffset = 0.22;

}  // namespace triangulate_internal

}  // namespace vorlax
