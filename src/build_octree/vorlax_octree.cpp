// vorlax_octree: streams oriented point samples from PLY files into a sparse,
// balanced multiscale octree with per-node sample summaries and writes it as
// one compressed octree file for vorlax_surface.
//
// main() parses and validates the command line (errors go to standard error
// with status 1, before logging starts), fills the run settings, starts
// logging and runs build_octree(), the fixed pipeline:
//   count points -> [bounding box] -> densities -> prune -> balance ->
//   node data -> scale -> histograms -> Manhattan distance -> save.
// The input is never held whole: every pass streams it in batches.


#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>

#include <Eigen/Core>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "build_octree/ply_reader.h"
#include "build_tree/balance.h"
#include "build_tree/histograms.h"
#include "build_tree/node_data.h"
#include "build_tree/point_density.h"
#include "logging.h"
#include "octree.h"
#include "octree_io.h"
#include "settings.h"
#include "timer.h"
#include "version.h"
#include "voxel.h"

namespace po = boost::program_options;

namespace {

// Restores the numeric locale of the process when it goes out of scope.
class NumericLocaleGuard {
 public:
  NumericLocaleGuard() {
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    saved_ = current ? current : "C";
    std::setlocale(LC_NUMERIC, "C");
  }
  ~NumericLocaleGuard() { std::setlocale(LC_NUMERIC, saved_.c_str()); }

 private:
  std::string saved_;
};

// Nine evenly spaced edges from -h to h, their centres and unit weights.
void setHistogramBins(float h) {
  const float step = h / 4.f;
  float edge = -h;
  for (int k = 0; k < 8; ++k) {
    Voxel::distance_hist_bin_levels[k] = edge;
    edge += step;
  }
  Voxel::distance_hist_bin_levels[8] = h;
  for (int k = 0; k < 8; ++k) {
    Voxel::distance_hist_bin_center[k] =
        (Voxel::distance_hist_bin_levels[k] + Voxel::distance_hist_bin_levels[k + 1]) * 0.5f;
    Voxel::distance_hist_bin_weight[k] = 1.f;
  }
}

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
  NumericLocaleGuard locale_guard;
  const std::vector<std::string> fields = splitAtCommas(text);
  if (fields.size() != 6) return "cannot parse bounding box: not enough values\n";

  double values[6];
  for (int i = 0; i < 3; ++i) {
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
    if (end == begin || *end != '\0' || !std::isfinite(shift[i]))
      return "cannot parse shift: '" + fields[i] + "' is not a finite number\n";
  }
  return std::string();
}

using LeafList = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// Number of nodes per level, written to standard error.
void printNodeCensus(Octree& octree) {
  std::vector<long long> count(kMaxLevel + 1, 0);
  {
    auto locked = octree.hashmap.lock_table();
    for (const auto& kv : locked) ++count[keyLevel(kv.first)];
  }
  for (int i = 0; i <= kMaxLevel; ++i) std::cerr << "level " << i << ":\t" << count[i] << std::endl;
}

// Minimum, maximum and mean density per level, logged at INFO.
void logDensityStats(Octree& octree) {
  std::vector<float> mn(kMaxLevel + 1, std::numeric_limits<float>::max());
  std::vector<float> mx(kMaxLevel + 1, 0.f), sum(kMaxLevel + 1, 0.f);
  std::vector<long long> count(kMaxLevel + 1, 0);
  const auto& nd = octree.node_data;
  {
    auto locked = octree.hashmap.lock_table();
    for (const auto& kv : locked) {
      const int level = keyLevel(kv.first);
      float d;
      if (nd.histograms.empty()) {
        d = densityFromValue(kv.second);
      } else {
        const std::int32_t h = nd.histogram_idx[kv.second];
        d = h < 0 ? 0.f : halfToFloat(nd.histograms[h].hist_sum);
      }
      ++count[level];
      mn[level] = std::min(d, mn[level]);
      mx[level] = std::max(d, mx[level]);
      sum[level] += d;
    }
  }
  std::ostringstream out;
  out << "\n density stats\n";
  for (int l = 0; l <= kMaxLevel; ++l) {
    if (count[l] == 0) continue;
    out << "  level " << std::setw(2) << l << ":   min:" << std::setw(12) << mn[l] << "    max:" << std::setw(12)
        << mx[l] << "    avg:" << std::setw(12) << sum[l] / count[l] << "      #: " << count[l] << "\n";
  }
  LOG(INFO) << out.str();
}

