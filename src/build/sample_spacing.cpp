#include "build/sample_spacing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <utility>

#include <Eigen/Geometry>
#include <omp.h>
#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>

#include "octree/octree.h"
#include "util/uninitialized_allocator.h"

namespace vorlax {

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

}  // namespace sample_spacing_internal

namespace {

constexpr std::uint64_t kEmptyCell = ~std::uint64_t(0);

// Number of distinct cells of `level` among sorted finest-level keys.
std::uint64_t distinctCells(const std::uint64_t* keys, std::size_t n, int level) {
  const int shift = 3 * (SampleSpacing::kMaxCountLevel - level);
  std::uint64_t starts = n > 0 ? 1 : 0;
  const std::int64_t m = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) reduction(+ : starts)
  for (std::int64_t i = 1; i < m; ++i) starts += (keys[i] >> shift) != (keys[i - 1] >> shift);
  return starts;
}

}  // namespace

SampleSpacing::SampleSpacing(const Eigen::Vector3d& cube_origin, double cube_edge, std::uint64_t expected_samples,
                             std::uint64_t max_level_blocks)
    : origin_(cube_origin),
      edge_(cube_edge),
      level_budget_(std::min(std::max<std::uint64_t>(expected_samples / 2, 65536), max_level_blocks)),
      total_budget_(4 * max_level_blocks),
      counts_(kMaxCountLevel + 1) {}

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
  // Copies of a sample tell nothing about the spacing: samples in one
  // finest cell count once.
  // (Serial: the parallel unique of the thrust version we build with reads
  // the element before the range, and this pass is short next to the sort.)
  const std::size_t distinct = std::unique(keys.begin(), keys.begin() + usable) - keys.begin();
  positions_ += distinct;
  for (int level = 1; level <= finest_level_; ++level) {
    if (!countLevel(keys.data(), distinct, level)) {
      dropLevels(level);
      break;
    }
  }
}

bool SampleSpacing::countLevel(const std::uint64_t* keys, std::size_t n, int level) {
  // A block has one cell at its lower corner at most: a level has at least
  // as many blocks as cells, and one with too many cells in this batch
  // alone is dropped before any of them is counted.
  if (distinctCells(keys, n, level) > level_budget_) return false;
  std::uint64_t coarser = 0;
  for (int l = 1; l < level; ++l) coarser += counts_[l].size();
  BlockCounts& blocks = counts_[level];
  const std::uint64_t limit = std::min(level_budget_, total_budget_ - std::min(total_budget_, coarser));
  std::atomic<std::uint64_t> held(blocks.size());
  std::atomic<bool> over(held.load() > limit);
  const int shift = 3 * (kMaxCountLevel - level);
  // Every thread walks the runs of equal cells and adds each cell's count
  // to the eight blocks around its corners, those of its own shards only.
#pragma omp parallel
  {
    const int thread = omp_get_thread_num(), threads = omp_get_num_threads();
    std::uint64_t added = 0;
    for (std::size_t i = 0; i < n && !over.load(std::memory_order_relaxed);) {
      const std::uint64_t cell = keys[i] >> shift;
      std::size_t j = i + 1;
      while (j < n && (keys[j] >> shift) == cell) ++j;
      const std::uint32_t count = static_cast<std::uint32_t>(j - i);
      i = j;
      const std::uint64_t x = Octree::compactBits(cell), y = Octree::compactBits(cell >> 1),
                          z = Octree::compactBits(cell >> 2);
      for (int corner = 0; corner < 8; ++corner) {
        const std::uint64_t key = cornerKey(x + (corner & 1), y + ((corner >> 1) & 1), z + ((corner >> 2) & 1));
        const std::uint64_t hash = BlockCounts::hash(key);
        if (BlockCounts::ownsShard(BlockCounts::shardOf(hash), thread, threads)) added += blocks.add(key, hash, count);
      }
      if (added >= 4096) {
        if (held.fetch_add(added, std::memory_order_relaxed) + added > limit) over = true;
        added = 0;
      }
    }
    if (held.fetch_add(added, std::memory_order_relaxed) + added > limit) over = true;
  }
  return !over;
}

void SampleSpacing::dropLevels(int level) {
  for (int finer = level; finer <= finest_level_; ++finer) counts_[finer].clear();
  finest_level_ = level - 1;
}

std::uint64_t SampleSpacing::blocksCounted() const {
  std::uint64_t total = 0;
  for (const BlockCounts& blocks : counts_) total += blocks.size();
  return total;
}

std::size_t SampleSpacing::bytes() const {
  std::size_t total = 0;
  for (const BlockCounts& blocks : counts_) total += blocks.bytes();
  return total;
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
  if (level < 1 || level > finest_level_) return 0;
  std::uint64_t key;
  Eigen::Vector3d offset;
  if (!blockKey(position, level, key, offset)) return 0;
  return counts_[level].find(key);
}

double SampleSpacing::spacing(const Eigen::Vector3f& position, const Eigen::Vector3f& normal) const {
  const Eigen::Vector3d n = normal.cast<double>();
  if (!(n.squaredNorm() > 0.0) || !n.allFinite() || counted_ == 0) return 0.0;
  std::uint64_t key;
  Eigen::Vector3d offset;
  for (int level = finest_level_; level >= 1; --level) {
    if (!blockKey(position, level, key, offset)) return 0.0;
    const std::uint32_t count = counts_[level].find(key);
    if (count >= kMinBlockSamples) {
      const double area = sample_spacing_internal::planeAreaInCube(offset, n, cellEdge(level));
      return std::sqrt(area / count);
    }
  }
  // Fewer samples than a trusted block holds: the whole cube is the block.
  if (!blockKey(position, 0, key, offset)) return 0.0;
  const Eigen::Vector3d from_centre = position.cast<double>() - origin_ - Eigen::Vector3d::Constant(0.5 * edge_);
  const double area = sample_spacing_internal::planeAreaInCube(from_centre, n, 0.5 * edge_);
  return std::sqrt(area / static_cast<double>(positions_));
}

}  // namespace vorlax
