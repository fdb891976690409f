// The surface program's stage options: shared by vorlax_surface and
// vorlax_reconstruct, which add their own output, input and general options
// around them.
#pragma once

#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace vorlax {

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
  bool no_fit = false;             // --no-fit: the surface stays where the solve places it
  bool zero_v = false;             // --zero_v: v is held at zero
  bool quadratic_coupling = true;  // false with --nonsquared_coupling
};

// Adds --ply-prefix, --lambda1, --lambda2, --alpha1, --alpha2, --curvature-shift, --fit-smoothing,
// --start-level, --min-iterations, --max-iterations, --change-threshold and
// --max-time to `options` (bound to `values`), and the switches --no-fit,
// --zero_v and --nonsquared_coupling to `advanced`.
void addSurfaceOptions(boost::program_options::options_description& options,
                       boost::program_options::options_description& advanced, SurfaceOptions& values);

// Checks the values. Returns the fixed message of the first rejected value,
// empty when all are valid.
std::string applySurfaceOptions(const boost::program_options::variables_map& vm, const SurfaceOptions& values);

}  // namespace vorlax