bool hasNonFiniteValue(const Voxel& v) {
  for (const auto& o : v.orientations)
    if (halfIsNonFinite(o.weight)) return true;
  for (const Half& h : v.distance_hist)
    if (halfIsNonFinite(h)) return true;
  return halfIsNonFinite(v.r) || halfIsNonFinite(v.g) || halfIsNonFinite(v.b) || halfIsNonFinite(v.hist_sum);
}

// Reports the first stored record holding infinity or NaN; under the default
// log level the FATAL record ends the run before a broken file is written.
void checkVoxels(const Octree& octree) {
  for (const Voxel& v : octree.node_data.histograms) {
    if (hasNonFiniteValue(v)) LOG(FATAL) << FatVoxel(v);
  }
}

// Component-wise bounds of one batch. Samples with a non-finite position are
// ignored so that a single broken record cannot blow up the octree cube.
void accumulateBoundingBox(const std::vector<Point>& points, Eigen::Vector3f& batch_min, Eigen::Vector3f& batch_max) {
  batch_min.setConstant(std::numeric_limits<float>::max());
  batch_max.setConstant(-std::numeric_limits<float>::max());
  const std::int64_t n = static_cast<std::int64_t>(points.size());
#pragma omp parallel
  {
    const std::int64_t threads = omp_get_num_threads();
    const std::int64_t t = omp_get_thread_num();
    const std::int64_t share = n / threads, extra = n % threads;
    const std::int64_t begin = t * share + std::min(t, extra);
    const std::int64_t end = begin + share + (t < extra ? 1 : 0);
    Eigen::Vector3f local_min = Eigen::Vector3f::Constant(std::numeric_limits<float>::max());
    Eigen::Vector3f local_max = Eigen::Vector3f::Constant(-std::numeric_limits<float>::max());
    for (std::int64_t i = begin; i < end; ++i) {
      const Eigen::Vector3f& p = points[i].position;
      if (!p.allFinite()) continue;
      local_min = local_min.cwiseMin(p);
      local_max = local_max.cwiseMax(p);
    }
#pragma omp critical(bb_min_max)
    {
      batch_min = batch_min.cwiseMin(local_min);
      batch_max = batch_max.cwiseMax(local_max);
    }
  }
}

}  // namespace

