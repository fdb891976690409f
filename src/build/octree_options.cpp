/*
 * Declares the builder's command-line options and turns their parsed values into a BuildOptions.
 * addOctreeOptions binds the options to an OctreeOptions, which is filled when the caller stores
 * and notifies its variables_map; applyOctreeOptions has to come after that. The shift is parsed
 * ahead of the bounding box because the box is moved by it. Errors travel as returned text ending
 * in a newline, and an empty string means success.
 */
#include "build/octree_options.h"

#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

#include <boost/program_options.hpp>

namespace vorlax {

namespace po = boost::program_options;

namespace {

// Restores the numeric locale of the process when it goes out of scope.
class NumericLocaleGuard {
 public:
  // setlocale acts on the whole process, so other threads must not read or format numbers while a
  // guard is alive.
  NumericLocaleGuard() {
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    // The text setlocale returns may be overwritten by the next call, so it is copied before the
    // locale is switched.
    saved_ = current ? current : "C";
    std::setlocale(LC_NUMERIC, "C");
  }
  ~NumericLocaleGuard() { std::setlocale(LC_NUMERIC, saved_.c_str()); }

 private:
  std::string saved_;
};

// Fields of a comma-separated list (a trailing comma adds no empty field).
std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> fields;
  std::istringstream in(text);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields;
}

// Parses "xmin,ymin,zmin,xmax,ymax,zmax" with a decimal point whatever the
// process locale. The values are kept in double so that a --shift can be
// subtracted before they are rounded to float. Returns an empty string on
// success, else the message.
std::string parseBoundingBox(const std::string& text, Eigen::Vector3d& bb_min, Eigen::Vector3d& bb_max) {
  // strtod takes its decimal point from LC_NUMERIC; under a comma locale "1.5" would stop at 1.
  // The guard restores the locale on every return path.
  NumericLocaleGuard locale_guard;
  const std::vector<std::string> fields = splitAtCommas(text);
  if (fields.size() != 6) return "cannot parse bounding box: not enough values\n";

  double values[6];
  for (int i = 0; i < 3; ++i) {
    // Both bounds of an axis are read together, in the order 0, 3, 1, 4, 2, 5, so when fields 1
    // and 3 are both bad the message names field 3.
    for (int j : {i, i + 3}) {
      const char* begin = fields[j].c_str();
      char* end = nullptr;
      values[j] = std::strtod(begin, &end);
      if (end == begin) return "cannot parse bounding box: '" + fields[j] + "' is not a float\n";
    }
  }
  for (int i = 0; i < 3; ++i) {
    bb_min[i] = values[i];
    bb_max[i] = values[i + 3];
  }
  for (int i = 0; i < 3; ++i) {
    // The bounds are compared after rounding to float: 1 and 1.00000001 become equal and are
    // refused, as is a bound too large for float.
    const float lo = static_cast<float>(bb_min[i]), hi = static_cast<float>(bb_max[i]);
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) return "invalid bounding box\n";
  }
  return std::string();
}

// Parses the --shift text "x,y,z" (three finite numbers, nothing else).
// Returns an empty string on success, else the message.
std::string parseShift(const std::string& text, std::array<double, 3>& shift) {
  NumericLocaleGuard locale_guard;
  const std::vector<std::string> fields = splitAtCommas(text);
  if (fields.size() != 3) return "cannot parse shift: expected \"x,y,z\"\n";
  for (int i = 0; i < 3; ++i) {
    const char* begin = fields[i].c_str();
    char* end = nullptr;
    shift[i] = std::strtod(begin, &end);
    // The number must reach the end of its field, so "1.5m" and "2 " are refused, while leading
    // blanks pass because strtod skips them.
    if (end == begin || *end != '\0' || !std::isfinite(shift[i]))
      return "cannot parse shift: '" + fields[i] + "' is not a finite number\n";
  }
  return std::string();
}

}  // namespace

