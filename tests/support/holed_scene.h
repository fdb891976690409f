// Checks of a trimmed mesh against the holed sphere it was made from
// (vorlax_sample --hole): nothing over the hole, everything near the data
// kept, faces and their orientation carried over from the untrimmed mesh.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../tools/sample_scenes.h"
#include "mesh/surface_mesh.h"

using namespace vorlax;

namespace test_support {

using FaceKey = std::array<std::tuple<float, float, float>, 3>;

// The face's corner positions, rotated so that the smallest comes first:
// equal for the same face in two meshes with the same corner order.
inline FaceKey faceKey(const SurfaceMesh& mesh, std::size_t first) {
  FaceKey key;
  for (int k = 0; k < 3; ++k) {
    const Eigen::Vector3f& p = mesh.positions[mesh.face_indices[first + k]];
    key[k] = {p.x(), p.y(), p.z()};
  }
  std::rotate(key.begin(), std::min_element(key.begin(), key.end()), key.end());
  return key;
}

inline Eigen::Vector3d faceCentroid(const SurfaceMesh& mesh, std::size_t first) {
  Eigen::Vector3d c = Eigen::Vector3d::Zero();
  for (int k = 0; k < 3; ++k) c += mesh.positions[mesh.face_indices[first + k]].cast<double>();
  return c / 3;
}

// Directed edges used by two faces in the same direction: faces that
// disagree about the orientation.
inline std::size_t orientationConflicts(const SurfaceMesh& mesh) {
  std::map<std::pair<int, int>, int> directed;
  for (std::size_t f = 0; f < mesh.faceCount(); ++f)
    for (int k = 0; k < 3; ++k) ++directed[{mesh.face_indices[3 * f + k], mesh.face_indices[3 * f + (k + 1) % 3]}];
  std::size_t conflicts = 0;
  for (const auto& kv : directed) conflicts += kv.second - 1;
  return conflicts;
}

// `margin_degrees` widens the uncertain band around the hole's rim;
// `near_surface` is how far from the unit sphere a face still counts as
// lying on the data.
inline void expectTrimmedHole(const SurfaceMesh& untrimmed, const SurfaceMesh& trimmed, double hole_degrees,
                              double margin_degrees, double near_surface) {
  ASSERT_EQ(untrimmed.face_sizes, std::vector<std::uint8_t>(untrimmed.faceCount(), 3));
  ASSERT_EQ(trimmed.face_sizes, std::vector<std::uint8_t>(trimmed.faceCount(), 3));
  std::set<FaceKey> kept;
  std::size_t over_hole = 0;
  for (std::size_t f = 0; f < trimmed.faceCount(); ++f) {
    kept.insert(faceKey(trimmed, 3 * f));
    const Eigen::Vector3d c = faceCentroid(trimmed, 3 * f);
    if (sample_scenes::angleFromHoleAxis(c.x(), c.y(), c.z()) < hole_degrees - margin_degrees) ++over_hole;
  }
  EXPECT_EQ(over_hole, 0u) << "faces left over the hole";

  std::set<FaceKey> original;
  std::size_t near_data = 0, near_data_lost = 0;
  for (std::size_t f = 0; f < untrimmed.faceCount(); ++f) {
    const FaceKey key = faceKey(untrimmed, 3 * f);
    original.insert(key);
    const Eigen::Vector3d c = faceCentroid(untrimmed, 3 * f);
    if (sample_scenes::angleFromHoleAxis(c.x(), c.y(), c.z()) > hole_degrees + margin_degrees &&
        std::fabs(c.norm() - 1) < near_surface) {
      ++near_data;
      if (!kept.count(key)) ++near_data_lost;
    }
  }
  EXPECT_GT(near_data, untrimmed.faceCount() / 2);
  EXPECT_EQ(near_data_lost, 0u) << "faces near the data were cut away";

  // Every kept face is an untrimmed face with the same corner order.
  std::size_t foreign = 0;
  for (const FaceKey& key : kept) foreign += original.count(key) ? 0 : 1;
  EXPECT_EQ(foreign, 0u);
  EXPECT_LE(orientationConflicts(trimmed), orientationConflicts(untrimmed));
  EXPECT_LT(trimmed.faceCount(), untrimmed.faceCount());

  // No vertex is left unused.
  std::vector<bool> used(trimmed.vertexCount(), false);
  for (std::int32_t v : trimmed.face_indices) used[v] = true;
  EXPECT_EQ(std::count(used.begin(), used.end(), false), 0);
}

}  // namespace test_support
