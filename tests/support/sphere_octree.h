// Test fixture: a complete octree whose voxel records encode the signed
// distance to a sphere and its outward normal, as the builder would gather
// them from a densely sampled sphere.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "octree/octree.h"
#include "octree/voxel.h"

using namespace vorlax;

namespace test_fixture {

struct SphereScene {
  Eigen::Vector3f centre{0.1f, -0.05f, 0.02f};
  float radius = 0.6f;
  float half_extent = 0.8f;  // bounding box of the samples: centre + box_offset +- this
  Eigen::Vector3f box_offset{0.f, 0.f, 0.f};
  int depth = 5;             // finest level
  int full_depth = -1;       // complete down to this level (-1: down to depth)
  float color[3] = {0.5f, 0.25f, 1.f};
};

// A small adaptive scene: complete to depth 3, refined near a sphere of
// radius 0.3 down to `depth`; for tests that split a tree or its file.
inline SphereScene smallAdaptiveSphere(int depth = 7) {
  SphereScene scene;
  scene.radius = 0.3f;
  scene.full_depth = 3;
  scene.depth = depth;
  return scene;
}

// The record of a node at `p` whose cell edge is `cell`: the signed distance
// split over the two histogram bins around it (in units of the node's scale,
// which is the cell edge), the outward normal as the one orientation cluster.
inline Voxel sphereVoxel(const SphereScene& s, const Eigen::Vector3f& p, float cell) {
  FatVoxel fv;
  const Eigen::Vector3f r = p - s.centre;
  const float* c = Voxel::distance_hist_bin_center;
  const float x = std::min(std::max((r.norm() - s.radius) / cell, c[0]), c[7]);
  int i = 0;
  while (i < 6 && x > c[i + 1]) ++i;
  const float t = (x - c[i]) / (c[i + 1] - c[i]);
  fv.distance_hist[i] = 1.f - t;
  fv.distance_hist[i + 1] = t;
  fv.orientations[0].dir = r.norm() > 0 ? Eigen::Vector3f(r.normalized()) : Eigen::Vector3f(0, 0, 1);
  fv.orientations[0].weight = 1.f;
  fv.r = s.color[0];
  fv.g = s.color[1];
  fv.b = s.color[2];
  fv.hist_sum = 1.f;
  return Voxel(fv);
}

// The octree of the scene: every node down to s.full_depth, and below it the
// children of every node whose centre lies within three of its cells of the
// sphere, down to s.depth. Nodes that are not refined are leaves. (A node
// refined there is within 2.8 of its parent's cells of the surface, so leaf
// depths of neighbouring cells differ by at most one: the tree is balanced.)
// One voxel record per node index (as after finalizeHistograms), scale = cell
// edge, Manhattan distance 0.
inline std::shared_ptr<Octree> makeSphereOctree(const SphereScene& s = SphereScene()) {
  const Eigen::Vector3f h = Eigen::Vector3f::Constant(s.half_extent);
  auto octree = std::make_shared<Octree>(Eigen::Vector3f(s.centre + s.box_offset - h),
                                         Eigen::Vector3f(s.centre + s.box_offset + h));
  auto& nd = octree->node_data;
  const int full_depth = s.full_depth < 0 ? s.depth : s.full_depth;
  auto distance = [&](std::uint64_t key) {
    return (octree->computeVoxelCenter(Octree::computeCoord(key)) - s.centre).norm() - s.radius;
  };
  std::vector<std::uint64_t> level_keys = {1};
  for (int level = 0; level <= s.depth; ++level) {
    std::vector<std::uint64_t> next;
    for (std::uint64_t key : level_keys) {
      nd.keys.push_back(key);
      if (level < s.depth &&
          (level < full_depth || std::fabs(distance(key)) < 3.f * octree->voxel_size[level]))
        for (unsigned c = 0; c < 8; ++c) next.push_back(childKey(key, c));
    }
    level_keys.swap(next);
  }
  std::sort(nd.keys.begin(), nd.keys.end(), std::greater<std::uint64_t>());
  const std::size_t count = nd.keys.size();
  nd.scale.resize(count);
  nd.is_leaf.resize(count);
  nd.manhattan_distance.assign(count, 0.f);
  nd.histograms.resize(count);
  nd.histogram_idx.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const Octree::Coord c = Octree::computeCoord(nd.keys[k]);
    const float cell = octree->voxel_size[c.level];
    nd.scale[k] = cell;
    // Nodes are refined into all eight children or none.
    nd.is_leaf[k] = octree->findNodeIndex(childKey(nd.keys[k], 7)) < 0;
    nd.histograms[k] = sphereVoxel(s, octree->computeVoxelCenter(c), cell);
    nd.histogram_idx[k] = static_cast<std::int32_t>(k);
  }
  return octree;
}

}  // namespace test_fixture
