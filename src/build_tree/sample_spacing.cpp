#include "build_tree/sample_spacing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <Eigen/Geometry>
#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>

#include "octree.h"
#include "uninitialized_allocator.h"

namespace sample_spacing_internal {

double planeAreaInCube(const Eigen::Vector3d& point, const Eigen::Vector3d& normal, double half_edge) {
  const Eigen::Vector3d n = normal.normalized();
  const double h = half_edge;
  // The section is a convex polygon whose sides lie on the cube's faces:
  // each face holds one side (or none), from where the plane crosses one of
  // its edges to where it crosses another. Walked with the section's
  // interior on the left (seen from n), the side on the face with outward
  // normal m runs along n x m; the shoelace sum of the sides is twice the
  // area.
  double twice_area = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    const int u = (axis + 1) % 3, w = (axis + 2) % 3;
    for (const double side : {-1.0, 1.0}) {
      std::array<Eigen::Vector3d, 4> corner;
      std::array<double, 4> f;
      for (int k = 0; k < 4; ++k) {
        corner[k][axis] = side * h;
        corner[k][u] = (k == 1 || k == 2) ? h : -h;
        corner[k][w] = (k >= 2) ? h : -h;
        f[k] = n.dot(corner[k] - point);
      }
      std::array<Eigen::Vector3d, 2> crossing;
      int count = 0;
      for (int k = 0; k < 4 && count < 2; ++k) {
        const int next = (k + 1) % 4;
        if ((f[k] < 0) == (f[next] < 0)) continue;
        const double t = f[k] / (f[k] - f[next]);
        crossing[count++] = corner[k] + t * (corner[next] - corner[k]);
      }
      if (count < 2) continue;
      Eigen::Vector3d outward = Eigen::Vector3d::Zero();
      outward[axis] = side;
      if ((crossing[1] - crossing[0]).dot(n.cross(outward)) < 0) std::swap(crossing[0], crossing[1]);
      twice_area += n.dot(crossing[0].cross(crossing[1]));
    }
  }
  return 0.5 * std::fabs(twice_area);
}

namespace {
constexpr std::uint64_t kEmptyKey = ~std::uint64_t(0);
}

void BlockTable::build(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries) {
  std::uint64_t capacity = 16;
  while (capacity < 2 * entries.size()) capacity *= 2;
  keys_.assign(capacity, kEmptyKey);
  counts_.assign(capacity, 0);
  mask_ = capacity - 1;
  size_ = entries.size();
  for (const auto& [key, count] : entries) {
    std::uint64_t slot = OctreeKeyHash()(key) & mask_;
    while (keys_[slot] != kEmptyKey) slot = (slot + 1) & mask_;
    keys_[slot] = key;
    counts_[slot] = count;
  }
}

std::uint32_t BlockTable::find(std::uint64_t key) const {
  if (keys_.empty()) return 0;
  for (std::uint64_t slot = OctreeKeyHash()(key) & mask_;; slot = (slot + 1) & mask_) {
    if (keys_[slot] == key) return counts_[slot];
    if (keys_[slot] == kEmptyKey) return 0;
  }
}

}  // namespace sample_spacing_internal

using sample_spacing_internal::BlockTable;

namespace {

constexpr std::uint64_t kEmptyCell = ~std::uint64_t(0);

// A block is named by its centre, a cell corner of its level: 21 bits per
// axis (corners run from 0 to 2^level inclusive).
std::uint64_t cornerKey(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return x | (y << 21) | (z << 42); }

// Cells of one level with their sample counts, in key order.
using CellRuns = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// The blocks around the corners of `cells`, with the summed counts of
// their cells, in key order.
CellRuns blocksOfCells(const CellRuns& cells) {
  const std::int64_t m = static_cast<std::int64_t>(cells.size());
  WorkVector<std::uint64_t> keys(8 * cells.size());
  WorkVector<std::uint32_t> counts(8 * cells.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t c = 0; c < m; ++c) {
    const auto [key, count] = cells[c];
    const std::uint64_t x = Octree::compactBits(key), y = Octree::compactBits(key >> 1),
                        z = Octree::compactBits(key >> 2);
    for (int corner = 0; corner < 8; ++corner) {
      keys[8 * c + corner] = cornerKey(x + (corner & 1), y + ((corner >> 1) & 1), z + ((corner >> 2) & 1));
      counts[8 * c + corner] = count;
    }
  }
  thrust::sort_by_key(thrust::omp::par, keys.begin(), keys.end(), counts.begin());
  CellRuns blocks;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!blocks.empty() && blocks.back().first == keys[i]) blocks.back().second += counts[i];
    else blocks.emplace_back(keys[i], counts[i]);
  }
  return blocks;
}

