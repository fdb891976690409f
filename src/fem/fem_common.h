// Per-tetrahedron and per-vertex quantities shared by the energy and the
// solver. Each vertex record holds (v.x, v.y, v.z, u); the four corners of a
// tetrahedron are kept as the columns of a 4x4 matrix so that every gradient
// row is one four-lane product.
#pragma once

#include <cmath>
#include <cstdint>

#include <Eigen/Core>

#include "dualgrid/dualgrid.h"
#include "octree/octree.h"
#include "octree/octree_base.h"

namespace vorlax {

namespace fem {

using CornerValues = Eigen::Matrix4f;             // column k: (v.x, v.y, v.z, u) of corner k
using WorldGradients = Eigen::Matrix<float, 3, 4>;  // column k: world gradient of basis k

// Smoothing constants of the non-smooth terms.
constexpr float kSmoothEps = 0.01f;  // smoothed total variation of v
constexpr float kNormalEps = 0.001f;  // normal data term
constexpr float kSixth = 1.f / 6.f;

// A tetrahedron whose type lies outside the shape table has no known
// derivatives; every pass skips it, so all passes see the same tetrahedra.
inline bool tetraHasShape(const Tetra& t) {
  return t.type >= 0 && static_cast<std::size_t>(t.type) < DualGrid::td.size();
}

// f_T = edge^3 * det: six times the tetrahedron's world volume. The power is
// taken in double precision.
inline float volumeFactor(const Tetra& t, float cell_size) {
  const double edge = static_cast<double>(cell_size) / static_cast<double>(t.inv_size);
  return static_cast<float>(edge * edge * edge * static_cast<double>(DualGrid::td[t.type].det));
}

inline WorldGradients worldGradients(const Tetra& t, float cell_size) {
  return tetraWorldInvSize(t, cell_size) * DualGrid::td[t.type].gradMatrix();
}

// The smoothed total variation sqrt(|J|^2 + kSmoothEps) needs a length unit
// for the Jacobian J of v: half the largest extent of the data's bounding box
// (1 for a scene of unit radius), or half the root cell's edge when the box
// has no extent. Measuring J in this unit keeps the energy's balance, and so
// the surface, the same whatever the unit of the input.
inline float smoothingLength(const DualGrid& grid) {
  const Octree& octree = *grid.octree;
  const float half_extent = 0.5f * (octree.bbox_max - octree.bbox_min).maxCoeff();
  if (std::isfinite(half_extent) && half_extent > 0.f) return half_extent;
  return std::ldexp(grid.cell_size, kMaxLevel - 1);
}

inline void gatherCorners(const DualGrid& grid, const Tetra& t, CornerValues& x) {
  for (int k = 0; k < 4; ++k) x.col(k) = grid.values[t.v[k]];
}

// Gradient of the linearly interpolated u.
inline Eigen::Vector3f gradientU(const WorldGradients& g, const CornerValues& x) {
  return g * x.row(3).transpose();
}

// Mean of the corners' v, summed in corner order.
inline Eigen::Vector3f meanV(const CornerValues& x) {
  return 0.25f * (((x.col(0) + x.col(1)) + x.col(2)) + x.col(3)).head<3>();
}

// Squared Frobenius norm of the Jacobian of the interpolated v.
inline float jacobianVSquaredNorm(const WorldGradients& g, const CornerValues& x) {
  const Eigen::Matrix3f j = x.topRows<3>() * g.transpose();
  return j.squaredNorm();
}

// Edge length h and cubed edge a of the nodes of every depth.
struct DepthTable {
  float h[kMaxLevel + 1];
  float a[kMaxLevel + 1];

  explicit DepthTable(float cell_size) {
    for (int d = 0; d <= kMaxLevel; ++d) {
      h[d] = std::ldexp(1.f, kMaxLevel - d) * cell_size;
      a[d] = h[d] * h[d] * h[d];
    }
  }
};

// A voxel record without data.
inline bool voxelHasData(const Voxel& voxel) { return halfToFloat(voxel.hist_sum) != -1.f; }

// Unit direction of an orientation cluster.
inline Eigen::Vector3f clusterDirection(const PackedOrientation& o) {
  return Eigen::Vector3f(FatOrientation::sin_theta[o.theta] * FatOrientation::cos_phi[o.phi],
                         FatOrientation::sin_theta[o.theta] * FatOrientation::sin_phi[o.phi],
                         FatOrientation::cos_theta[o.theta]);
}

}  // namespace fem

}  // namespace vorlax
