/*
 * Gathers neighbour sums and normals from all faces first, serially because faces share vertices,
 * and only then moves the vertices in parallel, each from its own sums, so no vertex sees a
 * neighbour already moved.
 */
#include "triangulate/chord_offset.h"

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "triangulate/triangulate.h"

namespace triangulate_internal {

void offsetForChords(Mesh& mesh) {
  const std::size_t n = mesh.positions.size();
  const std::vector<std::int32_t>& f = mesh.face_indices;
  // Per vertex: the sum of its faces' other corners (each neighbour counts
  // once per face it shares, twice on a closed surface) and of its faces'
  // area-weighted normals.
  std::vector<Eigen::Vector3d> neighbours(n, Eigen::Vector3d::Zero()), normal(n, Eigen::Vector3d::Zero());
  std::vector<std::uint32_t> count(n, 0);
  for (std::size_t t = 0; t + 2 < f.size(); t += 3) {
    const Eigen::Vector3d p[3] = {mesh.positions[std::size_t(f[t])].cast<double>(),
                                  mesh.positions[std::size_t(f[t + 1])].cast<double>(),
                                  mesh.positions[std::size_t(f[t + 2])].cast<double>()};
    // Left unnormalised: its length is twice the triangle's area, which gives the area weighting,
    // and a triangle of zero area adds nothing.
    const Eigen::Vector3d face_normal = (p[1] - p[0]).cross(p[2] - p[0]);
    for (int i = 0; i < 3; ++i) {
      const std::size_t v = std::size_t(f[t + std::size_t(i)]);
      normal[v] += face_normal;
      neighbours[v] += p[(i + 1) % 3] + p[(i + 2) % 3];
      count[v] += 2;
    }
  }
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < std::int64_t(n); ++i) {
    const std::size_t v = std::size_t(i);
    const double len = normal[v].norm();
    // Vertices without faces or with cancelling normals stay put; the negated test also catches a
    // NaN length.
    if (count[v] == 0 || !(len > 0.0)) continue;
    const Eigen::Vector3d nv = normal[v] / len;
    const Eigen::Vector3d x = mesh.positions[v].cast<double>();
    const Eigen::Vector3d umbrella = neighbours[v] / double(count[v]) - x;
    // With neighbours averaging 0.1 below x along nv, the dot product is -0.1 and x rises by
    // 0.022.
    const Eigen::Vector3d moved = x - kChordOffset * umbrella.dot(nv) * nv;
    if (moved.allFinite()) mesh.positions[v] = moved.cast<float>();
  }
}

}  // namespace triangulate_internal