// Number of distinct cells of `level` among sorted finest-level keys.
std::uint64_t distinctCells(const WorkVector<std::uint64_t>& keys, std::size_t n, int level) {
  const int shift = 3 * (SampleSpacing::kMaxCountLevel - level);
  std::uint64_t starts = n > 0 ? 1 : 0;
  const std::int64_t m = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) reduction(+ : starts)
  for (std::int64_t i = 1; i < m; ++i) starts += (keys[i] >> shift) != (keys[i - 1] >> shift);
  return starts;
}

// Two key-ordered count lists as one, counts of equal keys summed.
CellRuns mergeCounts(const CellRuns& a, CellRuns&& b) {
  if (a.empty()) return std::move(b);
  CellRuns out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) out.push_back(a[i++]);
    else if (i == a.size() || b[j].first < a[i].first) out.push_back(b[j++]);
    else {
      out.emplace_back(a[i].first, a[i].second + b[j].second);
      ++i;
      ++j;
    }
  }
  return out;
}

}  // namespace

struct SampleSpacing::Counting {
  std::array<CellRuns, kMaxCountLevel + 1> blocks;  // per level, in key order
};

SampleSpacing::SampleSpacing(const Eigen::Vector3d& cube_origin, double cube_edge, std::uint64_t expected_samples)
    : origin_(cube_origin),
      edge_(cube_edge),
      block_budget_(std::max<std::uint64_t>(expected_samples / 2, 65536)),
      counting_(std::make_unique<Counting>()) {}

SampleSpacing::~SampleSpacing() = default;

double SampleSpacing::cellEdge(int level) const { return std::ldexp(edge_, -level); }

void SampleSpacing::addBatch(const std::vector<Point>& points) {
  const std::int64_t n = static_cast<std::int64_t>(points.size());
  const double cells = std::ldexp(1.0, kMaxCountLevel);
  const double to_cells = cells / edge_;
  // Finest-level Morton keys; unusable samples sort last.
  WorkVector<std::uint64_t> keys(points.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const Point& p = points[i];
    keys[i] = kEmptyCell;
    if (!(p.confidence >= 0.001f) || !p.position.allFinite()) continue;
    const Eigen::Vector3d q = (p.position.cast<double>() - origin_) * to_cells;
    if (!(q.minCoeff() >= 0.0) || !(q.maxCoeff() < cells)) continue;
    keys[i] = Octree::spreadBits(std::uint64_t(q.x())) | (Octree::spreadBits(std::uint64_t(q.y())) << 1) |
              (Octree::spreadBits(std::uint64_t(q.z())) << 2);
  }
  thrust::sort(thrust::omp::par, keys.begin(), keys.end());
  const std::size_t usable = std::lower_bound(keys.begin(), keys.end(), kEmptyCell) - keys.begin();
  counted_ += usable;

  // Levels with too many cells are dropped before their cells are listed.
  while (finest_level_ > 1 && 2 * distinctCells(keys, usable, finest_level_) > block_budget_) dropLevels(finest_level_);

  // Runs of equal keys give the cells of the finest level; merging runs
  // whose keys agree but for the last three bits gives the next coarser.
  std::vector<CellRuns> runs(kMaxCountLevel + 1);
  const int shift = 3 * (kMaxCountLevel - finest_level_);
  for (std::size_t i = 0; i < usable;) {
    const std::uint64_t cell = keys[i] >> shift;
    std::size_t j = i + 1;
    while (j < usable && (keys[j] >> shift) == cell) ++j;
    runs[finest_level_].emplace_back(cell, static_cast<std::uint32_t>(j - i));
    i = j;
  }
  WorkVector<std::uint64_t>().swap(keys);
  for (int level = finest_level_ - 1; level >= 1; --level) {
    for (const auto& [key, count] : runs[level + 1]) {
      const std::uint64_t parent = key >> 3;
      if (!runs[level].empty() && runs[level].back().first == parent) runs[level].back().second += count;
      else runs[level].emplace_back(parent, count);
    }
  }

  // Each cell adds its count to the eight blocks around its corners; the
  // batch's blocks, sorted and summed, are merged into the level's.
  for (int level = 1; level <= finest_level_; ++level) {
    const CellRuns& cells_of_level = runs[level];
    CellRuns& blocks = counting_->blocks[level];
    // A cell has eight blocks, shared with its neighbours: on a surface
    // there are at least twice as many blocks as cells.
    bool over = 2 * cells_of_level.size() > block_budget_;
    if (!over) {
      blocks = mergeCounts(blocks, blocksOfCells(cells_of_level));
      over = blocks.size() > block_budget_;
    }
    if (over) {
      dropLevels(level);
      break;
    }
  }
}