void build_octree(const std::string& output_file, const std::vector<std::string>& input_files,
                  Eigen::Vector3f& bb_min, Eigen::Vector3f& bb_max, const std::array<double, 3>& shift) {
  setHistogramBins(settings::ramp_length);

  std::uint64_t total_points = 0;
  {
    ReadPoints counter(input_files);
    total_points = counter.getTotalNumberOfPoints();
  }
  LOG(INFO) << "total number of points: " << total_points;

  const std::uint64_t batches = total_points / settings::max_points_batch_size + 1;
  const std::uint64_t batch_size = total_points / batches + 1;
  LOG(INFO) << "batches: " << batches;
  LOG(INFO) << "points batch size: " << batch_size;

  std::vector<Point> points;
  // Streams every batch of the input through `process`.
  auto forEachBatch = [&](auto&& process) {
    ReadPoints reader(input_files, batch_size);
    reader.position_shift = shift;
    while (reader.readAsync(points) > 0) {
      process(points);
      points.clear();
    }
  };

  if (std::isnan(bb_min.x())) {
    std::cerr << " computing bounding box " << std::flush;
    bool first = true;
    forEachBatch([&](std::vector<Point>& batch) {
      Eigen::Vector3f batch_min, batch_max;
      accumulateBoundingBox(batch, batch_min, batch_max);
      if (first) {
        bb_min = batch_min;
        bb_max = batch_max;
        first = false;
      } else {
        bb_min = bb_min.cwiseMin(batch_min);
        bb_max = bb_max.cwiseMax(batch_max);
      }
      std::cerr << "." << std::flush;
    });
    std::cerr << "done\n";
    std::cerr << " bb_min: " << bb_min.transpose() << std::endl;
    std::cerr << " bb_max: " << bb_max.transpose() << std::endl;
    if (first || !bb_min.allFinite() || !bb_max.allFinite() || !(bb_max.array() >= bb_min.array()).all())
      throw std::runtime_error("cannot compute a bounding box: the input files contain no point with a finite position");
  }

  // Data that no octree can hold ends the run here, before the long passes.
  const std::string box_problem = Octree::boxProblem(bb_min, bb_max);
  if (!box_problem.empty()) throw std::runtime_error(box_problem);
  if (shift != std::array<double, 3>{0.0, 0.0, 0.0}) {
    std::ostringstream message;
    message << std::setprecision(17) << " shift: (" << shift[0] << ", " << shift[1] << ", " << shift[2]
            << ") is subtracted from every position; the octree and the mesh are in these shifted coordinates";
    std::cerr << message.str() << std::endl;
    LOG(INFO) << message.str();
  }

  auto octree = std::make_unique<Octree>(bb_min, bb_max);

  std::cerr << " adding points to grid" << std::endl;
  forEachBatch([&](std::vector<Point>& batch) { addPointDensity(*octree, batch); });
  std::cerr << "done\n";

  printNodeCensus(*octree);
  logDensityStats(*octree);
  computeInnerNodesDensity(*octree);
  logDensityStats(*octree);
  removeLeavesBelowThreshold(*octree, settings::density_threshold);
  if (octree->hashmap.size() == 0) {
    std::ostringstream message;
    message << "the octree is empty: no sample inside the bounding box reaches the density threshold "
            << settings::density_threshold << " (check the samples' scale and confidence, --bounding-box and "
            << "--density-threshold)";
    throw std::runtime_error(message.str());
  }

  timer::start("balance octree");
  initAttributes(*octree);
  balanceTree2(*octree);
  timer::stop("balance octree");

  timer::start("initNodeData");
  initNodeData(*octree);
  timer::stop("initNodeData");

  timer::start("computeScaleFunction");
  computeScaleFunction(*octree);
  timer::stop("computeScaleFunction");

  printNodeCensus(*octree);

  LeafList leaf_list;
  computeListOfLeafNodes(leaf_list, *octree);
  forEachBatch([&](std::vector<Point>& batch) { computeHistogramsGather(*octree, leaf_list, batch); });
  std::vector<Point>().swap(points);

  checkVoxels(*octree);
  computeInnerNodesHistograms(*octree);
  checkVoxels(*octree);

  octree->node_data.histograms.shrink_to_fit();
  LeafList().swap(leaf_list);

  logDensityStats(*octree);

  computeManhattanDistance(*octree, settings::density_threshold);

  std::ostringstream report;
  report << "\n";
  timer::printToStream(report, "", timer::AutoCommon, timer::ByName, true);
  LOG(INFO) << report.str();

  saveOctree(output_file, *octree);
}

