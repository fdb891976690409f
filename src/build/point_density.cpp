#include "build/point_density.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include <thrust/functional.h>
#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>

#include "build/octree_checks.h"
#include "util/logging.h"
#include "util/progress.h"
#include "util/uninitialized_allocator.h"

namespace vorlax {

namespace build_tree_internal {

bool isValidPoint(const Point& p) {
  // Written so that NaN fails every test.
  if (!(p.confidence >= 0.001f) || !std::isfinite(p.confidence)) return false;
  if (!(p.scale > 0.f) || !std::isfinite(p.scale)) return false;
  return std::isfinite(p.position.x()) && std::isfinite(p.position.y()) && std::isfinite(p.position.z());
}

int pointLevel(const Octree& octree, float scale) {
  const float half_scale = 0.5f * scale;
  for (int k = 0; k <= kMaxLevel; ++k)
    if (half_scale > octree.voxel_size[k]) return std::max(k - 1, 0);
  return kMaxLevel;
}

std::vector<std::uint64_t> collectKeys(Octree& octree) {
  std::vector<std::uint64_t> keys;
  auto locked = octree.hashmap.lock_table();
  keys.reserve(locked.size());
  for (const auto& kv : locked) keys.push_back(kv.first);
  return keys;
}

namespace {

void sortDescending(std::vector<std::uint64_t>& keys) {
  thrust::sort(thrust::omp::par, keys.begin(), keys.end(), thrust::greater<std::uint64_t>());
}

// Adds `d` to the density stored under `key`, inserting the key when it is
// absent. Returns true when the key was inserted.
bool addDensity(Octree::HashMap& map, std::uint64_t key, float d) {
  return map.upsert(
      key, [d](std::uint32_t& v) { v = valueFromDensity(densityFromValue(v) + d); }, valueFromDensity(d));
}

// The body of addPointDensity, with the run indices as 32-bit integers for
// ordinary batches and 64-bit ones beyond 2^32 points.
template <typename Index>
DensityCounts addPointDensityImpl(Octree& octree, const std::vector<Point>& points, int max_depth_limit) {
  const std::int64_t n = static_cast<std::int64_t>(points.size());
  const int max_depth = std::min(std::max(max_depth_limit, 0), kMaxLevel);

  // Each point's leaf key and weight, sorted by key: the weights of a leaf
  // are then summed in the order of the input, and the points themselves
  // are never moved.
  WorkVector<std::uint64_t> keys(points.size());
  WorkVector<float> weights(points.size());
  LOG(INFO) << "sorting points..";

  std::uint64_t outside = 0, no_normal = 0, low_confidence = 0, no_scale = 0, too_fine = 0;
  // A sample that asks for a cell two levels finer than the deepest one.
  const float too_fine_half_scale = 0.25f * octree.voxel_size[kMaxLevel];
#pragma omp parallel for schedule(static) reduction(+ : outside, no_normal, low_confidence, no_scale, too_fine)
  for (std::int64_t i = 0; i < n; ++i) {
    const Point& p = points[i];
    keys[i] = 0;
    weights[i] = 0.f;
    if (!isValidPoint(p)) {
      // A sample outside the cube may have no scale either: the survey
      // estimates scales inside the cube only.
      if (p.normal.isZero()) ++no_normal;
      else if (!(p.confidence >= 0.001f) || !std::isfinite(p.confidence)) ++low_confidence;
      else if (!p.position.allFinite()) ++no_normal;
      else if (octree.computeKey(p.position, 0) == 0) ++outside;
      else ++no_scale;
      continue;
    }
    const int level = std::min(pointLevel(octree, p.scale), max_depth);
    const std::uint64_t key = octree.computeKey(p.position, level);
    keys[i] = key;
    if (key == 0) {
      ++outside;
      continue;
    }
    too_fine += 0.5f * p.scale <= too_fine_half_scale;
    weights[i] = computePointWeight(p.scale, octree.inv_voxel_size[level]) * p.confidence;
  }
  DensityCounts counts;
  counts.no_normal = no_normal;
  counts.low_confidence = low_confidence;
  counts.no_scale = no_scale;
  counts.outside = outside;
  counts.too_fine = too_fine;
  counts.filed = static_cast<std::uint64_t>(n) - counts.leftOut();
  if (outside > 0) LOG(WARN) << "There are " << outside << " points outside the bounding box";
  thrust::stable_sort_by_key(thrust::omp::par, keys.data(), keys.data() + n, weights.data());
  LOG(INFO) << "done";
  LOG(INFO) << points.size() << " valid points";

  // Runs of equal keys. Each thread counts the run starts of its own slice,
  // then writes them at its offset, so the starts come out in order.
  WorkVector<Index> run_start;
  run_start.reserve(65536);
  {
    const int nt = omp_get_max_threads();
    std::vector<std::int64_t> counts(nt + 1, 0);
#pragma omp parallel num_threads(nt)
    {
      const int t = omp_get_thread_num();
      const int team = omp_get_num_threads();
      const std::int64_t b = n * t / team, e = n * (t + 1) / team;
      std::int64_t c = 0;
      for (std::int64_t i = b; i < e; ++i)
        if (i == 0 || keys[i] != keys[i - 1]) ++c;
      counts[t + 1] = c;
#pragma omp barrier
#pragma omp single
      {
        for (int k = 0; k < team; ++k) counts[k + 1] += counts[k];
        run_start.resize(counts[team]);
      }
      std::int64_t pos = counts[t];
      for (std::int64_t i = b; i < e; ++i)
        if (i == 0 || keys[i] != keys[i - 1]) run_start[pos++] = static_cast<Index>(i);
    }
  }

  LOG(INFO) << "computing density";
  const std::int64_t runs = static_cast<std::int64_t>(run_start.size());
  // Room for every key of the batch up front, at most half full: the map
  // would otherwise double several times during the inserts below, each
  // time moving all entries while holding every lock, and inserts into a
  // nearly full cuckoo table take long chains of displacements. The inner
  // nodes added next fill part of the spare room.
  octree.hashmap.reserve(2 * (octree.hashmap.size() + static_cast<std::size_t>(runs)));
  std::atomic<std::uint64_t> processed{0};
#pragma omp parallel for schedule(dynamic, 128)
  for (std::int64_t r = 0; r < runs; ++r) {
    const std::int64_t b = run_start[r];
    const std::int64_t e = r + 1 < runs ? static_cast<std::int64_t>(run_start[r + 1]) : n;
    const std::uint64_t key = keys[b];
    if (key == 0) continue;
    float density = 0.f;
    for (std::int64_t i = b; i < e; ++i) density += weights[i];
    addDensity(octree.hashmap, key, density);

    processed.fetch_add(static_cast<std::uint64_t>(e - b), std::memory_order_relaxed);
  }
  // A line for every million points, after the loop.
  for (std::uint64_t millions = 1; millions <= processed.load() / 1000000; ++millions)
    progress::out() << millions << " M points processed\n";
  return counts;
}

}  // namespace
}  // namespace build_tree_internal

DensityCounts& DensityCounts::operator+=(const DensityCounts& o) {
  filed += o.filed;
  no_normal += o.no_normal;
  low_confidence += o.low_confidence;
  no_scale += o.no_scale;
  outside += o.outside;
  too_fine += o.too_fine;
  return *this;
}

std::string DensityCounts::leftOutText(bool with_outside) const {
  const std::uint64_t total = leftOut() - (with_outside ? 0 : outside);
  if (total == 0) return std::string();
  std::ostringstream text;
  text << total << " of " << (filed + leftOut()) << " samples left out:";
  const char* separator = " ";
  auto cause = [&](std::uint64_t n, const char* why) {
    if (n == 0) return;
    text << separator << n << " " << why;
    separator = ", ";
  };
  cause(no_normal, "with a normal of zero length or not finite, or a position that is not finite");
  cause(low_confidence, "with a confidence below 0.001");
  cause(no_scale, "with a scale that is not positive");
  if (with_outside) cause(outside, "outside the bounding box");
  return text.str();
}

std::string sampleUseProblem(const DensityCounts& counts, Octree& octree) {
  const std::uint64_t total = counts.filed + counts.leftOut();
  if (total > 0 && counts.filed == 0) return "no usable sample: " + counts.leftOutText(true);
  if (counts.too_fine <= counts.filed / 2) return std::string();
  // Samples finer than the deepest cells are fine where they still cover
  // many cells (a large scan, meshed a little coarser than its samples);
  // in a few cells their shape is lost.
  std::uint64_t deepest_cells = 0;
  {
    auto locked = octree.hashmap.lock_table();
    for (const auto& kv : locked) deepest_cells += keyLevel(kv.first) == kMaxLevel;
  }
  if (deepest_cells < kMinDeepestCells) {
    const Eigen::Vector3f extent = octree.bbox_max - octree.bbox_min;
    std::ostringstream message;
    message << "the bounding box is far too large for the samples: " << counts.too_fine << " of " << counts.filed
            << " samples are finer than the octree's deepest cells can hold (cell edge " << octree.voxel_size[kMaxLevel]
            << " at level " << kMaxLevel << " in a box of extent " << extent.maxCoeff()
            << ", " << deepest_cells << " cells hold them all); give a --bounding-box closer around the samples";
    return message.str();
  }
  return std::string();
}

DensityCounts addPointDensity(Octree& octree, const std::vector<Point>& points, int max_depth) {
  LOG(INFO) << "adding " << points.size() << " points";
  if (points.size() <= std::numeric_limits<std::uint32_t>::max())
    return build_tree_internal::addPointDensityImpl<std::uint32_t>(octree, points, max_depth);
  return build_tree_internal::addPointDensityImpl<std::uint64_t>(octree, points, max_depth);
}

void computeInnerNodesDensity(Octree& octree) {
  using namespace build_tree_internal;
  std::vector<std::uint64_t> keys = collectKeys(octree);
  if (keys.empty()) return;
  sortDescending(keys);

  std::size_t start = 0;
  int f = keyLevel(keys[0]);
  std::vector<std::uint64_t> new_parents;
  while (f > 0) {
    LOG(INFO) << "computing density for inner nodes on level " << f;
    const std::size_t end = getLevelEnd(keys.begin() + start, keys.end(), f) - keys.begin();
    new_parents.clear();
    const std::int64_t b = static_cast<std::int64_t>(start), e = static_cast<std::int64_t>(end);
#pragma omp parallel
    {
      // New parents are gathered per thread and handed over once, so the
      // critical section is entered once per thread instead of per key.
      std::vector<std::uint64_t> local;
#pragma omp for schedule(static) nowait
      for (std::int64_t i = b; i < e; ++i) {
        const std::uint64_t k = keys[i];
        const float d = densityFromValue(octree.hashmap.find(k));
        if (addDensity(octree.hashmap, parentKey(k), d * 0.125f)) local.push_back(parentKey(k));
      }
#pragma omp critical(inserted_keys)
      new_parents.insert(new_parents.end(), local.begin(), local.end());
    }
    // Every new parent has at least one child in this block, so they fit
    // over its tail; the next block then starts with them, followed by the
    // nodes of level f - 1 that existed already.
    std::copy(new_parents.begin(), new_parents.end(), keys.begin() + (end - new_parents.size()));
    start = end - new_parents.size();
    f = keyLevel(keys[start]);
  }
}

void removeLeavesBelowThreshold(Octree& octree, float threshold) {
  using namespace build_tree_internal;
  std::vector<std::uint64_t> keys = collectKeys(octree);
  if (keys.empty()) return;
  sortDescending(keys);

  // Levels from the deepest up: the children of a level are final when it
  // is visited, and the surviving ones mark their parents.
  std::vector<std::uint8_t> has_child(keys.size(), 0), erased(keys.size(), 0);
  std::size_t start = 0;
  while (start < keys.size()) {
    const int level = keyLevel(keys[start]);
    const std::size_t end = getLevelEnd(keys.begin() + start, keys.end(), level) - keys.begin();
    const std::int64_t b = static_cast<std::int64_t>(start), e = static_cast<std::int64_t>(end);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = b; i < e; ++i) {
      if (has_child[i]) continue;
      const std::uint64_t k = keys[i];
      const float d = densityFromValue(octree.hashmap.find(k));
      if (d < threshold) {
        octree.hashmap.erase(k);
        erased[i] = 1;
      }
    }
    markParents(keys, start, end, has_child, &erased);
    start = end;
  }
}

