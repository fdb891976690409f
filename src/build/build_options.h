// What one builder run is asked to do: the checked values of the octree
// options (octree_options.h) or a caller's own. Every builder function
// takes what it needs from here; nothing is process-wide, so runs in one
// process with different options do not disturb each other.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include <Eigen/Core>

namespace vorlax {

struct BuildOptions {
  // The box the octree is built in, in the shifted coordinates; NaN in
  // bb_min: decided from the samples (input_survey.h).
  Eigen::Vector3f bb_min = Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN());
  Eigen::Vector3f bb_max = Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN());
  // Subtracted from every position, in double precision, while reading.
  std::array<double, 3> shift{0.0, 0.0, 0.0};
  // Deepest level a sample is filed at (5 to 21).
  int max_depth = 21;
  // Leaves of a smaller density are erased; nodes closer than this in
  // density steps count in the Manhattan distance.
  float density_threshold = 3.f;
  // Filter radius h of the reconstruction filter, in units of a sample's
  // scale (0 < h <= 4): the support sphere of a leaf and the histograms'
  // range.
  float filter_radius = 3.f;
  // Distances measured along the bisector of a sample's normal and its
  // side's mean normal (true) or along its normal alone.
  bool curvature_correction = true;
  // Multiplies every sample's scale.
  float point_scale_factor = 1.f;
  // The scale of samples without one; 0: estimated from the sample spacing.
  float point_size = 0.f;
  // Largest batch of samples held at once (docs/memory.md).
  std::uint64_t max_batch_points = 16777216;
};

}  // namespace vorlax