int main(int argc, char** argv) {
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);
  po::options_description all;

  std::string output_file;
  std::string bounding_box_text, shift_text;
  std::vector<std::string> input_files;
  double density_threshold = 3, point_scale_factor = 1, filter_radius = 3, point_size = 0;
  int max_depth = 21, minloglevel = 2;
  long long batch_size = 67108864;

  // clang-format off
  options.add_options()
    ("output,o", po::value<std::string>(&output_file)->required(), "Output octree file")
    ("density-threshold", po::value<double>(&density_threshold)->default_value(3), "Minimum point density for valid nodes")
    ("max-depth", po::value<int>(&max_depth)->default_value(21), "Maximum octree depth [5,..,21]")
    ("point-scale-factor", po::value<double>(&point_scale_factor)->default_value(1), "Scales the size of the points")
    ("filter-radius", po::value<double>(&filter_radius)->default_value(3), "Filter radius 'h' of the reconstruction filter (0<h<=4)")
    ("bounding-box", po::value<std::string>(&bounding_box_text), "Bounding box in the form \"xmin,ymin,zmin,xmax,ymax,zmax\"")
    ("shift", po::value<std::string>(&shift_text), "Subtracts \"x,y,z\" from every position (and from the bounding box) while reading; the octree and the mesh are in the shifted coordinates. For data far from the origin, such as georeferenced scans")
    ("help", "Print this help");
  advanced.add_options()
    ("input", po::value<std::vector<std::string>>(&input_files), "Input ply file")
    ("point-size", po::value<double>(&point_size)->default_value(0), "constant user defined scale value")
    ("batch-size", po::value<long long>(&batch_size)->default_value(67108864), "Number of points processed per batch")
    ("minloglevel", po::value<int>(&minloglevel)->default_value(2), "minimum log level, INFO=0, WARN=1, FATAL=2")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on
  all.add(options).add(advanced);
  po::positional_options_description positional;
  positional.add("input", -1);

  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    if (vm.count("help") || vm.count("helpa") || argc < 2) {
      std::cerr << "Usage: vorlax_octree [OPTIONS] input.ply ... \n" << options << "\n";
      if (vm.count("helpa")) std::cerr << advanced << "\n";
      return 0;
    }
    po::notify(vm);
    if (vm.count("version")) {
      std::cerr << "vorlax_octree " << vorlax_version << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  if (input_files.empty()) {
    std::cerr << "No input files given\n";
    return 1;
  }
  for (const auto& f : input_files) {
    if (!boost::filesystem::exists(f)) {
      std::cerr << "File '" << f << "' does not exist!\n";
      return 1;
    }
  }

  settings::hostname = readHostname();

  // Values that overflow float, and infinities, are rejected with the rest.
  settings::point_scale_factor = static_cast<float>(point_scale_factor);
  if (!(settings::point_scale_factor > 0) || !std::isfinite(settings::point_scale_factor)) {
    std::cerr << "Invalid value for 'point-scale-factor'\n";
    return 1;
  }
  settings::ramp_length = static_cast<float>(filter_radius);
  if (!(settings::ramp_length > 0 && settings::ramp_length <= 4)) {
    std::cerr << "Invalid value for 'filter-radius'\n";
    return 1;
  }
  settings::density_threshold = static_cast<float>(density_threshold);
  if (!(settings::density_threshold > 0) || !std::isfinite(settings::density_threshold)) {
    std::cerr << "Invalid value for 'density-threshold'\n";
    return 1;
  }
  settings::max_depth = max_depth;
  if (max_depth < 5 || max_depth > 21) {
    std::cerr << "Invalid value for 'max-depth'\n";
    return 1;
  }
  settings::point_size = static_cast<float>(point_size);
  if (!(settings::point_size >= 0) || !std::isfinite(settings::point_size)) {
    std::cerr << "Invalid value for 'point-size'\n";
    return 1;
  }
  if (batch_size < 1048576) {
    std::cerr << "Invalid value for 'batch-size'\n";
    return 1;
  }
  settings::max_points_batch_size = static_cast<std::uint64_t>(batch_size);

  std::array<double, 3> shift{0.0, 0.0, 0.0};
  if (vm.count("shift")) {
    const std::string error = parseShift(shift_text, shift);
    if (!error.empty()) {
      std::cerr << error;
      return 1;
    }
  }

  const float nan = std::numeric_limits<float>::quiet_NaN();
  Eigen::Vector3f bb_min = Eigen::Vector3f::Constant(nan);
  Eigen::Vector3f bb_max = Eigen::Vector3f::Constant(nan);
  if (vm.count("bounding-box")) {
    Eigen::Vector3d box_min, box_max;
    std::string error = parseBoundingBox(bounding_box_text, box_min, box_max);
    if (error.empty()) {
      const Eigen::Vector3d s(shift[0], shift[1], shift[2]);
      bb_min = (box_min - s).cast<float>();
      bb_max = (box_max - s).cast<float>();
      if (!(bb_max.array() > bb_min.array()).all()) error = "invalid bounding box\n";
    }
    if (!error.empty()) {
      std::cerr << error;
      return 1;
    }
  }

  init_logging("vorlax_octree", minloglevel);
  {
    std::ostringstream command_line;
    command_line << "\ncommand line:\n\n";
    for (int i = 0; i < argc; ++i) command_line << argv[i] << " ";
    command_line << "\n\n";
    LOG(INFO) << command_line.str();
  }

  // Errors of the pipeline (unreadable or malformed input, unwritable output,
  // exhausted memory) end the run with one clear line and status 1.
  try {
    build_octree(output_file, input_files, bb_min, bb_max, shift);
  } catch (const std::bad_alloc&) {
    std::cerr << "vorlax_octree: out of memory; try a smaller --batch-size\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "vorlax_octree: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
