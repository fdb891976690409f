#include "build/input_survey.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <omp.h>

#include "build/block_groups.h"
#include "util/errors.h"
#include "util/logging.h"
#include "octree/octree.h"
#include "util/progress.h"
#include "util/timer.h"

namespace vorlax {

std::uint64_t batchSizeFor(std::uint64_t total_points, std::uint64_t max_batch) {
  const std::uint64_t batches = total_points / max_batch + 1;
  return std::min(total_points / batches + 1, max_batch);
}

void forEachBatch(const BuildInput& input, const BatchCallback& process, const RecordsCallback& on_records) {
  input.source->forEachBatch(
      input.batch_size, input.adjust,
      [&](std::vector<Point>& points) {
        progress::checkInterrupt();
        process(points);
      },
      on_records);
}

namespace {

struct Box {
  Eigen::Vector3f min = Eigen::Vector3f::Constant(std::numeric_limits<float>::max());
  Eigen::Vector3f max = Eigen::Vector3f::Constant(-std::numeric_limits<float>::max());
  std::uint64_t count = 0;

  void add(const Eigen::Vector3f& p) {
    min = min.cwiseMin(p);
    max = max.cwiseMax(p);
    ++count;
  }
  void add(const Box& o) {
    min = min.cwiseMin(o.min);
    max = max.cwiseMax(o.max);
    count += o.count;
  }
};

std::string formatBox(const Box& box) {
  std::ostringstream out;
  out << std::setprecision(6) << "(" << box.min.x() << ", " << box.min.y() << ", " << box.min.z() << ") to ("
      << box.max.x() << ", " << box.max.y() << ", " << box.max.z() << ")";
  return out.str();
}

// The box of the samples of a batch for which `keep` holds, in parallel.
template <class Keep>
Box batchBox(const std::vector<Point>& points, const Keep& keep) {
  Box total;
  const std::int64_t n = static_cast<std::int64_t>(points.size());
#pragma omp parallel
  {
    Box local;
#pragma omp for schedule(static) nowait
    for (std::int64_t i = 0; i < n; ++i)
      if (keep(points[i])) local.add(points[i].position);
#pragma omp critical(bb_min_max)
    total.add(local);
  }
  return total;
}

bool hasPosition(const Point& p) { return p.position.allFinite(); }
// Samples that the octree can use, whatever their scale.
bool isUsable(const Point& p) { return p.confidence >= 0.001f && p.position.allFinite(); }

// A few samples per file, spread evenly over it, to describe its spacings.
struct FileSamples {
  static constexpr std::uint64_t kPerFile = 4096;
  std::uint64_t stride = 1;
  std::uint64_t seen = 0;
  std::vector<std::pair<Eigen::Vector3f, Eigen::Vector3f>> samples;  // position, normal
};

struct Counts {
  std::unique_ptr<SampleSpacing> spacing;
  Box left_out;  // samples outside the cube
};

// One pass that counts the samples per block of the cube around `box`.
Counts countSamples(const BuildInput& input, std::uint64_t total_points, const Eigen::Vector3f& bb_min,
                    const Eigen::Vector3f& bb_max, std::vector<FileSamples>& per_file) {
  Eigen::Vector3f origin;
  float edge;
  Octree::cubeOf(bb_min, bb_max, origin, edge);
  Counts counts;
  counts.spacing = std::make_unique<SampleSpacing>(origin.cast<double>(), double(edge), total_points);
  for (auto& f : per_file) {
    f.seen = 0;
    f.samples.clear();
  }
  const Eigen::Vector3f cube_max = origin + Eigen::Vector3f::Constant(edge);
  auto collect = [&per_file](std::size_t file, bool, Point* first, std::size_t n, int) {
    FileSamples& f = per_file[file];
    for (std::size_t i = 0; i < n; ++i, ++f.seen)
      if (f.seen % f.stride == 0 && isUsable(first[i])) f.samples.emplace_back(first[i].position, first[i].normal);
  };
  timer::start("survey: counting samples");
  progress::out() << " counting samples " << std::flush;
  forEachBatch(
      input,
      [&](std::vector<Point>& batch) {
        counts.spacing->addBatch(batch);
        counts.left_out.add(batchBox(batch, [&](const Point& p) {
          return isUsable(p) && !((p.position.array() >= origin.array()).all() &&
                                  (p.position.array() < cube_max.array()).all());
        }));
        progress::out() << "." << std::flush;
      },
      collect);
  progress::out() << "done" << std::endl;
  LOG(INFO) << "sample counts: levels 1 to " << counts.spacing->finestLevel() << ", "
            << counts.spacing->blocksCounted() << " blocks, " << counts.spacing->bytes() / 1048576.0 << " MiB";
  timer::stop("survey: counting samples");
  return counts;
}

// Weighted quantile of (value, weight) pairs; sorts them.
double quantile(std::vector<std::pair<double, double>>& values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  double total = 0.0;
  for (const auto& v : values) total += v.second;
  double below = 0.0;
  for (const auto& v : values) {
    below += v.second;
    if (below >= q * total) return v.first;
  }
  return values.back().first;
}

// Spacings of a file's samples, weighted by the samples each stands for.
std::vector<std::pair<double, double>> sampleSpacings(const SampleSpacing& spacing, const FileSamples& f) {
  std::vector<std::pair<double, double>> values;
  values.reserve(f.samples.size());
  for (const auto& [position, normal] : f.samples) {
    const double s = spacing.spacing(position, normal);
    if (s > 0.0) values.emplace_back(s, double(f.stride));
  }
  return values;
}

// The finest level whose blocks are at least kIsolationSpacings median
// spacings wide.
int isolationLevel(const SampleSpacing& spacing, double median_spacing) {
  const double block_edge = InputSurvey::kIsolationSpacings * median_spacing;
  for (int level = spacing.finestLevel(); level > 1; --level)
    if (2.0 * spacing.cellEdge(level) >= block_edge) return level;
  return 1;
}

// The box and count of the samples of each group that are not isolated,
// in one pass. Every thread adds the samples of its own groups, so the
// boxes do not depend on the threads or the batches.
std::vector<Box> groupBoxes(const BuildInput& input, const BlockGroups& groups) {
  std::vector<Box> boxes(groups.size());
  std::vector<std::uint32_t> group_of;
  forEachBatch(input, [&](std::vector<Point>& batch) {
    const std::int64_t n = static_cast<std::int64_t>(batch.size());
    group_of.resize(batch.size());
#pragma omp parallel
    {
#pragma omp for schedule(static)
      for (std::int64_t i = 0; i < n; ++i)
        group_of[i] = isUsable(batch[i]) ? groups.groupOf(batch[i].position) : BlockGroups::kNone;
      const std::uint32_t thread = omp_get_thread_num(), threads = omp_get_num_threads();
      for (std::int64_t i = 0; i < n; ++i)
        if (group_of[i] != BlockGroups::kNone && group_of[i] % threads == thread)
          boxes[group_of[i]].add(batch[i].position);
    }
    progress::out() << "." << std::flush;
  });
  return boxes;
}

float boxGap(const Box& a, const Box& b) {
  return (a.min - b.max).cwiseMax(b.min - a.max).cwiseMax(0.f).norm();
}

// Which groups are clumps of outliers rather than parts of the scene. The
// largest groups that together hold all but kClusterFraction of the samples
// are the scene; each of the others is an outlier cluster when its samples
// lie within one median spacing of each other (they span no surface) or
// when it is far smaller than the scene (kClusterSmaller times at least)
// and farther from the scene's box than the scene is wide.
std::vector<bool> outlierClusters(const std::vector<Box>& boxes, double median_spacing) {
  std::vector<std::uint32_t> order(boxes.size());
  for (std::uint32_t g = 0; g < order.size(); ++g) order[g] = g;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return boxes[a].count > boxes[b].count; });
  std::uint64_t total = 0;
  for (const Box& b : boxes) total += b.count;
  const double scene_share = (1.0 - InputSurvey::kClusterFraction) * double(total);
  Box scene;
  std::size_t k = 0;
  while (k < order.size() && double(scene.count) < scene_share) scene.add(boxes[order[k++]]);
  const float scene_extent = scene.count > 0 ? (scene.max - scene.min).maxCoeff() : 0.f;
  std::vector<bool> cluster(boxes.size(), false);
  for (; k < order.size(); ++k) {
    const Box& b = boxes[order[k]];
    if (b.count == 0) continue;
    const float extent = (b.max - b.min).maxCoeff();
    const bool clump = double((b.max - b.min).norm()) <= median_spacing;
    const bool far = extent * InputSurvey::kClusterSmaller <= scene_extent && boxGap(b, scene) > scene_extent;
    cluster[order[k]] = clump || far;
  }
  return cluster;
}

