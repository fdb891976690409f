// The surface program's stage options: shared by vorlax_surface and
// vorlax_reconstruct, which add their own output, input and general options
// around them.
#pragma once

#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace distributed {
class Communicator;
}

struct SurfaceOptions {
  std::string ply_prefix;
  double lambda1 = 1, lambda2 = 1, alpha1 = 1, alpha2 = 1;
  double curvature_shift = 0;
  // Rings of the fit to the samples (fem/data_fit.h); -1: no fit (--no-fit).
  int fit_smoothing = 2;
  int start_level = 5;
  int min_iterations = 10;
  int max_iterations = 100;
  float change_threshold = 1.f / 1024.f;
  int max_time = 60;
  // The coupling term squared (not with --nonsquared_coupling), and the
  // vector field v held at zero (--zero_v).
  bool quadratic_coupling = true;
  bool zero_v = false;
};

// Adds --ply-prefix, --lambda1, --lambda2, --alpha1, --alpha2, --curvature-shift, --fit-smoothing,
// --start-level, --min-iterations, --max-iterations, --change-threshold and
// --max-time to `options` (bound to `values`), and the switches --no-fit,
// --zero_v and --nonsquared_coupling to `advanced`.
void addSurfaceOptions(boost::program_options::options_description& options,
                       boost::program_options::options_description& advanced, SurfaceOptions& values);

// Checks the values and completes them with the switches of `vm` (--no-fit,
// --zero_v, --nonsquared_coupling). Returns the fixed message of the first
// rejected value, empty when all are valid.
std::string applySurfaceOptions(const boost::program_options::variables_map& vm, SurfaceOptions& values);

// Runs the surface program's level driver with these options: octree file
// `input` -> mesh `output`.
// With `processes` of several processes, a collective run (compute_surface).
void computeSurface(const SurfaceOptions& values, const std::string& input, const std::string& output,
                    distributed::Communicator* processes = nullptr);
