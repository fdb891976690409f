// The builder's stage options: shared by vorlax_octree and
// vorlax_reconstruct, which add their own output, input and general options
// around them.
#pragma once

#include <array>
#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "build/build_options.h"

namespace vorlax {

struct OctreeOptions {
  std::string bounding_box;  // "xmin,ymin,zmin,xmax,ymax,zmax"; without it, from the points
  std::string shift;         // "x,y,z" subtracted from every position; empty: none
  double density_threshold = 3;
  double point_scale_factor = 1;
  double filter_radius = 3;
  double point_size = 0;
  int max_depth = 21;
  long long batch_size = 16777216;
  bool no_curvature_correction = false;
};

// Adds --density-threshold, --max-depth, --point-scale-factor,
// --filter-radius, --bounding-box and --shift to `options`, --point-size,
// --batch-size and --curvature-correction to `advanced`, all bound to
// `values`.
void addOctreeOptions(boost::program_options::options_description& options,
                      boost::program_options::options_description& advanced, OctreeOptions& values);

// Checks the values and writes them into `build`, with the shift (zero
// without one) and the bounding box if `vm` holds one (else bb_min and
// bb_max are NaN), in the shifted coordinates. Returns the fixed message of
// the first rejected value, empty when all are valid.
std::string applyOctreeOptions(const boost::program_options::variables_map& vm, const OctreeOptions& values,
                               BuildOptions& build);

}  // namespace vorlax