// The box of the samples that are neither isolated nor in an outlier
// cluster (see InputSurvey).
Box keptBox(const BuildInput& input, const SampleSpacing& field, double median_spacing) {
  const int level = isolationLevel(field, median_spacing);
  const BlockGroups groups(field, level, InputSurvey::kIsolatedBelow);
  const std::vector<Box> boxes = groupBoxes(input, groups);
  const std::vector<bool> cluster = outlierClusters(boxes, median_spacing);
  Box kept;
  std::size_t clusters = 0;
  for (std::size_t g = 0; g < boxes.size(); ++g) {
    if (cluster[g]) ++clusters;
    else if (boxes[g].count > 0) kept.add(boxes[g]);
  }
  LOG(INFO) << "isolated samples at level " << level << ": " << boxes.size() << " groups of blocks, " << clusters
            << " of them outlier clusters";
  return kept;
}

}  // namespace

RecordsCallback InputSurvey::scaleEstimator() const {
  if (!spacing) return nullptr;
  const std::shared_ptr<const SampleSpacing> field = spacing;
  const std::vector<bool> estimate = estimate_scale;
  return [field, estimate](std::size_t file, bool, Point* first, std::size_t n, int threads) {
    if (file >= estimate.size() || !estimate[file]) return;
    const std::int64_t count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && count >= 4096)
    for (std::int64_t i = 0; i < count; ++i)
      first[i].scale = static_cast<float>(kScalePerSpacing * field->spacing(first[i].position, first[i].normal));
  };
}