std::string surfaceSupportProblem(Octree& octree, std::uint64_t samples, int max_depth) {
  int deepest = -1;
  {
    auto locked = octree.hashmap.lock_table();
    for (const auto& kv : locked) deepest = std::max(deepest, keyLevel(kv.first));
  }
  // A depth limit the user chose below that level is theirs to judge.
  if (deepest < 0 || deepest >= std::min(kMinSurfaceLevel, max_depth)) return std::string();
  std::ostringstream message;
  message << "no surface can be found: ";
  if (samples < kFewSamples)
    message << "too few samples (" << samples << ")";
  else
    message << "the samples' scale is too large for the scene";
  const Eigen::Vector3f extent = octree.bbox_max - octree.bbox_min;
  message << ": every sample lands in an octree cell of level " << deepest << " or coarser (cell edge "
          << octree.voxel_size[deepest] << " for a scene of extent " << extent.maxCoeff()
          << "), and a surface needs cells of level " << kMinSurfaceLevel
          << " or finer; check the samples' scale ('psz' or 'value', --point-size, --point-scale-factor)";
  return message.str();
}

void initAttributes(Octree& octree) {
  using namespace build_tree_internal;
  std::vector<std::uint64_t> keys = collectKeys(octree);
  sortDescending(keys);
  std::vector<std::uint8_t> has_child(keys.size(), 0);
  markParents(keys, 0, keys.size(), has_child);
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t k = keys[i];
    NodeAttribute a;
    if (has_child[i]) {
      a.leaf = 0;
      a.original_level = 255;
    } else {
      a.leaf = 1;
      a.original_level = static_cast<std::uint8_t>(keyLevel(k));
    }
    octree.hashmap.update(k, a.toValue());
  }
}

}  // namespace vorlax