// `values` must outlive the parsing, since the options keep pointers to its members. The bounding
// box and the shift have no default, so that vm.count tells whether they were given.
// --curvature-correction is bound to nothing and changes no value.
void addOctreeOptions(po::options_description& options, po::options_description& advanced, OctreeOptions& values) {
  // clang-format off
  options.add_options()
    ("density-threshold", po::value<double>(&values.density_threshold)->default_value(3), "Minimum point density for valid nodes")
    ("max-depth", po::value<int>(&values.max_depth)->default_value(21), "Maximum octree depth [5,..,21]")
    ("point-scale-factor", po::value<double>(&values.point_scale_factor)->default_value(1), "Scales the size of the points")
    ("filter-radius", po::value<double>(&values.filter_radius)->default_value(3), "Filter radius 'h' of the reconstruction filter (0<h<=4)")
    ("bounding-box", po::value<std::string>(&values.bounding_box), "Bounding box in the form \"xmin,ymin,zmin,xmax,ymax,zmax\"")
    ("shift", po::value<std::string>(&values.shift), "Subtracts \"x,y,z\" from every position (and from the bounding box) while reading; the octree and the mesh are in the shifted coordinates. For data far from the origin, such as georeferenced scans");
  advanced.add_options()
    ("point-size", po::value<double>(&values.point_size)->default_value(0), "constant user defined scale value")
    ("batch-size", po::value<long long>(&values.batch_size)->default_value(16777216), "Number of points processed per batch (at least 1048576). Memory: the batches take at most about 125 bytes per point of this size (2 GiB at the default) whatever the input's size, on top of about 120 bytes per octree node (docs/memory.md)")
    ("no-curvature-correction", po::bool_switch(&values.no_curvature_correction), "Measure each sample's signed distance along its normal alone instead of along the bisector of its normal and the mean normal of its side of the surface around the node. Tangent planes then lie off curved surfaces towards the convex side, and vorlax_surface does not fit the surface to the samples (docs/architecture.md, \"Curvature\")")
    ("curvature-correction", po::bool_switch(), "The default; kept for scripts that ask for it");
  // clang-format on
}

// Stops at the first rejected value, with the fields up to it already written; `build` is complete
// only when the result is empty.
std::string applyOctreeOptions(const po::variables_map& vm, const OctreeOptions& values, BuildOptions& build) {
  // Values that overflow float, and infinities, are rejected with the rest.
  build.point_scale_factor = static_cast<float>(values.point_scale_factor);
  // The negated comparison also rejects NaN. The test follows the cast, so 1e-50, which rounds to
  // zero in float, is refused too.
  if (!(build.point_scale_factor > 0) || !std::isfinite(build.point_scale_factor))
    return "Invalid value for 'point-scale-factor'\n";
  build.filter_radius = static_cast<float>(values.filter_radius);
  // The upper limit already excludes infinity, so no finite test is needed here.
  if (!(build.filter_radius > 0 && build.filter_radius <= 4)) return "Invalid value for 'filter-radius'\n";
  build.density_threshold = static_cast<float>(values.density_threshold);
  if (!(build.density_threshold > 0) || !std::isfinite(build.density_threshold)) return "Invalid value for 'density-threshold'\n";
  build.max_depth = values.max_depth;
  if (values.max_depth < 5 || values.max_depth > 21) return "Invalid value for 'max-depth'\n";
  build.point_size = static_cast<float>(values.point_size);
  // Zero is accepted here, unlike in the tests above, because it is the default.
  if (!(build.point_size >= 0) || !std::isfinite(build.point_size)) return "Invalid value for 'point-size'\n";
  // Compared while still signed: a negative size would turn into a huge count in the cast below.
  if (values.batch_size < 1048576) return "Invalid value for 'batch-size' (at least 1048576 points)\n";
  build.max_batch_points = static_cast<std::uint64_t>(values.batch_size);
  build.curvature_correction = !values.no_curvature_correction;

  std::array<double, 3>& shift = build.shift;
  Eigen::Vector3f& bb_min = build.bb_min;
  Eigen::Vector3f& bb_max = build.bb_max;
  // Cleared first, so that a reused `build` keeps no earlier shift and the box below can subtract
  // it unconditionally.
  shift = {0.0, 0.0, 0.0};
  if (vm.count("shift")) {
    const std::string error = parseShift(values.shift, shift);
    if (!error.empty()) return error;
  }

  // NaN marks a box that was not given. It equals nothing, itself included, so test for it with
  // isnan.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  bb_min = Eigen::Vector3f::Constant(nan);
  bb_max = Eigen::Vector3f::Constant(nan);
  if (vm.count("bounding-box")) {
    Eigen::Vector3d box_min, box_max;
    const std::string error = parseBoundingBox(values.bounding_box, box_min, box_max);
    if (!error.empty()) return error;
    const Eigen::Vector3d s(shift[0], shift[1], shift[2]);
    // Subtracted in double, then rounded. With a shift of 500000, a bound of 500000.26 becomes
    // 0.26; rounded to float first it would be 500000.25 and give 0.25.
    bb_min = (box_min - s).cast<float>();
    bb_max = (box_max - s).cast<float>();
    // Tested again because the shift can collapse a valid box: 0 to 1 shifted by 1e9 gives two
    // bounds that round to the same float.
    if (!(bb_max.array() > bb_min.array()).all()) return "invalid bounding box\n";
  }
  return std::string();
}

}  // namespace vorlax
