// Exact distance from points to a triangle mesh (test_support::Mesh): the
// triangles lie in the cells of a uniform grid that their bounding boxes
// overlap; a query looks at rings of cells around its point until no
// closer triangle can lie further out.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "support/mesh_check.h"

namespace test_support {

// Distance from p to the triangle (a, b, c) (closest point by regions).
inline double pointTriangleDistance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                    const Eigen::Vector3d& c) {
  const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
  const double d1 = ab.dot(ap), d2 = ac.dot(ap);
  if (d1 <= 0 && d2 <= 0) return ap.norm();
  const Eigen::Vector3d bp = p - b;
  const double d3 = ab.dot(bp), d4 = ac.dot(bp);
  if (d3 >= 0 && d4 <= d3) return bp.norm();
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return (p - (a + d1 / (d1 - d3) * ab)).norm();
  const Eigen::Vector3d cp = p - c;
  const double d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0 && d5 <= d6) return cp.norm();
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return (p - (a + d2 / (d2 - d6) * ac)).norm();
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) return (p - (b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b))).norm();
  const double denom = va + vb + vc;
  return (p - (a + vb / denom * ab + vc / denom * ac)).norm();
}

class MeshDistance {
 public:
  // `cell`: the grid's cell size, a few edge lengths of the mesh.
  MeshDistance(const Mesh& mesh, double cell) : cell_(cell) {
    for (const auto& f : mesh.faces) {
      if (f.size() != 3) continue;
      std::array<Eigen::Vector3d, 3> t;
      for (int k = 0; k < 3; ++k) t[k] = mesh.vertices[std::size_t(f[k])].cast<double>();
      const std::uint32_t index = static_cast<std::uint32_t>(triangles_.size());
      triangles_.push_back(t);
      Eigen::Vector3d lo = t[0].cwiseMin(t[1]).cwiseMin(t[2]), hi = t[0].cwiseMax(t[1]).cwiseMax(t[2]);
      const Eigen::Vector3i a = cellOf(lo), b = cellOf(hi);
      for (int x = a.x(); x <= b.x(); ++x)
        for (int y = a.y(); y <= b.y(); ++y)
          for (int z = a.z(); z <= b.z(); ++z) cells_[key({x, y, z})].push_back(index);
    }
  }

  // Distance from p to the mesh, or `limit` when nothing lies closer.
  double operator()(const Eigen::Vector3d& p, double limit) const {
    const Eigen::Vector3i c = cellOf(p);
    double best = limit;
    // Cells of ring r (Chebyshev distance r from p's cell) hold every
    // triangle within r cells of p.
    for (int r = 0; r <= int(std::ceil(limit / cell_)) + 1; ++r) {
      if (best <= (r - 1) * cell_) break;
      for (int x = -r; x <= r; ++x)
        for (int y = -r; y <= r; ++y)
          for (int z = -r; z <= r; ++z) {
            if (std::max({std::abs(x), std::abs(y), std::abs(z)}) != r) continue;
            const auto it = cells_.find(key(c + Eigen::Vector3i(x, y, z)));
            if (it == cells_.end()) continue;
            for (std::uint32_t t : it->second)
              best = std::min(best, pointTriangleDistance(p, triangles_[t][0], triangles_[t][1], triangles_[t][2]));
          }
    }
    return best;
  }

 private:
  Eigen::Vector3i cellOf(const Eigen::Vector3d& p) const {
    return (p / cell_).array().floor().cast<int>().matrix();
  }
  static std::uint64_t key(const Eigen::Vector3i& c) {
    return (std::uint64_t(std::uint32_t(c.x() + (1 << 20))) << 42) | (std::uint64_t(std::uint32_t(c.y() + (1 << 20))) << 21) |
           std::uint64_t(std::uint32_t(c.z() + (1 << 20)));
  }

  double cell_;
  std::vector<std::array<Eigen::Vector3d, 3>> triangles_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
};

}  // namespace test_support
