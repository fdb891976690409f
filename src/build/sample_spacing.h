// Local sample spacing of a streamed point set, and its isolated samples.
//
// Point files from scanners and multi-view stereo carry no scale; the
// builder then derives each sample's scale from how densely its
// neighbourhood is sampled. SampleSpacing counts the samples of the input
// per block of a cube over the levels of an octree (a block of level l is
// the 2 x 2 x 2 cells of that level around one cell corner, a cube of edge
// 2 h_l), one batch at a time, and afterwards answers for any position:
//
//  - spacing(): sqrt(A / n), where n is the count of the finest block
//    around the position (the one centred on the nearest cell corner) that
//    holds at least kMinBlockSamples samples, and A the area of the
//    sample's tangent plane inside that block. On a surface sampled with
//    spacing s (one sample per s^2 of area) this estimates s whatever the
//    surface's orientation, and it follows the density from block to block,
//    so mixed resolutions keep their own spacings.
//  - blockCount(): the count of the block around a position at one level,
//    which tells isolated samples (far outliers) from the scene.
//
// Memory is bounded by a constant: a level is counted only while it has at
// most min(max(expected_samples / 2, 65536), kMaxLevelBlocks) blocks, and
// all levels together at most kMaxBlocks; the finest levels, where most
// samples would sit alone, are dropped as soon as they pass it (levels are
// counted coarse to fine, and a dropped level drops the finer ones). Up to
// 2 kMaxLevelBlocks samples the input's size sets the bound; above, the
// constant does, the finest counted level holds more than kMinBlockSamples
// samples per block, and spacings are averaged over more samples. A batch costs
// 16 bytes per sample on top (its sorted cell keys). The counts do not
// depend on the thread count or on how the input is cut into batches.
// Queries are read-only and thread-safe once the last batch is added.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "build/block_counts.h"
#include "build/point.h"

namespace vorlax {

namespace sample_spacing_internal {

// Area of the plane through `point` with normal `normal` (any length but
// zero) inside the cube [-half_edge, half_edge]^3; `point` lies inside the
// cube. Exact: the area of the clipped polygon.
double planeAreaInCube(const Eigen::Vector3d& point, const Eigen::Vector3d& normal, double half_edge);

}  // namespace sample_spacing_internal

class SampleSpacing {
 public:
  // The finest block must hold this many samples before its count is
  // trusted for a spacing (relative noise about 1 / sqrt(2 n)).
  static constexpr std::uint32_t kMinBlockSamples = 32;
  // Deepest level counted: corner indices of level 20 fit 21 bits.
  static constexpr int kMaxCountLevel = 20;
  static constexpr int kCornerBits = 21;
  // Blocks of one level, and of all levels together, that may be counted
  // (16 to 32 bytes each), whatever the input's size.
  static constexpr std::uint64_t kMaxLevelBlocks = std::uint64_t(1) << 21;
  static constexpr std::uint64_t kMaxBlocks = 4 * kMaxLevelBlocks;

  // Counts in the cube with lower corner `cube_origin` and edge `cube_edge`
  // (the octree's cube); `expected_samples` lowers the blocks a level may
  // have, `max_level_blocks` caps them (kMaxBlocks scales with it).
  SampleSpacing(const Eigen::Vector3d& cube_origin, double cube_edge, std::uint64_t expected_samples,
                std::uint64_t max_level_blocks = kMaxLevelBlocks);
  SampleSpacing(const SampleSpacing&) = delete;
  SampleSpacing& operator=(const SampleSpacing&) = delete;

  // Counts the usable samples of one batch (finite position inside the
  // cube, confidence at least 0.001); the others are not counted. Samples
  // of the batch in one cell of kMaxCountLevel (a millionth of the cube's
  // edge: copies of one sample, as merged scans and some exports hold) count
  // as one position, so that the counts are of distinct positions. Not
  // thread-safe; uses all threads inside.
  void addBatch(const std::vector<Point>& points);

  // Local sample spacing at a sample (world units), 0 when the position is
  // not finite or lies outside the cube.
  double spacing(const Eigen::Vector3f& position, const Eigen::Vector3f& normal) const;
  // Samples counted in the block of `level` around `position`.
  std::uint32_t blockCount(const Eigen::Vector3f& position, int level) const;

  // Key of a block of any level from its centre, a cell corner of that
  // level (0 to 2^level on each axis), and back.
  static std::uint64_t cornerKey(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return x | (y << kCornerBits) | (z << 2 * kCornerBits);
  }
  static std::uint64_t cornerOf(std::uint64_t key, int axis) {
    return (key >> axis * kCornerBits) & ((std::uint64_t(1) << kCornerBits) - 1);
  }
  // The key of the block of `level` around `position` (the one centred on
  // the nearest cell corner); false outside the cube.
  bool blockAt(const Eigen::Vector3f& position, int level, std::uint64_t& key) const {
    Eigen::Vector3d offset;
    return blockKey(position, level, key, offset);
  }
  // Calls f(key, count) for every block counted at `level`.
  template <class F>
  void forEachBlock(int level, F f) const {
    if (level >= 1 && level <= finest_level_) counts_[level].forEach(f);
  }

  // Deepest level with counts.
  int finestLevel() const { return finest_level_; }
  // Edge of a cell of `level`.
  double cellEdge(int level) const;
  std::uint64_t samplesCounted() const { return counted_; }
  // Distinct positions among them, summed over the batches.
  std::uint64_t positionsCounted() const { return positions_; }
  // Blocks counted over all levels, and the memory their counts hold.
  std::uint64_t blocksCounted() const;
  std::size_t bytes() const;

 private:
  // Key of the block around the corner nearest to `position` at `level`;
  // false when the position is outside the cube or not finite.
  bool blockKey(const Eigen::Vector3f& position, int level, std::uint64_t& key, Eigen::Vector3d& offset) const;
  // Adds the cells of `level` among the sorted finest-level keys to the
  // level's blocks; false when the level passes its bound.
  bool countLevel(const std::uint64_t* keys, std::size_t n, int level);
  // Stops counting at `level` and below, and forgets their counts.
  void dropLevels(int level);

  Eigen::Vector3d origin_;
  double edge_;
  std::uint64_t level_budget_;
  std::uint64_t total_budget_;
  int finest_level_ = kMaxCountLevel;
  std::uint64_t counted_ = 0;
  std::uint64_t positions_ = 0;
  std::vector<BlockCounts> counts_;  // per level
};

}  // namespace vorlax
