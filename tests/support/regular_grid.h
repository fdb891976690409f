// Test fixture: the dual grid of a complete octree at one level, assembled
// directly (every node of that depth is a vertex, one complex of five
// tetrahedra per interior corner point), so that the energy, the solver and
// the partitioning can be tested on a known mesh.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dualgrid/dualgrid.h"
#include "octree/octree.h"

using namespace vorlax;

namespace test_fixture {

// The (v, u) a node's voxel record suggests: mean histogram distance times
// the node's scale, and the normalised weighted sum of its cluster directions.
inline Eigen::Vector4f initialValue(const Octree& octree, std::size_t k) {
  const Voxel& voxel = octree.node_data.histograms[k];
  if (halfToFloat(voxel.hist_sum) == -1.f) return Eigen::Vector4f::Zero();
  float w_sum = 0.f, u = 0.f;
  for (int i = 0; i < 8; ++i) {
    const float w = halfToFloat(voxel.distance_hist[i]);
    w_sum += w;
    u += w * (Voxel::distance_hist_bin_center[i] * octree.node_data.scale[k]);
  }
  u = w_sum > 0.001f ? u / w_sum : 0.f;
  Eigen::Vector3f n = Eigen::Vector3f::Zero();
  for (const PackedOrientation& o : voxel.orientations) {
    const float w = halfToFloat(o.weight);
    n += w * Eigen::Vector3f(FatOrientation::sin_theta[o.theta] * FatOrientation::cos_phi[o.phi],
                             FatOrientation::sin_theta[o.theta] * FatOrientation::sin_phi[o.phi],
                             FatOrientation::cos_theta[o.theta]);
  }
  if (n.squaredNorm() > 0.001f) n.normalize();
  else n.setZero();
  return Eigen::Vector4f(n.x(), n.y(), n.z(), u);
}

// The grid of `level` of a complete octree (every node down to at least
// `level` present). Values start from the voxel records.
inline std::unique_ptr<DualGrid> makeRegularGrid(std::shared_ptr<Octree> octree, int level) {
  auto grid = std::make_unique<DualGrid>();
  const auto& keys = octree->node_data.keys;
  const std::size_t count = keys.size();
  grid->octree = octree;
  octree->packVoxelRecords();  // as createDualGrid does
  grid->cell_size = octree->voxel_size[kMaxLevel];
  for (int i = 0; i < 3; ++i) grid->offset[i] = octree->coord_offset[i];
  grid->active.assign((count + 31) / 32, 0u);
  grid->values.assign(count, Eigen::Vector4f::Zero());
  std::size_t first = count, end = 0;
  std::int32_t active = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (keyLevel(keys[k]) != level) continue;
    grid->active[k >> 5] |= 1u << (k & 31);
    grid->values[k] = initialValue(*octree, k);
    ++active;
    first = std::min(first, k);
    end = k + 1;
  }
  grid->active_voxels_count = active;
  grid->indexActiveNodes();
  if (active > 0) grid->level_ranges.emplace_back(first, end);

  const std::int32_t n = 1 << level;
  std::vector<Tetra> tetras;
  for (std::int32_t z = 1; z < n; ++z)
    for (std::int32_t y = 1; y < n; ++y)
      for (std::int32_t x = 1; x < n; ++x) {
        Complex complex;
        std::uint64_t slot_keys[8];
        for (int s = 0; s < 8; ++s) {
          const Octree::Coord c{x - 1 + ((s >> 2) & 1), y - 1 + ((s >> 1) & 1), z - 1 + (s & 1), level};
          slot_keys[s] = Octree::computeKey(c);
          const std::int64_t index = octree->findNodeIndex(slot_keys[s]);
          if (index < 0) throw std::runtime_error("makeRegularGrid: octree is not complete");
          complex.vertex[s] = static_cast<std::int32_t>(index);
        }
        tetras.clear();
        DualGrid::createTetrasForComplex(tetras, complex.vertex, slot_keys, octree->node_data.scale,
                                         grid->cell_size);
        complex.packTetras(tetras);
        grid->complexes.push_back(complex);
      }
  return grid;
}

}  // namespace test_fixture
