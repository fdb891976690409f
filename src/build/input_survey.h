// What the builder learns about its input before it builds the octree.
//
//  - The box the octree is built in. Without --bounding-box it is the box of
//    the samples that are not isolated: a sample is isolated when fewer
//    than kIsolatedBelow samples (itself included) lie in the block of edge
//    at least kIsolationSpacings median sample spacings around it. A few
//    far samples (stereo mismatches, a stray return at a kilometre) thus
//    cannot enlarge the octree's cube. Nor can a clump of them: the blocks
//    of that level that are not isolated form connected groups, and the
//    small groups (together at most kClusterFraction of the samples) whose
//    samples span no surface, or that are far smaller than the scene and
//    farther from it than it is wide, are outlier clusters and left out of
//    the box too. A
//    second object of its own, however far, is kept: it holds more than a
//    small share of the samples. The samples outside the final cube are left out
//    with one line on standard error. When the box shrinks the counts are
//    taken again in the smaller cube, at most kMaxBoxRounds times.
//  - A scale for every sample of a part without scales (a file without a
//    scale property; unless --point-size gives one): kScalePerSpacing times the local sample
//    spacing (SampleSpacing), with one line per such file on standard error
//    giving the median and the 5th and 95th percentiles.
// The input is a PointSource (point_source.h): files or arrays.
//
// Every pass streams the input in batches, like the octree's own passes;
// the counts are bounded by a constant (see SampleSpacing), and a batch
// adds 16 bytes per sample while it is counted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "build/point_source.h"
#include "build/sample_spacing.h"
#include "build/point.h"

namespace vorlax {

// The input of one builder run, streamed in batches. The source outlives
// the input.
struct BuildInput {
  const PointSource* source = nullptr;
  std::uint64_t batch_size = 0;
  SampleAdjustments adjust;
};

// Points per batch for `total_points` read in batches of at most
// `max_batch` (at least 1) points: the fewest batches that keep the bound,
// of equal size. The batches, not the input, set the builder's fixed memory
// (docs/memory.md).
std::uint64_t batchSizeFor(std::uint64_t total_points, std::uint64_t max_batch);

// Streams every batch of the input through `process`; `on_records`, when
// set, sees each part's records as they are read. Throws Interrupted
// (progress.h) before a batch when an interrupt is pending.
void forEachBatch(const BuildInput& input, const BatchCallback& process, const RecordsCallback& on_records = nullptr);

struct InputSurvey {
  // The sample scale of files without one: this times the local spacing
  // (the convention of the scale property: twice the spacing of the
  // samples, so that a scale covers the sample's neighbours).
  static constexpr double kScalePerSpacing = 2.0;
  static constexpr double kIsolationSpacings = 64.0;
  static constexpr std::uint32_t kIsolatedBelow = 4;
  // The groups of blocks outside the scene's largest ones hold at most this
  // share of the samples; those of them that are clumps or far away are
  // outlier clusters.
  static constexpr double kClusterFraction = 0.01;
  static constexpr float kClusterSmaller = 4.f;
  static constexpr int kMaxBoxRounds = 3;

  Eigen::Vector3f bb_min, bb_max;
  // The spacing of the samples in the octree's cube; null when no file
  // needs a scale estimate.
  std::shared_ptr<const SampleSpacing> spacing;
  std::vector<bool> estimate_scale;  // per part of the input

  // The callback that gives the samples of files without a scale their
  // estimated scale (nothing to do when no file needs one).
  RecordsCallback scaleEstimator() const;
};

// Surveys the input. A NaN in user_min asks for the box to be decided from
// the samples; otherwise the user's box is kept as it is. Progress and the
// lines described above go to standard error. Throws std::runtime_error
// when no sample has a finite position.
InputSurvey surveyInput(const BuildInput& input, std::uint64_t total_points, const Eigen::Vector3f& user_min,
                        const Eigen::Vector3f& user_max);

}  // namespace vorlax
