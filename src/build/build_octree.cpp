#include "build/build_octree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>

#include "build/input_survey.h"
#include "build/balance.h"
#include "build/histograms.h"
#include "build/node_data.h"
#include "build/point_density.h"
#include "util/errors.h"
#include "util/logging.h"
#include "util/memory_release.h"
#include "octree/octree.h"
#include "octree_file/octree_file.h"
#include "util/progress.h"
#include "util/timer.h"
#include "octree/voxel.h"

namespace vorlax {

namespace {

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

// Number of nodes per level, written to standard error. Reads the node
// vector once it is filled, the map before.
void printNodeCensus(Octree& octree) {
  std::vector<long long> count(kMaxLevel + 1, 0);
  if (!octree.node_data.keys.empty()) {
    for (const std::uint64_t key : octree.node_data.keys) ++count[keyLevel(key)];
  } else {
    auto locked = octree.hashmap.lock_table();
    for (const auto& kv : locked) ++count[keyLevel(kv.first)];
  }
  for (int i = 0; i <= kMaxLevel; ++i) progress::out() << "level " << i << ":\t" << count[i] << std::endl;
}

// Minimum, maximum and mean density per level: the map's densities before
// the node vector is filled, the records' weights after.
std::string densityStats(Octree& octree) {
  std::vector<float> mn(kMaxLevel + 1, std::numeric_limits<float>::max());
  std::vector<float> mx(kMaxLevel + 1, 0.f), sum(kMaxLevel + 1, 0.f);
  std::vector<long long> count(kMaxLevel + 1, 0);
  auto add = [&](int level, float d) {
    ++count[level];
    mn[level] = std::min(d, mn[level]);
    mx[level] = std::max(d, mx[level]);
    sum[level] += d;
  };
  const auto& nd = octree.node_data;
  if (!nd.keys.empty()) {
    const std::size_t n = nd.keys.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t h = nd.histograms.empty() ? -1 : nd.histogram_idx[i];
      add(keyLevel(nd.keys[i]), h < 0 ? 0.f : halfToFloat(nd.histograms[h].hist_sum));
    }
  } else {
    auto locked = octree.hashmap.lock_table();
    for (const auto& kv : locked) add(keyLevel(kv.first), densityFromValue(kv.second));
  }
  std::ostringstream out;
  out << "\n density stats\n";
  for (int l = 0; l <= kMaxLevel; ++l) {
    if (count[l] == 0) continue;
    out << "  level " << std::setw(2) << l << ":   min:" << std::setw(12) << mn[l] << "    max:" << std::setw(12)
        << mx[l] << "    avg:" << std::setw(12) << sum[l] / count[l] << "      #: " << count[l] << "\n";
  }
  return out.str();
}

// Logs the density statistics at INFO; they are only gathered when INFO
// records are kept (a log statement evaluates its operands only then).
void logDensityStats(Octree& octree) { LOG(INFO) << densityStats(octree); }

bool hasNonFiniteValue(const Voxel& v) {
  for (const auto& o : v.orientations)
    if (halfIsNonFinite(o.weight)) return true;
  for (const Half& h : v.distance_hist)
    if (halfIsNonFinite(h)) return true;
  return halfIsNonFinite(v.r) || halfIsNonFinite(v.g) || halfIsNonFinite(v.b) || halfIsNonFinite(v.hist_sum);
}

// Reports the first stored record holding infinity or NaN as a FATAL
// record, which throws: the run ends before a broken file is written. The
// records are scanned in parallel.
void checkVoxels(const Octree& octree) {
  const auto& records = octree.node_data.histograms;
  const std::int64_t n = static_cast<std::int64_t>(records.size());
  std::int64_t first_bad = n;
#pragma omp parallel for schedule(static) reduction(min : first_bad)
  for (std::int64_t i = 0; i < n; ++i)
    if (hasNonFiniteValue(records[i])) first_bad = std::min(first_bad, i);
  if (first_bad < n) LOG(FATAL) << FatVoxel(records[first_bad]);
}

}  // namespace