void SampleSpacing::dropLevels(int level) {
  for (int finer = level; finer <= finest_level_; ++finer) CellRuns().swap(counting_->blocks[finer]);
  finest_level_ = level - 1;
}

void SampleSpacing::finish() {
  if (!counting_) return;
  tables_.assign(finest_level_ + 1, BlockTable());
  for (int level = 1; level <= finest_level_; ++level) {
    tables_[level].build(counting_->blocks[level]);
    CellRuns().swap(counting_->blocks[level]);
  }
  counting_.reset();
}

bool SampleSpacing::blockKey(const Eigen::Vector3f& position, int level, std::uint64_t& key,
                             Eigen::Vector3d& offset) const {
  const double cells = std::ldexp(1.0, level);
  const Eigen::Vector3d q = (position.cast<double>() - origin_) * (cells / edge_);
  if (!(q.minCoeff() >= 0.0) || !(q.maxCoeff() < cells)) return false;
  const Eigen::Vector3d corner = q.array().round().matrix();
  key = cornerKey(std::uint64_t(corner.x()), std::uint64_t(corner.y()), std::uint64_t(corner.z()));
  offset = (q - corner) * (edge_ / cells);
  return true;
}

std::uint32_t SampleSpacing::blockCount(const Eigen::Vector3f& position, int level) const {
  if (level < 1 || level > finest_level_ || level >= static_cast<int>(tables_.size())) return 0;
  std::uint64_t key;
  Eigen::Vector3d offset;
  if (!blockKey(position, level, key, offset)) return 0;
  return tables_[level].find(key);
}

double SampleSpacing::spacing(const Eigen::Vector3f& position, const Eigen::Vector3f& normal) const {
  const Eigen::Vector3d n = normal.cast<double>();
  if (!(n.squaredNorm() > 0.0) || !n.allFinite() || counted_ == 0) return 0.0;
  std::uint64_t key;
  Eigen::Vector3d offset;
  for (int level = std::min<int>(finest_level_, static_cast<int>(tables_.size()) - 1); level >= 1; --level) {
    if (!blockKey(position, level, key, offset)) return 0.0;
    const std::uint32_t count = tables_[level].find(key);
    if (count >= kMinBlockSamples) {
      const double area = sample_spacing_internal::planeAreaInCube(offset, n, cellEdge(level));
      return std::sqrt(area / count);
    }
  }
  // Fewer samples than a trusted block holds: the whole cube is the block.
  if (!blockKey(position, 0, key, offset)) return 0.0;
  const Eigen::Vector3d from_centre = position.cast<double>() - origin_ - Eigen::Vector3d::Constant(0.5 * edge_);
  const double area = sample_spacing_internal::planeAreaInCube(from_centre, n, 0.5 * edge_);
  return std::sqrt(area / static_cast<double>(counted_));
}
