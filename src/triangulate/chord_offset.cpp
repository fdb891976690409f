/*
 * Shifts mesh vertices along their normals to offset the inward bias of flat triangles. A first
 * pass over the faces sums normals and neighbours per vertex, and a second moves the vertices from
 * those finished sums, so the result does not depend on vertex order.
 */
#include "triangulate/chord_offset.h"

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "triangulate/triangulate.h"

namespace vorlax {

namespace triangulate_internal {

void addChordTerms(const Mesh& mesh, std::int32_t a, std::int32_t b, std::int32_t c,
                   std::vector<ChordTerms>& terms) {
  const std::int32_t f[3] = {a, b, c};
  const Eigen::Vector3d p[3] = {mesh.positions[std::size_t(a)].cast<double>(),
                                mesh.positions[std::size_t(b)].cast<double>(),
                                mesh.positions[std::size_t(c)].cast<double>()};
  // Its length is twice the triangle's area, so the plain sum weights larger faces more.
  const Eigen::Vector3d face_normal = (p[1] - p[0]).cross(p[2] - p[0]);
  for (int i = 0; i < 3; ++i) {
    ChordTerms& t = terms[std::size_t(f[i])];
    t.normal += face_normal;
    t.neighbours += p[(i + 1) % 3] + p[(i + 2) % 3];
    t.count += 2;
  }
}

void moveForChords(Mesh& mesh, const std::vector<ChordTerms>& terms) {
  const std::size_t n = mesh.positions.size();
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < std::int64_t(n); ++i) {
    const std::size_t v = std::size_t(i);
    const ChordTerms& t = terms[v];
    const double len = t.normal.norm();
    // Skips vertices without faces and those whose normals cancel out or are NaN, which have no
    // direction to move in.
    if (t.count == 0 || !(len > 0.0)) continue;
    const Eigen::Vector3d nv = t.normal / len;
    const Eigen::Vector3d x = mesh.positions[v].cast<double>();
    const Eigen::Vector3d umbrella = t.neighbours / double(t.count) - x;
    // With nv = (0, 0, 1) and umbrella (0, 0, -0.1), the dot product is -0.1 and the vertex rises
    // by 0.022.
    const Eigen::Vector3d moved = x - kChordOffset * umbrella.dot(nv) * nv;
    if (moved.allFinite()) mesh.positions[v] = moved.cast<float>();
  }
}

void offsetForChords(Mesh& mesh) {
  const std::vector<std::int32_t>& f = mesh.face_indices;
  std::vector<ChordTerms> terms(mesh.positions.size());
  for (std::size_t t = 0; t + 2 < f.size(); t += 3) addChordTerms(mesh, f[t], f[t + 1], f[t + 2], terms);
  moveForChords(mesh, terms);
}

}  // namespace triangulate_internal

}  // namespace vorlax
