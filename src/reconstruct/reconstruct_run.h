// The run of vorlax_reconstruct: its options, their checks and the work
// (octree, surface, optional trimming, optional preview picture). Shared by
// the program and the Python module, so that both take the same options
// with the same defaults and fail with the same messages.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "build/build_options.h"
#include "build/octree_options.h"
#include "build/point_source.h"
#include "surface/surface_options.h"
#include "mesh/trim.h"

namespace vorlax {

// The command line's descriptions bound to the values they set.
struct ReconstructOptions {
  ReconstructOptions();
  ReconstructOptions(const ReconstructOptions&) = delete;
  ReconstructOptions& operator=(const ReconstructOptions&) = delete;

  std::string output, octree_file, untrimmed_file, preview_file;
  std::vector<std::string> input_files;
  OctreeOptions octree_options;
  SurfaceOptions surface_options;
  TrimLimits trim_limits;
  int minloglevel = 2;

  // What --help shows, and what only --helpa adds (with "input").
  boost::program_options::options_description visible, advanced;
};

// What a run does, decided from the parsed options.
struct ReconstructPlan {
  std::vector<std::string> input_files;
  std::string output;
  std::string octree_file;     // empty: a temporary file next to the output
  std::string untrimmed_file;  // empty: a temporary file (with trimming)
  std::string preview_file;    // empty: no picture
  bool trim = false;
  BuildOptions build_options;
  SurfaceOptions surface_options;
  TrimLimits trim_limits;
};

// Checks the parsed options (inputs present, outputs distinct from inputs
// and from each other, every stage's values) and writes the stages' options
// into the plan. Returns the fixed message of the first problem ("...\n"), empty
// when the plan can run.
// With `samples_in_memory` the samples come from elsewhere (a PointSource
// given to runReconstruct): no input file is asked for.
std::string planReconstruct(const boost::program_options::variables_map& vm, const ReconstructOptions& options,
                            ReconstructPlan& plan, bool samples_in_memory = false);

// Runs the plan: stage banners and progress go to standard error. Throws
// the stages' errors (errors.h, Interrupted); the output is then left as it
// was and every temporary file is removed.
void runReconstruct(ReconstructPlan plan);

// The same with the samples of `source` in place of the plan's input
// files (which may be empty then).
void runReconstruct(ReconstructPlan plan, const PointSource& source);

}  // namespace vorlax
