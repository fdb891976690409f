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
// Memory is bounded by the input's size: a level is counted only while it
// has at most max(expected_samples / 2, 65536) blocks; the finest levels,
// where most samples would sit alone, are dropped during the first batch.
// The counts do not depend on the thread count or on how the input is cut
// into batches. After finish() every query is read-only and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "point.h"

namespace sample_spacing_internal {

// Area of the plane through `point` with normal `normal` (any length but
// zero) inside the cube [-half_edge, half_edge]^3; `point` lies inside the
// cube. Exact: the area of the clipped polygon.
double planeAreaInCube(const Eigen::Vector3d& point, const Eigen::Vector3d& normal, double half_edge);

// Read-only open-addressing table from block keys to counts.
class BlockTable {
 public:
  void build(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries);
  std::uint32_t find(std::uint64_t key) const;
  std::size_t size() const { return size_; }

 private:
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> counts_;
  std::uint64_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace sample_spacing_internal

class SampleSpacing {
 public:
  // The finest block must hold this many samples before its count is
  // trusted for a spacing (relative noise about 1 / sqrt(2 n)).
  static constexpr std::uint32_t kMinBlockSamples = 32;
  // Deepest level counted: corner indices of level 20 fit 21 bits.
  static constexpr int kMaxCountLevel = 20;

  // Counts in the cube with lower corner `cube_origin` and edge `cube_edge`
  // (the octree's cube); `expected_samples` bounds the memory.
  SampleSpacing(const Eigen::Vector3d& cube_origin, double cube_edge, std::uint64_t expected_samples);
  ~SampleSpacing();
  SampleSpacing(const SampleSpacing&) = delete;
  SampleSpacing& operator=(const SampleSpacing&) = delete;

  // Counts the usable samples of one batch (finite position inside the
  // cube, confidence at least 0.001); the others are not counted. Not
  // thread-safe; uses all threads inside.
  void addBatch(const std::vector<Point>& points);
  // Ends counting; queries are valid from here on.
  void finish();

  // Local sample spacing at a sample (world units), 0 when the position is
  // not finite or lies outside the cube.
  double spacing(const Eigen::Vector3f& position, const Eigen::Vector3f& normal) const;
  // Samples counted in the block of `level` around `position`.
  std::uint32_t blockCount(const Eigen::Vector3f& position, int level) const;

  // Deepest level with counts (after finish()).
  int finestLevel() const { return finest_level_; }
  // Edge of a cell of `level`.
  double cellEdge(int level) const;
  std::uint64_t samplesCounted() const { return counted_; }

 private:
  struct Counting;
  // Key of the block around the corner nearest to `position` at `level`;
  // false when the position is outside the cube or not finite.
  bool blockKey(const Eigen::Vector3f& position, int level, std::uint64_t& key, Eigen::Vector3d& offset) const;
  // Stops counting at `level` and below, and forgets their counts.
  void dropLevels(int level);

  Eigen::Vector3d origin_;
  double edge_;
  std::uint64_t block_budget_;
  int finest_level_ = kMaxCountLevel;
  std::uint64_t counted_ = 0;
  std::unique_ptr<Counting> counting_;  // the growing counts, until finish()
  std::vector<sample_spacing_internal::BlockTable> tables_;  // per level, after finish()
};
