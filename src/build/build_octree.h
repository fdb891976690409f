// The builder's pipeline: point samples (files or arrays) -> octree file.
//
//   count points -> [bounding box] -> densities -> prune -> balance ->
//   node data -> scale -> histograms -> Manhattan distance -> save.
// The input is never held whole: every pass streams it in batches.
#pragma once

#include <string>

#include "build/build_options.h"
#include "build/point_source.h"

namespace vorlax {

// Builds the octree of the samples of `source` with `options` and writes
// it to `output_file`. The box, when options.bb_min holds a NaN, is
// decided from the samples (input_survey.h). Reads nothing process-wide
// but the histograms' bin tables (voxel.h), which it sets for
// options.filter_radius: runs in one process at the same time must agree
// on the filter radius.
// Progress goes to standard error. Throws InputError (IoError) when an
// input cannot be read or no sample is usable, std::runtime_error (or
// another std::exception) when the octree file cannot be written, and
// Interrupted (progress.h) when an interrupt is requested.
void buildOctree(const PointSource& source, const BuildOptions& options, const std::string& output_file);

}  // namespace vorlax