void buildOctree(const PointSource& source, const BuildOptions& options, const std::string& output_file) {
  setHistogramBins(options.filter_radius);
  const HistogramOptions histogram_options{options.filter_radius, options.curvature_correction};

  const std::uint64_t total_points = source.sampleCount();
  LOG(INFO) << "total number of points: " << total_points;

  const std::uint64_t batch_size = batchSizeFor(total_points, options.max_batch_points);
  LOG(INFO) << "batches: " << (total_points + batch_size - 1) / batch_size;
  LOG(INFO) << "points batch size: " << batch_size;

  const std::array<double, 3>& shift = options.shift;
  const BuildInput input{&source, batch_size, SampleAdjustments{shift, options.point_size, options.point_scale_factor}};
  // The survey says itself how many samples its box leaves out.
  const bool user_box = !std::isnan(options.bb_min[0]);
  timer::start("survey input");
  const InputSurvey survey = surveyInput(input, total_points, options.bb_min, options.bb_max);
  timer::stop("survey input");
  const Eigen::Vector3f bb_min = survey.bb_min;
  const Eigen::Vector3f bb_max = survey.bb_max;
  const RecordsCallback estimate_scale = survey.scaleEstimator();
  // Each pass over the input shows how far it has read.
  auto forEachInputBatch = [&](const std::string& stage, const BatchCallback& process) {
    ProgressLine line(stage, total_points);
    forEachBatch(
        input,
        [&](std::vector<Point>& batch) {
          process(batch);
          line.advance(batch.size());
        },
        estimate_scale);
    line.finish();
  };

  // Data that no octree can hold ends the run here, before the long passes.
  const std::string box_problem = Octree::boxProblem(bb_min, bb_max);
  if (!box_problem.empty()) throw InputError(box_problem);
  if (shift != std::array<double, 3>{0.0, 0.0, 0.0}) {
    std::ostringstream message;
    message << std::setprecision(17) << " shift: (" << shift[0] << ", " << shift[1] << ", " << shift[2]
            << ") is subtracted from every position; the octree and the mesh are in these shifted coordinates";
    progress::out() << message.str() << std::endl;
    LOG(INFO) << message.str();
  }

  auto octree = std::make_unique<Octree>(bb_min, bb_max);

  timer::start("point density");
  progress::out() << " adding points to grid" << std::endl;
  DensityCounts counts;
  forEachInputBatch("reading points (density)",
                    [&](std::vector<Point>& batch) { counts += addPointDensity(*octree, batch, options.max_depth); });
  progress::out() << "done\n";
  const std::string use_problem = sampleUseProblem(counts, *octree);
  if (!use_problem.empty()) throw InputError(use_problem);
  const std::string left_out = counts.leftOutText(user_box);
  if (!left_out.empty()) {
    progress::out() << " " << left_out << std::endl;
    LOG(INFO) << left_out;
  }

  printNodeCensus(*octree);
  logDensityStats(*octree);
  computeInnerNodesDensity(*octree);
  logDensityStats(*octree);
  removeLeavesBelowThreshold(*octree, options.density_threshold);
  timer::stop("point density");
  if (octree->hashmap.size() == 0) {
    std::ostringstream message;
    message << "the octree is empty: no sample inside the bounding box reaches the density threshold "
            << options.density_threshold << " (check the samples' scale and confidence, --bounding-box and "
            << "--density-threshold)";
    throw InputError(message.str());
  }
  const std::string support_problem = surfaceSupportProblem(*octree, total_points, options.max_depth);
  if (!support_problem.empty()) throw InputError(support_problem);

  // From here on the nodes live in the node vectors; the map is released.
  timer::start("balance octree and initNodeData");
  initAttributes(*octree);
  balanceToNodeData(*octree);
  timer::stop("balance octree and initNodeData");

  timer::start("computeScaleFunction");
  computeScaleFunction(*octree);
  timer::stop("computeScaleFunction");

  printNodeCensus(*octree);

  timer::start("histogram gather");
  // The gather's peak holds the batch and the leaf records: the key index is
  // not needed there and is rebuilt for the inner nodes' records, and the
  // small blocks freed by the earlier phases go back to the system.
  octree->node_index.clear();
  trimFreedMemory();
  LeafList leaf_list;
  computeListOfLeafNodes(leaf_list, *octree);
  timer::stop("histogram gather");
  // When the input is read in more than one batch the leaves' sums are kept
  // in the support store, in float and double, and the records written once
  // after the last batch, so that they do not depend on the split.
  // Bisector distances are measured along the mean normals of whole
  // supports: those are summed over all batches but the first beforehand
  // (the histograms' first batch adds its own). Plain distances need no
  // means: every batch of the histograms adds its own sums.
  std::unique_ptr<SupportSumsStore> support_sums;
  if (batch_size < total_points) support_sums = std::make_unique<SupportSumsStore>(leaf_list.size());
  if (support_sums && options.curvature_correction) {
    timer::start("support sums");
    bool first = true;
    forEachInputBatch("reading points (support normals)", [&](std::vector<Point>& batch) {
      if (first) {
        first = false;
        std::vector<Point>().swap(batch);
        return;
      }
      computeSupportSums(*octree, leaf_list, batch, *support_sums, histogram_options);
    });
    LOG(INFO) << "support sums: " << support_sums->memoryBytes() << " bytes";
    timer::stop("support sums");
  }
  timer::start("histogram gather");
  forEachInputBatch("reading points (histograms)", [&](std::vector<Point>& batch) {
    computeHistogramsGather(*octree, leaf_list, batch, support_sums.get(), histogram_options);
  });
  if (support_sums) writeSupportRecords(*octree, leaf_list, *support_sums, histogram_options);
  support_sums.reset();
  LeafList().swap(leaf_list);
  timer::stop("histogram gather");

  // The records keep the room reserved for one per node: it was never
  // touched, so it holds no memory, and shrinking would copy them all.
  timer::start("inner histograms and checks");
  checkVoxels(*octree);
  computeInnerNodesHistograms(*octree);
  octree->node_index.clear();
  checkVoxels(*octree);

  logDensityStats(*octree);
  timer::stop("inner histograms and checks");

  timer::start("Manhattan distance");
  computeManhattanDistance(*octree, options.density_threshold);
  timer::stop("Manhattan distance");

  timer::start("save octree");
  octree->bisector_distances = options.curvature_correction;
  saveOctree(output_file, *octree);
  timer::stop("save octree");

  std::ostringstream report;
  report << "\n";
  timer::printToStream(report, "", timer::AutoCommon, timer::ByName, true);
  LOG(INFO) << report.str();
}

}  // namespace vorlax