InputSurvey surveyInput(const BuildInput& input, std::uint64_t total_points, const Eigen::Vector3f& user_min,
                        const Eigen::Vector3f& user_max) {
  InputSurvey survey;
  bool any_estimate = false;
  const PointSource& source = *input.source;
  std::vector<FileSamples> per_file(source.partCount());
  for (std::size_t f = 0; f < source.partCount(); ++f) {
    const bool estimate = !(input.adjust.point_size > 0.f) && !source.partHasScale(f);
    survey.estimate_scale.push_back(estimate);
    any_estimate |= estimate;
    per_file[f].stride = std::max<std::uint64_t>(1, source.partSampleCount(f) / FileSamples::kPerFile);
  }

  const bool user_box = !std::isnan(user_min.x());
  if (user_box) {
    survey.bb_min = user_min;
    survey.bb_max = user_max;
    if (!any_estimate) return survey;
  } else {
    timer::start("survey: bounding box");
    progress::out() << " computing bounding box " << std::flush;
    Box raw;
    forEachBatch(input, [&](std::vector<Point>& batch) {
      raw.add(batchBox(batch, hasPosition));
      progress::out() << "." << std::flush;
    });
    progress::out() << "done" << std::endl;
    timer::stop("survey: bounding box");
    if (raw.count == 0)
      throw InputError("cannot compute a bounding box: the input files contain no point with a finite position");
    survey.bb_min = raw.min;
    survey.bb_max = raw.max;
    // Samples all at one spot have no octree: the builder says so, with
    // nothing to count.
    if (raw.min == raw.max) return survey;
  }

  Counts counts;
  for (int round = 0;; ++round) {
    counts = countSamples(input, total_points, survey.bb_min, survey.bb_max, per_file);
    if (user_box || round + 1 == InputSurvey::kMaxBoxRounds) break;
    std::vector<std::pair<double, double>> all;
    for (const auto& f : per_file) {
      auto values = sampleSpacings(*counts.spacing, f);
      all.insert(all.end(), values.begin(), values.end());
    }
    const double median = quantile(all, 0.5);
    if (!(median > 0.0)) break;
    timer::start("survey: isolated samples");
    progress::out() << " looking for isolated samples " << std::flush;
    const Box kept = keptBox(input, *counts.spacing, median);
    progress::out() << "done" << std::endl;
    timer::stop("survey: isolated samples");
    if (kept.count == 0 || (kept.min == survey.bb_min && kept.max == survey.bb_max)) break;
    survey.bb_min = kept.min;
    survey.bb_max = kept.max;
  }
  if (!user_box) {
    progress::out() << " bb_min: " << survey.bb_min.transpose() << std::endl;
    progress::out() << " bb_max: " << survey.bb_max.transpose() << std::endl;
    // A box no octree can hold ends the run with its own message: the
    // samples outside it are not what went wrong.
    if (counts.left_out.count > 0 && Octree::boxProblem(survey.bb_min, survey.bb_max).empty()) {
      std::ostringstream message;
      message << counts.left_out.count << (counts.left_out.count == 1 ? " sample" : " samples")
              << " far from the rest left out (within "
              << formatBox(counts.left_out) << "); --bounding-box keeps them";
      progress::warn(message.str());
    }
  }

  if (any_estimate) {
    for (std::size_t f = 0; f < source.partCount(); ++f) {
      if (!survey.estimate_scale[f]) continue;
      auto values = sampleSpacings(*counts.spacing, per_file[f]);
      const double factor = InputSurvey::kScalePerSpacing * input.adjust.scale_factor;
      std::ostringstream message;
      message << std::setprecision(3) << "'" << source.partName(f)
              << "' has no scale property: scales estimated from the sample spacing (median "
              << factor * quantile(values, 0.5) << ", 5th\u201395th percentile " << factor * quantile(values, 0.05)
              << "\u2013" << factor * quantile(values, 0.95) << ")";
      progress::out() << message.str() << std::endl;
      LOG(INFO) << message.str();
    }
    survey.spacing = std::move(counts.spacing);
  }
  return survey;
}

}  // namespace vorlax
