#include "octree/octree.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

namespace vorlax {

namespace {

// Lower corner of the cube around a box: the box's bounding cube enlarged by
// 10 % (edge `edge`) and centred on the box.
Eigen::Vector3f cubeOrigin(const Eigen::Vector3f& bmin, const Eigen::Vector3f& bmax, float edge) {
  Eigen::Vector3f origin;
  for (int i = 0; i < 3; ++i) origin[i] = (bmax[i] + bmin[i]) * 0.5f - edge * 0.5f;
  return origin;
}

float cubeEdge(const Eigen::Vector3f& bmin, const Eigen::Vector3f& bmax) {
  return 1.1f * (bmax - bmin).maxCoeff();
}

// Finest-level cell edge, and its inverse as stored in inv_voxel_size.
double finestCell(float edge) { return static_cast<double>(edge) * (1.0 / double(std::uint64_t(1) << kMaxLevel)); }
float invFinestCell(float edge) { return static_cast<float>(1.0 / finestCell(edge)); }

// Whether the grid offset of a cube corner (in finest cells) fits 32 bits.
bool offsetFits(double finest_index) {
  return std::fabs(finest_index) < double(std::numeric_limits<std::int32_t>::max());
}

// Index, in finest cells counted from the world origin, of the finest cell
// containing `x`. Computed in double: a float product loses whole cells as
// soon as the index exceeds 2^24.
double finestIndex(float x, float inv_finest) { return std::floor(double(x) * double(inv_finest)); }

}  // namespace

std::string Octree::boxProblem(const Eigen::Vector3f& bmin, const Eigen::Vector3f& bmax) {
  std::ostringstream out;
  out.precision(9);
  auto box = [&]() {
    out << "(" << bmin.x() << ", " << bmin.y() << ", " << bmin.z() << ") to (" << bmax.x() << ", " << bmax.y() << ", "
        << bmax.z() << ")";
  };
  if (!bmin.allFinite() || !bmax.allFinite() || !(bmax.array() >= bmin.array()).all()) {
    out << "invalid bounding box ";
    box();
    return out.str();
  }
  const float edge = cubeEdge(bmin, bmax);
  if (!(edge > 0.f)) {
    out << "all samples lie at one position (" << bmin.x() << ", " << bmin.y() << ", " << bmin.z()
        << "): a bounding box of zero extent has no octree; give samples that span a surface, or a bounding box "
           "around them with --bounding-box";
    return out.str();
  }
  // The cube's lower corner, in finest cells from the world origin, is the
  // (negated) 32-bit grid offset stored with the octree: it limits how far
  // from the origin, in units of its own edge (2^31 / 2^21 = 1024), a cube
  // can lie.
  const Eigen::Vector3f origin = cubeOrigin(bmin, bmax, edge);
  const float inv_finest = invFinestCell(edge);
  bool representable = std::isfinite(edge) && std::isfinite(inv_finest);
  for (int i = 0; i < 3 && representable; ++i) representable = offsetFits(finestIndex(origin[i], inv_finest));
  if (representable) return std::string();

  const float extent = (bmax - bmin).maxCoeff();
  if (!std::isfinite(edge)) {
    out << "the samples span too large a range for 32-bit floats: bounding box ";
    box();
    out << "; remove the far outliers or give a bounding box around the scene with --bounding-box";
    return out.str();
  }
  // A shift that brings the box's centre to the origin, rounded to a power
  // of ten not larger than the extent, so that what is left over stays small
  // against the cube.
  const double step = std::pow(10.0, std::floor(std::log10(double(extent))));
  const int decimals = step < 1.0 ? int(std::lround(-std::log10(step))) : 0;
  // (+ 0.0 turns a rounded -0 into 0.)
  auto shift = [&](int i) { return step * std::round(0.5 * (double(bmin[i]) + double(bmax[i])) / step) + 0.0; };
  out << "the samples cannot be represented in the octree's integer cell coordinates: bounding box ";
  box();
  out << " (largest extent " << extent
      << ") lies too far from the coordinate origin for its size (the cube around the samples must lie within "
         "about 1000 times its own edge of the origin). Translate the points towards the origin, for example with "
         "--shift "
      << std::fixed << std::setprecision(decimals) << shift(0) << "," << shift(1) << "," << shift(2)
      << " (subtracted from every position while reading; the octree and the mesh are then in the shifted "
         "coordinates)";
  return out.str();
}

void Octree::cubeOf(const Eigen::Vector3f& bmin, const Eigen::Vector3f& bmax, Eigen::Vector3f& origin, float& edge) {
  edge = cubeEdge(bmin, bmax);
  origin = cubeOrigin(bmin, bmax, edge);
}

Octree::Octree(const Eigen::Vector3f& bmin, const Eigen::Vector3f& bmax) : bbox_min(bmin), bbox_max(bmax) {
  const float edge = cubeEdge(bmin, bmax);
  const Eigen::Vector3f origin = cubeOrigin(bmin, bmax, edge);

  voxel_size[0] = edge;
  inv_voxel_size[0] = 1.f / edge;
  const double e = static_cast<double>(edge);
  for (int l = 1; l <= kMaxLevel; ++l) {
    const double cell = e * (1.0 / static_cast<double>(std::uint64_t(1) << l));
    voxel_size[l] = static_cast<float>(cell);
    inv_voxel_size[l] = static_cast<float>(1.0 / cell);
  }
  // Boxes that boxProblem rejects get an offset of 0 instead of an undefined
  // conversion.
  for (int i = 0; i < 3; ++i) {
    const double lo = finestIndex(origin[i], inv_voxel_size[kMaxLevel]);
    coord_offset[i] = offsetFits(lo) ? -static_cast<std::int32_t>(lo) : 0;
  }
}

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
    const double f = finestIndex(position[i], inv_voxel_size[kMaxLevel]);
    // The index plus offset must be a non-negative 32-bit integer; NaN fails
    // the first comparison, and the bound keeps the conversion to 64 bits
    // defined. Other positions map to an invalid coordinate.
    if (!(std::fabs(f) < 4.0e18)) {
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
    const double fine = static_cast<double>(std::int64_t(coord[i]) << s) - coord_offset[i] +
                        0.5 * static_cast<double>(std::int64_t(1) << s);
    center[i] = static_cast<float>(fine * static_cast<double>(voxel_size[kMaxLevel]));
  }
  return center;
}

std::int64_t Octree::findNodeIndex(std::uint64_t key) const {
  const auto& keys = node_data.keys;
  auto it = std::lower_bound(keys.begin(), keys.end(), key, std::greater<std::uint64_t>());
  if (it == keys.end() || *it != key) return -1;
  return it - keys.begin();
}

const NodeIndex& Octree::nodeIndex() {
  if (!node_index.indexes(node_data.keys)) node_index.build(node_data.keys);
  return node_index;
}

void Octree::packVoxelRecords() {
  const NodeData& nd = node_data;
  const std::size_t n = nd.keys.size();
  if (nd.histogram_idx.size() == n) {
    packed_records.build(n, [&](std::size_t node) -> const Voxel* {
      const std::int32_t h = nd.histogram_idx[node];
      return h >= 0 && std::size_t(h) < nd.histograms.size() ? &nd.histograms[std::size_t(h)] : nullptr;
    });
  } else {
    packed_records.build(n, [&](std::size_t node) -> const Voxel* {
      return node < nd.histograms.size() ? &nd.histograms[node] : nullptr;
    });
  }
}

}  // namespace vorlax
