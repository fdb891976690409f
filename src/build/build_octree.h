// The builder's pipeline: PLY point files -> octree file.
//
//   count points -> [bounding box] -> densities -> prune -> balance ->
//   node data -> scale -> histograms -> Manhattan distance -> save.
// The input is never held whole: every pass streams it in batches.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <Eigen/Core>

// Builds the octree of the points in `input_files` with the run settings
// and writes it to `output_file`. A NaN in bb_min asks for the bounding box
// to be computed from the points (bb_min and bb_max then receive it).
// `shift` is subtracted, in double precision, from every position read; the
// box is already in the shifted coordinates.
// Progress goes to standard error. Throws std::runtime_error (or another
// std::exception) when an input cannot be read, no point is usable or the
// octree file cannot be written.
void build_octree(const std::string& output_file, const std::vector<std::string>& input_files,
                  Eigen::Vector3f& bb_min, Eigen::Vector3f& bb_max, const std::array<double, 3>& shift);
