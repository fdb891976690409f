/*
 * Declares the octree command line options and carries their parsed values into the global
 * settings, checking ranges on the way. addOctreeOptions binds each option to a field of an
 * OctreeOptions, which boost fills when the caller runs notify, so that must happen before
 * applyOctreeOptions. Errors come back as message text, and an empty string means success.
 */
#include "build_octree/octree_options.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

#include <boost/program_options.hpp>

#include "settings.h"

namespace po = boost::program_options;

namespace {

// Restores the numeric locale of the process when it goes out of scope.
class NumericLocaleGuard {
 public:
  NumericLocaleGuard() {
    // setlocale may reuse the storage behind the returned name on its next call, so the name is
    // copied before the switch to "C".
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    saved_ = current ? current : "C";
    std::setlocale(LC_NUMERIC, "C");
  }
  ~NumericLocaleGuard() { std::setlocale(LC_NUMERIC, saved_.c_str()); }

 private:
  std::string saved_;
};

// Parses "xmin,ymin,zmin,xmax,ymax,zmax" with a decimal point whatever the
// process locale. Returns an empty string on success, else the message.
std::string parseBoundingBox(const std::string& text, Eigen::Vector3f& bb_min, Eigen::Vector3f& bb_max) {
  // strtof follows the numeric locale; under one with a decimal comma, "1.5" would stop at the
  // point. The locale belongs to the whole process, so other threads see the change until this
  // returns.
  NumericLocaleGuard locale_guard;
  std::vector<std::string> fields;
  std::istringstream in(text);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  // An empty field between two commas counts here and fails in strtof below, but getline yields no
  // field after a trailing comma.
  if (fields.size() != 6) return "cannot parse bounding box: not enough values\n";

  float values[6];
  for (int i = 0; i < 3; ++i) {
    for (int j : {i, i + 3}) {
      const char* begin = fields[j].c_str();
      char* end = nullptr;
      values[j] = std::strtof(begin, &end);
      if (end == begin) return "cannot parse bounding box: '" + fields[j] + "' is not a float\n";
    }
  }
  for (int i = 0; i < 3; ++i) {
    bb_min[i] = values[i];
    bb_max[i] = values[i + 3];
  }
  for (int i = 0; i < 3; ++i) {
    // strtof also accepts "inf" and "nan", hence the finiteness test. A box with no extent on some
    // axis is rejected too.
    if (!std::isfinite(bb_min[i]) || !std::isfinite(bb_max[i]) || !(bb_max[i] > bb_min[i]))
      return "invalid bounding box\n";
  }
  return std::string();
}

}  // namespace

// The options keep pointers into values, so it must outlive the parsing and notify.
void addOctreeOptions(po::options_description& options, po::options_description& advanced, OctreeOptions& values) {
  // clang-format off
  options.add_options()
    ("density-threshold", po::value<double>(&values.density_threshold)->default_value(3), "Minimum point density for valid nodes")
    ("max-depth", po::value<int>(&values.max_depth)->default_value(21), "Maximum octree depth [5,..,21]")
    ("point-scale-factor", po::value<double>(&values.point_scale_factor)->default_value(1), "Scales the size of the points")
    ("filter-radius", po::value<double>(&values.filter_radius)->default_value(3), "Filter radius 'h' of the reconstruction filter (0<h<=4)")
    ("bounding-box", po::value<std::string>(&values.bounding_box), "Bounding box in the form \"xmin,ymin,zmin,xmax,ymax,zmax\"");
  advanced.add_options()
    ("point-size", po::value<double>(&values.point_size)->default_value(0), "constant user defined scale value")
    ("batch-size", po::value<long long>(&values.batch_size)->default_value(67108864), "Number of points processed per batch");
  // clang-format on
}

std::string applyOctreeOptions(const po::variables_map& vm, const OctreeOptions& values, Eigen::Vector3f& bb_min,
                               Eigen::Vector3f& bb_max) {
  settings::point_scale_factor = static_cast<float>(values.point_scale_factor);
  // The checks run on the float that is kept, so a tiny double that rounds to 0 is rejected.
  // Written as !(x > 0), they also catch NaN. Each setting is assigned before its check, so an
  // error leaves the earlier ones changed.
  if (!(settings::point_scale_factor > 0)) return "Invalid value for 'point-scale-factor'\n";
  settings::ramp_length = static_cast<float>(values.filter_radius);
  if (!(settings::ramp_length > 0 && settings::ramp_length <= 4)) return "Invalid value for 'filter-radius'\n";
  settings::density_threshold = static_cast<float>(values.density_threshold);
  if (!(settings::density_threshold > 0)) return "Invalid value for 'density-threshold'\n";
  settings::max_depth = values.max_depth;
  if (values.max_depth < 5 || values.max_depth > 21) return "Invalid value for 'max-depth'\n";
  settings::point_size = static_cast<float>(values.point_size);
  if (!(settings::point_size >= 0)) return "Invalid value for 'point-size'\n";
  // Checking the signed value first keeps a negative size from turning into a huge unsigned one.
  if (values.batch_size < 1048576) return "Invalid value for 'batch-size'\n";
  settings::max_points_batch_size = static_cast<std::uint64_t>(values.batch_size);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN corners tell the caller that no box was given; the option has no default, so count is 0
  // unless the user sets it.
  bb_min = Eigen::Vector3f::Constant(nan);
  bb_max = Eigen::Vector3f::Constant(nan);
  if (vm.count("bounding-box")) return parseBoundingBox(values.bounding_box, bb_min, bb_max);
  return std::string();
}
