/*
 * Maps between positions, integer cell coordinates and stored nodes. The constructor fixes a cube,
 * the cell size per level and an integer offset; computeCoord and computeVoxelCenter both rely on
 * that offset and the finest cell size, so they must change together. findNodeIndex is separate
 * and depends only on the order of the key array.
 */
#include "octree.h"

#include <algorithm>
#include <cmath>
#include <limits>

Octree::Octree(const Eigen::Vector3f& bmin, const Eigen::Vector3f& bmax) : bbox_min(bmin), bbox_max(bmax) {
  const Eigen::Vector3f extent = bmax - bmin;
  // The cube is a tenth longer than the longest side and centred on the box: extents 10, 4 and 2
  // give an edge of 11, with a margin of 0.5 at each end of the longest axis.
  const float edge = 1.1f * extent.maxCoeff();
  Eigen::Vector3f origin;
  for (int i = 0; i < 3; ++i) origin[i] = (bmax[i] + bmin[i]) * 0.5f - edge * 0.5f;

  voxel_size[0] = edge;
  inv_voxel_size[0] = 1.f / edge;
  const double e = static_cast<double>(edge);
  for (int l = 1; l <= kMaxLevel; ++l) {
    const double cell = e * (1.0 / static_cast<double>(std::uint64_t(1) << l));
    voxel_size[l] = static_cast<float>(cell);
    inv_voxel_size[l] = static_cast<float>(1.0 / cell);
  }
  // Cells lie on multiples of the finest size counted from the world origin, and the offset shifts
  // their indices to start at 0. A cube starting at -2.5 cells has floor -3 and offset 3, so its
  // first cell gets index 0.
  for (int i = 0; i < 3; ++i)
    coord_offset[i] = -static_cast<std::int32_t>(std::floor(origin[i] * inv_voxel_size[kMaxLevel]));
}

// The index is found at the finest level and shifted down, so a point's coarse cell contains its
// finer ones: index 13 with shift 2 gives 3. Axes are treated separately, so one may be -1 while
// the others are valid.
Octree::Coord Octree::computeCoord(const Eigen::Vector3f& position, int level) const {
  Coord c;
  int shift;
  if (level > 20) {
    shift = 0;
    c.level = kMaxLevel;
  } else {
    shift = kMaxLevel - level;
    c.level = level;
  }
  std::int32_t* out[3] = {&c.x, &c.y, &c.z};
  for (int i = 0; i < 3; ++i) {
    const float f = std::floor(position[i] * inv_voxel_size[kMaxLevel]);
    // Outside +-2^30 finest cells the index (plus offset) cannot name a cell
    // of the cube; NaN fails the comparison as well. Such points map to an
    // invalid coordinate instead of overflowing the integer conversion.
    if (!(std::fabs(f) < 1073741824.f)) {
      *out[i] = -1;
      continue;
    }
    const std::int64_t idx = static_cast<std::int64_t>(f) + coord_offset[i];
    if (idx < 0 || idx > std::numeric_limits<std::int32_t>::max()) {
      *out[i] = -1;
      continue;
    }
    *out[i] = static_cast<std::int32_t>(idx) >> shift;
  }
  return c;
}

Eigen::Vector3f Octree::computeVoxelCenter(const Coord& c) const {
  const int s = kMaxLevel - c.level;
  const std::int32_t coord[3] = {c.x, c.y, c.z};
  Eigen::Vector3f center;
  for (int i = 0; i < 3; ++i) {
    // A cell at this level spans 2^s finest cells. With s 1, coordinate 3 and offset 4 it covers 2
    // to 4, and its centre is 6 - 4 + 1 = 3. The 64-bit shift avoids overflow.
    const double fine = static_cast<double>(std::int64_t(coord[i]) << s) - coord_offset[i] +
                        0.5 * static_cast<double>(std::int64_t(1) << s);
    center[i] = static_cast<float>(fine * static_cast<double>(voxel_size[kMaxLevel]));
  }
  return center;
}

// Needs keys in descending order, hence std::greater. In 9, 7, 4 a search for 5 stops at 4, which
// differs, and gives -1.
std::int64_t Octree::findNodeIndex(std::uint64_t key) const {
  const auto& keys = node_data.keys;
  auto it = std::lower_bound(keys.begin(), keys.end(), key, std::greater<std::uint64_t>());
  if (it == keys.end() || *it != key) return -1;
  return it - keys.begin();
}
