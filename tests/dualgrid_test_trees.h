// Small balanced, complete octrees built by hand for the dual grid tests.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "dualgrid/dualgrid.h"

using namespace vorlax;

namespace dualgrid_test {

// Depth a cell must at least reach, from its lower corner in [0, 1)^3.
using DepthRule = std::function<int(double x, double y, double z)>;

// Builds the complete octree whose leaves follow `rule`, over the box
// (0,0,0)-(1,1,1). Every node gets one Voxel record with hist_sum -1 (no
// data) and scale = its cell edge.
inline std::shared_ptr<Octree> makeTree(const DepthRule& rule) {
  auto tree = std::make_shared<Octree>(Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 1, 1));
  std::vector<std::pair<std::uint64_t, bool>> nodes;
  std::function<void(std::uint64_t)> visit = [&](std::uint64_t key) {
    const Octree::Coord c = Octree::computeCoord(key);
    const double h = 1.0 / double(std::int64_t(1) << c.level);
    const bool split = c.level < kMaxLevel && c.level < rule(c.x * h, c.y * h, c.z * h);
    nodes.emplace_back(key, !split);
    if (split)
      for (unsigned i = 0; i < 8; ++i) visit(childKey(key, i));
  };
  visit(1);
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto& nd = tree->node_data;
  for (const auto& [key, leaf] : nodes) {
    nd.keys.push_back(key);
    nd.is_leaf.push_back(leaf);
    nd.scale.push_back(tree->voxel_size[keyLevel(key)]);
    Voxel v;
    v.hist_sum = floatToHalfNearest(-1.f);
    nd.histograms.push_back(v);
    nd.manhattan_distance.push_back(0.f);
  }
  return tree;
}

inline std::shared_ptr<Octree> uniformTree(int depth) {
  return makeTree([depth](double, double, double) { return depth; });
}

// Depth 3 everywhere, depth 4 in [0.25, 0.75)^3 and depth 5 in
// [0.375, 0.625)^3: balanced, with the refined block away from the border.
inline std::shared_ptr<Octree> nestedTree() {
  return makeTree([](double x, double y, double z) {
    auto inside = [&](double lo, double hi) { return x >= lo && x < hi && y >= lo && y < hi && z >= lo && z < hi; };
    if (inside(0.375, 0.625)) return 5;
    if (inside(0.25, 0.75)) return 4;
    return 3;
  });
}

// Depth 3 everywhere, depth 4 in the corner block [0, 0.25)^3: refined
// cells touch the border of the cube.
inline std::shared_ptr<Octree> cornerTree() {
  return makeTree([](double x, double y, double z) { return (x < 0.25 && y < 0.25 && z < 0.25) ? 4 : 3; });
}

// World-space volume of all tetrahedra of a grid (vertices at node centres).
inline double totalTetraVolume(const DualGrid& grid) {
  const auto& keys = grid.octree->node_data.keys;
  double volume = 0;
  for (const Complex& c : grid.complexes) {
    Tetra t;
    for (int i = 0; grid.unpackTetra(c, i, t); ++i) {
      Eigen::Vector3d p[4];
      for (int k = 0; k < 4; ++k) p[k] = grid.computeFloatPosition(keys[std::size_t(t.v[k])]).cast<double>();
      Eigen::Matrix3d m;
      m << p[1] - p[0], p[2] - p[0], p[3] - p[0];
      volume += std::abs(m.determinant()) / 6.0;
    }
  }
  return volume;
}

}  // namespace dualgrid_test
