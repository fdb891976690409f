#include "build/histograms.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>

#include "build/octree_checks.h"
#include "build/point_density.h"
#include "build/probe_points.h"
#include "build/support_sums.h"
#include "util/errors.h"
#include "util/half.h"
#include "util/huge_pages.h"
#include "util/logging.h"
#include "util/memory_release.h"
#include "util/progress.h"
#include "octree/voxel.h"

namespace vorlax {

namespace {

// Finished records are capped at this total weight.
constexpr float kMaxHistSum = 128.f;
// Between batches records are capped only at this total weight, far below
// the largest half (65504), so that histogram and colour sums stay finite.
constexpr float kGatherHistSumLimit = 32768.f;

// A point takes part in the histograms when it would take part in point
// insertion and its normal is usable.
bool isUsablePoint(const Point& p) { return build_tree_internal::isValidPoint(p) && p.normal.allFinite(); }

// What the leaf loop reads of a point besides its position (24 bytes
// instead of the 36 of a Point): the position is read from ProbePoints.
struct GatherSample {
  Eigen::Vector3f normal;
  float confidence;
  float scale;
  std::uint8_t color[3];
  std::uint8_t seed;  // nearest seed cluster of the normal

  GatherSample() : normal(Eigen::Vector3f::Zero()), confidence(0.f), scale(0.f), color{0, 0, 0}, seed(0) {}
  explicit GatherSample(const Point& p)
      : normal(p.normal),
        confidence(p.confidence),
        scale(p.scale),
        color{p.color[0], p.color[1], p.color[2]},
        seed(static_cast<std::uint8_t>(build_tree_internal::nearestSeedCluster(p.normal))) {}
};

// Point cell tree: every cell that holds points, at the point level and
// every coarser level, with the contiguous range of its points (points are
// sorted by cell key) and the contiguous range of its child cells. Cells are
// stored level by level, coarsest first, each level in ascending key order,
// so a cell's children are consecutive entries of the next level.
struct PointCell {
  std::uint64_t key = 0;
  std::uint32_t first = 0;        // first point
  std::int32_t count = 0;         // number of points
  std::uint32_t child_begin = 0;  // first child cell
  std::uint32_t child_count = 0;  // number of child cells (0 at the point level)
};

class PointCellTree {
 public:
  // `keys` holds the point-level cell key of each (sorted) point.
  PointCellTree(const std::vector<std::uint64_t>& keys, std::size_t skip, std::int64_t n, int point_level) {
    std::vector<std::vector<PointCell>> levels(point_level + 1);
    auto& finest = levels[point_level];
    for (std::int64_t i = 0; i < n;) {
      std::int64_t j = i + 1;
      while (j < n && keys[skip + j] == keys[skip + i]) ++j;
      PointCell cell;
      cell.key = keys[skip + i];
      cell.first = static_cast<std::uint32_t>(i);
      cell.count = static_cast<std::int32_t>(j - i);
      finest.push_back(cell);
      i = j;
    }
    for (int l = point_level - 1; l >= 0; --l) {
      const auto& below = levels[l + 1];
      auto& cur = levels[l];
      for (std::size_t b = 0; b < below.size(); ++b) {
        const PointCell& c = below[b];
        const std::uint64_t pk = parentKey(c.key);
        if (!cur.empty() && cur.back().key == pk) {
          cur.back().count += c.count;
          ++cur.back().child_count;
        } else {
          PointCell parent;
          parent.key = pk;
          parent.first = c.first;
          parent.count = c.count;
          parent.child_begin = static_cast<std::uint32_t>(b);
          parent.child_count = 1;
          cur.push_back(parent);
        }
      }
    }
    std::size_t total = 0;
    for (const auto& l : levels) total += l.size();
    cells_.reserve(total);
    for (int l = 0; l <= point_level; ++l) {
      const std::uint32_t next_offset = static_cast<std::uint32_t>(cells_.size() + levels[l].size());
      for (PointCell c : levels[l]) {
        c.child_begin += next_offset;
        cells_.push_back(c);
      }
      std::vector<PointCell>().swap(levels[l]);
    }
    std::size_t capacity = 16;
    while (capacity < 2 * total) capacity <<= 1;
    assignPrefaulted(slots_, capacity);
    mask_ = capacity - 1;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      std::size_t s = OctreeKeyHash()(cells_[i].key) & mask_;
      while (slots_[s].key != 0) s = (s + 1) & mask_;
      slots_[s].key = cells_[i].key;
      slots_[s].cell = static_cast<std::uint32_t>(i);
    }
  }

  const PointCell& cell(std::uint32_t i) const { return cells_[i]; }

  // Position of the cell with `key`, or -1.
  std::int64_t find(std::uint64_t key) const {
    std::size_t s = OctreeKeyHash()(key) & mask_;
    while (slots_[s].key != 0) {
      if (slots_[s].key == key) return slots_[s].cell;
      s = (s + 1) & mask_;
    }
    return -1;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;  // 0 = empty
    std::uint32_t cell = 0;
  };
  std::vector<PointCell> cells_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// A point cell waiting to be tested against a leaf's support.
struct CellVisit {
  std::uint32_t cell;
  int level;
  Eigen::Vector3f center;
};

// Cells with at most this many points are never split: testing their points
// one by one costs less than visiting their children.
constexpr std::int32_t kMinSplitCount = 24;

// Squared distances from a point to the nearest and the farthest point of
// an axis-aligned cube.
struct BoxDistances {
  float near2, far2;
};

BoxDistances boxDistances(const Eigen::Vector3f& p, const Eigen::Vector3f& center, float half_edge) {
  BoxDistances out{0.f, 0.f};
  for (int i = 0; i < 3; ++i) {
    const float a = std::fabs(p[i] - center[i]);
    const float d = std::max(a - half_edge, 0.f);
    out.near2 += d * d;
    out.far2 += (a + half_edge) * (a + half_edge);
  }
  return out;
}

// Size of the per-thread memory of recent point-cell look-ups (power of 2).
constexpr std::size_t kRecentCells = 256;
// Points of a cell tested against a leaf's support at a time.
constexpr std::uint32_t kHitRun = 16384;
// Record slots a thread of the gather takes at a time.
constexpr std::size_t kRecordBlock = 64;
// Survivors of one leaf's support kept for binning (24 bytes each); a leaf
// with more walks its support a second time instead.
constexpr std::size_t kMaxHeldHits = std::size_t(1) << 18;

// The direction along which the distances of a seed cluster's samples are
// measured. Each sample's tangent plane lies off a curved surface by
// about d^2 / 2r at tangential distance d (r the radius of curvature),
// always towards the convex side, and the plane through the sample normal
// to the mean normal of its side of the surface by about as much the other
// way. Along their bisector, (n + m) / 2, the two cancel: on a sphere the
// distance from the leaf centre is exactly the true distance times
// (1 + cos a) / 2 (a the angle between n and m), so the zero of the
// histogram does not move whatever the curvature. The mean m is taken over
// the seed clusters within the merge angle of the sample's own, so that
// samples of another side (a thin part's far side, the other face of an
// edge) neither enter it nor are measured along it. A seed cluster without
// weight gets zero. Without the correction the gather measures along n
// alone and needs none of this.
//
// m is taken over the whole support: over this batch when it is the whole
// input, else over the sums of all batches gathered before the histograms
// (support_sums.h), so that every batch is measured along the same means.
void referenceNormals(const SeedClusters& sums, Eigen::Vector3f (&out)[kSeedCount]) {
  Eigen::Vector3f unit[kSeedCount];
  for (int j = 0; j < kSeedCount; ++j) {
    const float len = sums[j].dir.norm();
    unit[j] = len > 0.f ? Eigen::Vector3f(sums[j].dir / len) : Eigen::Vector3f::Zero();
  }
  for (int j = 0; j < kSeedCount; ++j) {
    out[j].setZero();
    if (sums[j].weight <= 0.f) continue;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (int k = 0; k < kSeedCount; ++k)
      if (sums[k].weight > 0.f && unit[j].dot(unit[k]) > kClusterMergeCos) mean += sums[k].dir;
    const float len = mean.norm();
    if (len > 0.f) out[j] = (0.5f / len) * mean;
  }
}

Eigen::Vector3f cellCenter(const Octree& octree, std::uint64_t key) {
  return octree.computeVoxelCenter(Octree::computeCoord(key));
}

// True when the value would not survive packing as a finite half.
bool packsNonFinite(float v) { return halfIsNonFinite(floatToHalfNearest(v)); }

// Node indices of the eight children of `key` (-1 for a missing child). The
// children of a complete family are consecutive in the descending key
// order, child 7 first, so one lookup finds them all; the index is asked
// per child only when the family is incomplete.
void childIndices(const Octree::NodeData& nd, const NodeIndex& index, std::uint64_t key, std::int64_t (&out)[8]) {
  const auto& keys = nd.keys;
  const std::int64_t j0 = index.find(childKey(key, 0));
  if (j0 >= 7) {
    bool complete = true;
    for (unsigned j = 0; j < 8 && complete; ++j) complete = keys[j0 - j] == childKey(key, j);
    if (complete) {
      for (unsigned j = 0; j < 8; ++j) out[j] = j0 - j;
      return;
    }
  }
  for (unsigned j = 0; j < 8; ++j) out[j] = index.find(childKey(key, j));
}

void scaleFatVoxel(FatVoxel& v, float factor) {
  for (auto& o : v.orientations) o.weight *= factor;
  for (float& x : v.distance_hist) x *= factor;
  v.r *= factor;
  v.g *= factor;
  v.b *= factor;
}

// The gathered leaf records hold unmerged seed-wise cluster sums and totals
// capped only against overflow; every one of them is merged and capped
// here, the same way whatever the batches were.
void finishLeafRecords(std::vector<Voxel>& records) {
  const std::int64_t n = static_cast<std::int64_t>(records.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    FatVoxel v(records[i]);
    v += FatVoxel();  // merges the clusters
    if (v.hist_sum >= kMaxHistSum) {
      scaleFatVoxel(v, kMaxHistSum / v.hist_sum);
      v.hist_sum = kMaxHistSum;
    }
    records[i] = v;
  }
}

// Moves the records that leaves gained in this batch, slots
// [first, end), down over the slots no leaf took (the unused ends of the
// threads' last blocks, all near the end), keeping their order, and cuts the
// vector back to the records in use.
void closeRecordGaps(Octree::NodeData& nd, const LeafList& list, std::size_t first, std::size_t end) {
  auto& records = nd.histograms;
  const std::int64_t n_leaves = static_cast<std::int64_t>(list.size());
  std::vector<std::int32_t> moved_to(end - first, -1);
#pragma omp parallel for schedule(static)
  for (std::int64_t li = 0; li < n_leaves; ++li) {
    const std::int32_t index = nd.histogram_idx[list[li]];
    if (index >= 0 && static_cast<std::size_t>(index) >= first) moved_to[index - first] = 0;
  }
  std::size_t next = first;
  for (std::size_t slot = first; slot < end; ++slot) {
    if (moved_to[slot - first] < 0) continue;
    if (next != slot) records[next] = records[slot];
    moved_to[slot - first] = static_cast<std::int32_t>(next++);
  }
  if (next != end) {
#pragma omp parallel for schedule(static)
    for (std::int64_t li = 0; li < n_leaves; ++li) {
      std::int32_t& index = nd.histogram_idx[list[li]];
      if (index >= 0 && static_cast<std::size_t>(index) >= first) index = moved_to[index - first];
    }
  }
  records.resize(next);
}

// Moves records[k] to records[to[k]] for every k in [0, n) with to[k] >= 0,
// where `to` increases over those k and no destination holds a record that
// is not itself moved: records moving down are moved in ascending order and
// records moving up in descending order, so that no record is overwritten
// before it has moved (a destination below its record can only hold a
// record that moves down and comes earlier, one above only a record that
// moves up and comes later). Each pass streams through memory once.
void moveMonotone(std::vector<Voxel>& records, const std::vector<std::int32_t>& to, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (to[k] >= 0 && to[k] < static_cast<std::int64_t>(k)) records[to[k]] = records[k];
  for (std::size_t k = n; k-- > 0;)
    if (to[k] > static_cast<std::int64_t>(k)) records[to[k]] = records[k];
}

// When the leaf records lie in node order (the first batch gives every leaf
// the slot of its place in the leaf list), gives every record its final
// place before the inner records are computed: places are handed out in
// node order, the leaf records move to theirs in two streaming passes, slots
// of leaves without a record are dropped, and the inner nodes marked
// `wanted` get the places their records will be written to. Returns false,
// changing nothing, when the leaf records are not in node order.
bool placeRecordsInNodeOrder(Octree::NodeData& nd, std::int32_t wanted) {
  auto& records = nd.histograms;
  const std::size_t slots = records.size();
  std::int64_t last = -1;
  for (const std::int32_t h : nd.histogram_idx) {
    if (h < 0) continue;
    if (h <= last || static_cast<std::size_t>(h) >= slots) return false;
    last = h;
  }
  std::vector<std::int32_t> to;
  assignPrefaulted(to, slots, std::int32_t(-1));
  std::int64_t next = 0;
  for (std::int32_t& h : nd.histogram_idx) {
    if (h >= 0) {
      to[h] = static_cast<std::int32_t>(next);
      h = static_cast<std::int32_t>(next++);
    } else if (h == wanted) {
      h = static_cast<std::int32_t>(next++);
    }
  }
  const std::size_t kept = static_cast<std::size_t>(next);
  if (kept > slots) resizePrefaulted(records, kept);
  moveMonotone(records, to, slots);
  records.resize(kept);
  return true;
}

// Renumbers the records in node order, so that the record vector (and the
// octree file) does not depend on which thread gave a node its record first,
// and drops records that no node refers to. Records are moved in place,
// along the cycles of the permutation.
void sortRecordsByNode(Octree::NodeData& nd) {
  auto& records = nd.histograms;
  const std::size_t n_records = records.size();
  std::vector<std::int64_t> target;
  assignPrefaulted(target, n_records, std::int64_t(-1));
  std::int64_t next = 0;
  for (std::int32_t& index : nd.histogram_idx) {
    if (index < 0 || static_cast<std::size_t>(index) >= n_records || target[index] >= 0) continue;
    target[index] = next;
    index = static_cast<std::int32_t>(next++);
  }
  const std::size_t kept = static_cast<std::size_t>(next);
  for (std::int64_t& t : target)
    if (t < 0) t = next++;  // dropped below, after the records that stay
  // Each step of a cycle misses the cache twice, on the record and on the
  // target it goes to next: both are fetched a step ahead.
  for (std::size_t i = 0; i < n_records; ++i) {
    while (target[i] != static_cast<std::int64_t>(i)) {
      const std::int64_t j = target[i];
      const std::int64_t k = target[j];
      __builtin_prefetch(&target[k]);
      __builtin_prefetch(&records[k]);
      __builtin_prefetch(reinterpret_cast<const char*>(&records[k]) + sizeof(Voxel) - 1);
      std::swap(records[i], records[j]);
      target[j] = j;
      target[i] = k;
    }
  }
  records.resize(kept);
}

}  // namespace

namespace build_tree_internal {

DistanceBinner::DistanceBinner() {
  for (int k = 0; k < 8; ++k) {
    center_[k] = Voxel::distance_hist_bin_center[k];
    weight_[k] = Voxel::distance_hist_bin_weight[k];
  }
  const float step = (center_[7] - center_[0]) / 7.f;
  bool even = step > 0.f && std::isfinite(step);
  for (int k = 0; k < 7 && even; ++k) even = std::fabs(center_[k + 1] - center_[k] - step) <= 1e-5f * step;
  if (even) inv_step_ = 1.f / step;
}

int addToDistanceHistogram(float (&hist)[8], float t, float w) { return DistanceBinner().add(hist, t, w); }

int nearestSeedCluster(const Eigen::Vector3f& n) {
  float best = -1.f;
  int best_index = 0;
  for (int i = 0; i < 20; ++i) {
    const float* s = global_init_orientation_clusters[i];
    const float dot = n.x() * s[0] + n.y() * s[1] + n.z() * s[2];
    if (dot > best) {
      best = dot;
      best_index = i;
    }
  }
  return best_index;
}

// Distance, in units of the leaf's scale, beyond which no point reaches the
// minimum kernel weight 0.001: (h^2 - q)^3 * kernel_constant >= 0.001 needs
// q <= h^2 - cbrt(0.001 / kernel_constant). Widened by a relative 1e-4, far
// more than the rounding of the weight, so that it never cuts off a point
// the weight test would keep.
float minimumWeightRadius(float h, float kernel_constant) {
  const double h2 = double(h) * double(h);
  const double r_min = std::cbrt(0.001 / double(kernel_constant)) * (1.0 - 1e-4);
  const double q_max = std::min(std::max(h2 - r_min, 0.0), h2);
  return static_cast<float>(std::sqrt(q_max) * (1.0 + 1e-4));
}

int pointCellLevel(int deepest_leaf_level, float h) {
  int coarsen = 0;
  if (!std::isfinite(h))
    coarsen = deepest_leaf_level;
  else if (h > 1.f)
    coarsen = static_cast<int>(std::ceil(std::log2(static_cast<double>(h))));
  return std::max(0, deepest_leaf_level - coarsen);
}

}  // namespace build_tree_internal

void computeListOfLeafNodes(LeafList& list, Octree& octree) {
  const auto& nd = octree.node_data;
  list.clear();
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  reserveHuge(list, static_cast<std::size_t>(n));  // at most one entry per node, so it never moves
  const std::int64_t chunk = 1024;
  const std::int64_t n_chunks = (n + chunk - 1) / chunk;
  int min_level = kMaxLevel + 1, max_level = -1;

#pragma omp parallel
  {
    LeafList local;
    local.reserve(chunk);
#pragma omp for ordered schedule(static, 1)
    for (std::int64_t c = 0; c < n_chunks; ++c) {
      local.clear();
      int lmin = kMaxLevel + 1, lmax = -1;
      const std::int64_t end = std::min(n, (c + 1) * chunk);
      for (std::int64_t i = c * chunk; i < end; ++i) {
        if (!nd.is_leaf[i]) continue;
        local.push_back(static_cast<std::uint32_t>(i));
        const int l = keyLevel(nd.keys[i]);
        lmin = std::min(lmin, l);
        lmax = std::max(lmax, l);
      }
#pragma omp ordered
      {
        list.insert(list.end(), local.begin(), local.end());
        min_level = std::min(min_level, lmin);
        max_level = std::max(max_level, lmax);
      }
    }
  }
  if (list.empty())
    LOG(INFO) << "leaf level range is empty";
  else
    LOG(INFO) << "leaf level range is " << min_level << "-" << max_level;
}

namespace {

// What every thread of the leaf loop reads: the batch in cell key order,
// its point-cell tree and the support's constants.
struct GatherInput {
  const Octree& octree;
  const PointCellTree& cells;
  const build_tree_internal::ProbePoints& probe;
  const std::vector<GatherSample>& samples;
  int point_level;
  float h;                // support radius in units of a leaf's scale
  float kernel_constant;  // of the kernel weight (h^2 - q)^3 * kernel_constant
  float weight_radius;    // see minimumWeightRadius
  build_tree_internal::DistanceBinner binner;
};

// One thread's summing of leaf supports: walks the point cells over a
// leaf's support and adds the survivors' weights, seed clusters, colour and
// signed distances. With kCorrectCurvature a distance is measured along the
// bisector of the sample's normal and its side's mean normal (see
// referenceNormals), which needs the clusters first: the survivors are
// held and binned afterwards, or, for a support too full to hold them, the
// support is walked a second time. Without it the distances are binned as
// the survivors come, in one walk, with nothing else per survivor.
template <bool kCorrectCurvature>
class LeafGatherer {
 public:
  explicit LeafGatherer(const GatherInput& in) : in_(in), recent_(kRecentCells, {0, -1}), hits_(2 * kHitRun) {
    stack_.reserve(64);
    parts_.reserve(64);
  }

  // Sums the support of the leaf with this key and scale into `acc` and
  // `clusters` (both cleared first); returns how many samples contributed.
  // With the correction, `whole` holds the sums of the leaf's whole support
  // over all batches, or is null when this batch is the whole input (its
  // own sums are then the whole): the distances are measured along its
  // means, and the total weight of `acc` and `clusters` are its own, the
  // same in every batch.
  std::int64_t gather(std::uint64_t leaf_key, float s, FatVoxel& acc, SeedClusters& clusters,
                      const SeedSums* whole = nullptr) {
    startLeaf(leaf_key, s);
    acc = FatVoxel();
    clusters = emptySeedClusters();
    acc_ = &acc;
    clusters_ = &clusters;
    if (kCorrectCurvature && whole) {
      // The means are known before the walk: the survivors are binned as
      // they come.
      clusters = whole->clusters();
      acc.hist_sum = static_cast<float>(whole->total());
      referenceNormals(clusters, reference_);
      known_reference_ = true;
      walk();
      known_reference_ = false;
      return contributions_;
    }
    walk();
    if (kCorrectCurvature && contributions_ > 0) binHeld(sums_, clusters);
    return contributions_;
  }

  // The same for a batch whose seed-wise sums go to those of the leaf's
  // support in the store (see computeHistogramsGather): `sums` holds the
  // other batches' sums on entry and this batch's added on return. With the
  // correction this is the one batch that the store's sums miss, and its
  // survivors are binned along the means of the sums so completed, which
  // also give `acc` its total weight and `clusters`. Without it the
  // survivors are binned along their own normals as they come, and `acc`
  // keeps no weight and `clusters` none: the record takes both from the
  // sums once the last batch is in.
  std::int64_t gatherAddingSums(std::uint64_t leaf_key, float s, FatVoxel& acc, SeedClusters& clusters,
                                SeedSums& sums) {
    adding_sums_ = true;
    startLeaf(leaf_key, s);
    acc = FatVoxel();
    clusters = emptySeedClusters();
    acc_ = &acc;
    clusters_ = &clusters;
    walk();
    adding_sums_ = false;
    sums += sums_;
    if (kCorrectCurvature && contributions_ > 0) binHeld(sums, clusters);
    return contributions_;
  }

  // The seed-wise sums of this batch's samples in the support of the leaf
  // with this key and scale, and nothing else (valid until the next call).
  const SeedSums& sumSupport(std::uint64_t leaf_key, float s) {
    startLeaf(leaf_key, s);
    sums_only_ = true;
    walk();
    sums_only_ = false;
    return sums_;
  }

 private:
  using Hit = build_tree_internal::ProbePoints::Hit;

  void startLeaf(std::uint64_t leaf_key, float s) {
    c_ = cellCenter(in_.octree, leaf_key);
    inv_s_ = 1.f / s;
    R_ = s * in_.h;
    // Cells are tested against the support with a margin that covers the
    // rounding of cell centres and edges, so that no point within the
    // support is ever cut off with its cell.
    const float margin = 1e-5f * (c_.cwiseAbs().maxCoeff() + R_);
    const float r_in = R_ - margin;
    r_in2_ = r_in > 0.f ? r_in * r_in : -1.f;
    // Only points well inside the support reach the minimum weight: cells
    // beyond the radius where it is reached are skipped, cells within it
    // need no split.
    const float R_w = s * in_.weight_radius;
    w_out2_ = (R_w + margin) * (R_w + margin);
    const float w_in = R_w - margin;
    w_in2_ = w_in > 0.f ? w_in * w_in : -1.f;
    query_ = build_tree_internal::SupportQuery{c_.x(), c_.y(), c_.z(), s, 1.f / (s * s), in_.h * in_.h,
                                               in_.kernel_constant};
    contributions_ = 0;
    n_hits_ = 0;
    binning_walk_ = false;
    held_all_ = true;
    held_.clear();
    if (kCorrectCurvature || adding_sums_) sums_.clear();
  }

  // Once the support has been walked: takes the clusters and the total
  // weight of `all`, the sums of the whole support, and bins the held
  // survivors along its means (or walks the support again to bin them).
  void binHeld(const SeedSums& all, SeedClusters& clusters) {
    clusters = all.clusters();
    acc_->hist_sum = static_cast<float>(all.total());
    referenceNormals(clusters, reference_);
    if (held_all_) {
      for (const HeldHit& hit : held_) {
        const Eigen::Vector3f& r = reference_[hit.seed];
        const float t = (0.5f * hit.along_normal + hit.dx * r.x() + hit.dy * r.y() + hit.dz * r.z()) * inv_s_;
        in_.binner.add(acc_->distance_hist, t, hit.weight);
      }
    } else {
      binning_walk_ = true;
      walk();
    }
  }

  // A survivor's weight: its kernel weight times its confidence and the
  // cube of its scale in units of the leaf's; not finite for an absurd
  // confidence.
  float weightOf(const Hit& hit, const GatherSample& p) const {
    const float ratio = p.scale * inv_s_;
    return hit.weight * (p.confidence * ratio * ratio * ratio);
  }

  // Adds a survivor's signed distance to the histogram.
  void binHit(const Hit& hit, const GatherSample& p, float w) {
    const Eigen::Vector3f m = kCorrectCurvature ? Eigen::Vector3f(0.5f * p.normal + reference_[p.seed]) : p.normal;
    const auto& probe = in_.probe;
    const float dx = c_.x() - probe.x(hit.point), dy = c_.y() - probe.y(hit.point), dz = c_.z() - probe.z(hit.point);
    const float t = (dx * m.x() + dy * m.y() + dz * m.z()) * inv_s_;
    in_.binner.add(acc_->distance_hist, t, w);
  }
  void binHit(const Hit& hit) {
    const GatherSample& p = in_.samples[hit.point];
    const float w = weightOf(hit, p);
    if (!(w <= std::numeric_limits<float>::max())) return;
    binHit(hit, p, w);
  }

  // Adds the collected survivors.
  void addHits() {
    if (kCorrectCurvature && binning_walk_) {
      for (std::size_t i = 0; i < n_hits_; ++i) binHit(hits_[i]);
      n_hits_ = 0;
      return;
    }
    if (kCorrectCurvature && sums_only_) {
      for (std::size_t i = 0; i < n_hits_; ++i) {
        const GatherSample& p = in_.samples[hits_[i].point];
        const float w = weightOf(hits_[i], p);
        if (w <= std::numeric_limits<float>::max()) sums_.add(p.seed, w, w * p.normal);
      }
      n_hits_ = 0;
      return;
    }
    FatVoxel& acc = *acc_;
    for (std::size_t i = 0; i < n_hits_; ++i) {
      const GatherSample& p = in_.samples[hits_[i].point];
      const float w = weightOf(hits_[i], p);
      if (!(w <= std::numeric_limits<float>::max())) continue;  // absurd confidence overflowed
      // With known means the clusters and the weight are the whole support's.
      if (!kCorrectCurvature && adding_sums_) {
        sums_.add(p.seed, w, w * p.normal);
      } else if (!kCorrectCurvature) {
        acc.hist_sum += w;
        FatOrientation& o = (*clusters_)[p.seed];
        o.dir += w * p.normal;
        o.weight += w;
      } else if (!known_reference_) {
        sums_.add(p.seed, w, w * p.normal);
      }
      const float cw = w * 0.003921569f;
      acc.r += p.color[0] * cw;
      acc.g += p.color[1] * cw;
      acc.b += p.color[2] * cw;
      ++contributions_;
      if (!kCorrectCurvature || known_reference_) {
        binHit(hits_[i], p, w);
      } else if (held_all_) {
        if (held_.size() == kMaxHeldHits) {
          held_all_ = false;
          continue;
        }
        // What the binning needs once the mean normals are known, so that
        // it touches neither the samples nor their positions again.
        const auto& probe = in_.probe;
        const std::uint32_t q = hits_[i].point;
        const float dx = c_.x() - probe.x(q), dy = c_.y() - probe.y(q), dz = c_.z() - probe.z(q);
        held_.push_back(HeldHit{w, dx * p.normal.x() + dy * p.normal.y() + dz * p.normal.z(), dx, dy, dz, p.seed});
      }
    }
    n_hits_ = 0;
  }

  // Tests a cell's points against the support, a large cell in runs of
  // kHitRun points so that `hits_` stays small; the survivors are added in
  // the same order either way.
  void test(const PointCell& cell) {
    const std::uint32_t end = cell.first + static_cast<std::uint32_t>(cell.count);
    for (std::uint32_t begin = cell.first; begin < end;) {
      const std::uint32_t stop = end - begin > kHitRun ? begin + kHitRun : end;
      if (n_hits_ + (stop - begin) > hits_.size()) addHits();
      n_hits_ += in_.probe.filter(query_, begin, stop, hits_.data() + n_hits_);
      begin = stop;
    }
  }

  // Pushes the children of a visited cell; `reversed` pushes them last
  // child first, so that they are popped in point order.
  void pushChildren(std::vector<CellVisit>& to, const CellVisit& visit, const PointCell& cell, bool reversed) {
    const float quarter = 0.25f * in_.octree.voxel_size[visit.level];
    for (std::uint32_t i = 0; i < cell.child_count; ++i) {
      const std::uint32_t child = cell.child_begin + (reversed ? cell.child_count - 1 - i : i);
      const unsigned bits = static_cast<unsigned>(in_.cells.cell(child).key & 7u);
      const Eigen::Vector3f child_center =
          visit.center +
          quarter * Eigen::Vector3f((bits & 1u) ? 1.f : -1.f, (bits & 2u) ? 1.f : -1.f, (bits & 4u) ? 1.f : -1.f);
      to.push_back({child, visit.level + 1, child_center});
    }
  }

  // Puts the point cells that cover the support's bounding box on the
  // stack: those of the coarsest level whose cells are still at least as
  // large as R, at most 3 per axis.
  void startWalk() {
    const Octree& octree = in_.octree;
    int F = kMaxLevel;
    for (int k = 0; k <= kMaxLevel; ++k) {
      if (R_ > octree.voxel_size[k]) {
        F = std::max(k - 1, 0);
        break;
      }
    }
    F = std::min(F, in_.point_level);
    const Eigen::Vector3f r_vec = Eigen::Vector3f::Constant(R_);
    const Octree::Coord lo = octree.computeCoord(Eigen::Vector3f(c_ - r_vec), F);
    const Octree::Coord hi = octree.computeCoord(Eigen::Vector3f(c_ + r_vec), F);
    const std::int32_t max_coord = static_cast<std::int32_t>((std::int64_t(1) << F) - 1);
    auto clip = [max_coord](std::int32_t v) { return std::min(std::max(v, 0), max_coord); };
    Octree::Coord corner;
    corner.x = clip(lo.x);
    corner.y = clip(lo.y);
    corner.z = clip(lo.z);
    corner.level = F;
    const Eigen::Vector3f corner_center = octree.computeVoxelCenter(corner);
    const float edge_F = octree.voxel_size[F];
    stack_.clear();
    for (std::int32_t z = corner.z; z <= clip(hi.z); ++z)
      for (std::int32_t y = corner.y; y <= clip(hi.y); ++y)
        for (std::int32_t x = corner.x; x <= clip(hi.x); ++x) {
          Octree::Coord cell = corner;
          cell.x = x;
          cell.y = y;
          cell.z = z;
          const std::uint64_t key = Octree::computeKey(cell);
          // Leaves come in key order, so neighbouring leaves start from
          // mostly the same cells: recent look-ups are remembered.
          auto& slot = recent_[(key ^ (key >> 9)) & (kRecentCells - 1)];
          if (slot.first != key) slot = {key, in_.cells.find(key)};
          const std::int64_t found = slot.second;
          if (found < 0) continue;
          const Eigen::Vector3f offset(float(x - corner.x), float(y - corner.y), float(z - corner.z));
          stack_.push_back({static_cast<std::uint32_t>(found), F, corner_center + offset * edge_F});
        }
  }

  // The walk over the cells of the support; every survivor goes through
  // addHits. The order in which points are added (and so the rounding of
  // the sums) is set by the walk: a cell within the support or too small to
  // split is added whole, in point order; one straddling its boundary has
  // its children visited last child first. Inside a cell added whole, the
  // parts beyond the minimum weight's radius are left out and the rest are
  // still tested and added in point order.
  void walk() {
    startWalk();
    const auto& voxel_size = in_.octree.voxel_size;
    while (!stack_.empty()) {
      const CellVisit visit = stack_.back();
      stack_.pop_back();
      const PointCell& cell = in_.cells.cell(visit.cell);
      const BoxDistances box = boxDistances(c_, visit.center, 0.5f * voxel_size[visit.level]);
      if (box.near2 > w_out2_) continue;
      if (!(cell.count <= kMinSplitCount || cell.child_count == 0 || box.far2 <= r_in2_)) {
        pushChildren(stack_, visit, cell, false);
        continue;
      }
      parts_.clear();
      parts_.push_back(visit);
      while (!parts_.empty()) {
        const CellVisit part = parts_.back();
        parts_.pop_back();
        const PointCell& sub = in_.cells.cell(part.cell);
        const BoxDistances sub_box = boxDistances(c_, part.center, 0.5f * voxel_size[part.level]);
        if (sub_box.near2 > w_out2_) continue;
        if (sub.count <= kMinSplitCount || sub.child_count == 0 || sub_box.far2 <= w_in2_)
          test(sub);
        else
          pushChildren(parts_, part, sub, true);
      }
      addHits();
    }
  }

  const GatherInput& in_;
  std::vector<CellVisit> stack_, parts_;
  std::vector<std::pair<std::uint64_t, std::int64_t>> recent_;
  // Survivors of the support test of the cell being added, added to the
  // record whenever the next run of points might not fit.
  std::vector<Hit> hits_;
  std::size_t n_hits_ = 0;
  // A survivor held for binning: its weight, its distance along its own
  // normal, its offset from the leaf centre and its seed cluster.
  struct HeldHit {
    float weight;
    float along_normal;
    float dx, dy, dz;
    std::uint32_t seed;
  };
  // All survivors of the current leaf, while they fit (with the correction).
  std::vector<HeldHit> held_;
  bool held_all_ = true;
  bool binning_walk_ = false;  // the second walk, which only bins
  bool sums_only_ = false;     // a walk of sumSupport
  bool known_reference_ = false;  // a walk that bins along the whole support's means
  bool adding_sums_ = false;      // a walk of gatherAddingSums
  // With the correction or in gatherAddingSums, the seed-wise sums of the
  // current leaf's survivors in this batch (in double, see support_sums.h).
  SeedSums sums_;
  // Per seed cluster, half the mean normal its samples' distances are
  // measured with (with the correction; set before the walk with the whole
  // support's sums, else once the first walk is done).
  Eigen::Vector3f reference_[kSeedCount];
  // The current leaf.
  Eigen::Vector3f c_;
  float inv_s_ = 0.f, R_ = 0.f, r_in2_ = 0.f, w_out2_ = 0.f, w_in2_ = 0.f;
  build_tree_internal::SupportQuery query_{};
  FatVoxel* acc_ = nullptr;
  SeedClusters* clusters_ = nullptr;
  std::int64_t contributions_ = 0;
};

// Where the leaf loop puts a leaf's sums: the node data's records, whether
// a leaf's first record takes the slot of its place in the list (first
// batch) or the next free slot, and the counter of free slots.
struct LeafRecordSlots {
  Octree::NodeData& nd;
  bool slot_per_leaf;
  std::atomic<std::int64_t>& next_record;
};

// Progress of a leaf loop, counted in steps of 1000 leaves per thread: a
// line for every 100,000 leaves, written by finish() after the loop (no
// thread writes inside it).
class LeafProgress {
 public:
  explicit LeafProgress(std::int64_t n_leaves) : n_leaves_(n_leaves) {}
  void step(std::int64_t& processed_here) {
    if (++processed_here < 1000) return;
    processed_here = 0;
    processed_.fetch_add(1000, std::memory_order_relaxed);
  }
  void finish() const {
    std::ostringstream lines;
    lines << std::setprecision(4);
    for (std::int64_t done = 100000; done <= processed_.load(); done += 100000)
      lines << done / 10000 << "0 K processed leaves ("
            << 100.0 * static_cast<double>(done) / static_cast<double>(n_leaves_) << "%)\n";
    progress::out() << lines.str();
  }

 private:
  std::int64_t n_leaves_;
  std::atomic<std::int64_t> processed_{0};
};

// The factor that caps a record of total weight `hist_sum` between batches.
float gatherCap(float hist_sum) { return hist_sum >= kGatherHistSumLimit ? kGatherHistSumLimit / hist_sum : 1.f; }

// Adds a leaf's sums of this batch (`acc`, and its seed clusters) to its
// record, `stored` (null for the leaf's first record). Until the last batch
// a record holds the seed-wise cluster sums, unmerged, and its totals capped
// only against overflow: merging and capping once at the end
// (finishLeafRecords) keeps the result independent of how the input was
// split into batches. A leaf's first record has nothing to add (its sums are
// never -0, so adding zeros would not change a bit either).
Voxel updatedLeafRecord(FatVoxel& acc, SeedClusters& clusters, const Voxel* stored) {
  if (stored) {
    const FatVoxel before(*stored);
    addToSeedClusters(clusters, before.orientations);
    acc.addValues(before);
  }
  selectSeedClusters(clusters, false, acc.orientations);
  const float cap = gatherCap(acc.hist_sum);
  if (cap < 1.f) {
    scaleFatVoxel(acc, cap);
    acc.hist_sum = kGatherHistSumLimit;
  }
  return acc;
}

// The leaf loop of one batch over the leaves of `list`, each thread with
// its own gatherer.
template <bool kCorrectCurvature>
void gatherLeaves(const GatherInput& in, const LeafList& list, LeafRecordSlots slots) {
  auto& nd = slots.nd;
  auto& records = nd.histograms;
  const std::int64_t n_leaves = static_cast<std::int64_t>(list.size());
  LeafProgress progress(n_leaves);
#pragma omp parallel
  {
    LeafGatherer<kCorrectCurvature> gatherer(in);
    std::int64_t processed_here = 0;
    std::int64_t slot_next = 0, slot_end = 0;  // this thread's block of record slots
    SeedClusters clusters;
    FatVoxel acc;
#pragma omp for schedule(dynamic, 64)
    for (std::int64_t li = 0; li < n_leaves; ++li) {
      const std::uint32_t node = list[li];
      if (gatherer.gather(nd.keys[node], nd.scale[node], acc, clusters) > 0) {
        std::int32_t index = nd.histogram_idx[node];
        const bool first = index == -1;
        if (first) {
          if (slots.slot_per_leaf) {
            index = static_cast<std::int32_t>(li);
          } else {
            if (slot_next == slot_end) {
              slot_next = slots.next_record.fetch_add(kRecordBlock, std::memory_order_relaxed);
              slot_end = slot_next + kRecordBlock;
            }
            index = static_cast<std::int32_t>(slot_next++);
          }
          nd.histogram_idx[node] = index;
        }
        records[index] = updatedLeafRecord(acc, clusters, first ? nullptr : &records[index]);
      }
      progress.step(processed_here);
    }
  }
  progress.finish();
}

// Adds a leaf's histogram and colour of this batch, scaled by `cap`, to its
// running values.
void addToRunningValues(const FatVoxel& acc, float cap, LeafValues& v) {
  for (int k = 0; k < 8; ++k) v.distance_hist[k] += cap * acc.distance_hist[k];
  v.r += cap * acc.r;
  v.g += cap * acc.g;
  v.b += cap * acc.b;
}

// The leaf loop of one batch measured along the whole supports' means
// (`whole`): a leaf's histogram and colour of this batch go to its running
// values; the records are written after the last batch.
void gatherLeavesIntoStore(const GatherInput& in, const LeafList& list, SupportSumsStore& whole) {
  const auto& nd = in.octree.node_data;
  const std::int64_t n_leaves = static_cast<std::int64_t>(list.size());
  LeafProgress progress(n_leaves);
#pragma omp parallel
  {
    LeafGatherer<true> gatherer(in);
    std::int64_t processed_here = 0;
    SeedClusters clusters;
    FatVoxel acc;
    SeedSums sums;
#pragma omp for schedule(dynamic, 64)
    for (std::int64_t li = 0; li < n_leaves; ++li) {
      const std::uint32_t node = list[li];
      whole.load(static_cast<std::size_t>(li), sums);
      if (sums.reached() && gatherer.gather(nd.keys[node], nd.scale[node], acc, clusters, &sums) > 0)
        addToRunningValues(acc, gatherCap(acc.hist_sum), whole.values(static_cast<std::size_t>(li)));
      progress.step(processed_here);
    }
  }
  progress.finish();
}

// Visits every leaf of `list` with its sums in `store`, a block of the
// store at a time, the blocks in parallel: a block's sums are loaded, each
// leaf's passed to `visit(work, leaf index, sums)`, and the block stored
// back. `make_work()` gives each thread the working state it passes.
template <class MakeWork, class Visit>
void forEachStoreLeaf(const LeafList& list, SupportSumsStore& store, MakeWork make_work, Visit visit) {
  const std::int64_t n_blocks = static_cast<std::int64_t>(store.blocks());
  const std::size_t n_leaves = list.size();
  LeafProgress progress(static_cast<std::int64_t>(n_leaves));
#pragma omp parallel
  {
    auto work = make_work();
    std::int64_t processed_here = 0;
    std::vector<SeedSums> sums(SupportSumsStore::kLeavesPerBlock);
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t b = 0; b < n_blocks; ++b) {
      const std::size_t first = static_cast<std::size_t>(b) * SupportSumsStore::kLeavesPerBlock;
      const std::size_t end = std::min(n_leaves, first + SupportSumsStore::kLeavesPerBlock);
      for (std::size_t li = first; li < end; ++li) {
        SeedSums& leaf = sums[li - first];
        store.load(li, leaf);
        visit(work, li, leaf);
        progress.step(processed_here);
      }
      store.storeBlock(static_cast<std::size_t>(b), sums);
    }
  }
  progress.finish();
}

// The leaf loop of a batch whose sums the store does not hold yet: every
// support is walked and its sums added to the store's, a block of leaves at
// a time. With kCorrectCurvature (the batch that the sums gathered before
// the histograms miss) the survivors are binned along the means of the sums
// so completed, and the histogram and colour capped by the factor of the
// whole weight, as in every batch; without it they are binned along their
// own normals and added as they are, and the cap waits for the whole weight
// (writeSupportRecords).
template <bool kCorrectCurvature>
void gatherAddingToStore(const GatherInput& in, const LeafList& list, SupportSumsStore& store) {
  const auto& nd = in.octree.node_data;
  struct Work {
    LeafGatherer<kCorrectCurvature> gatherer;
    SeedClusters clusters;
    FatVoxel acc;
  };
  forEachStoreLeaf(
      list, store, [&] { return Work{LeafGatherer<kCorrectCurvature>(in), SeedClusters(), FatVoxel()}; },
      [&](Work& work, std::size_t li, SeedSums& leaf) {
        const std::uint32_t node = list[li];
        if (work.gatherer.gatherAddingSums(nd.keys[node], nd.scale[node], work.acc, work.clusters, leaf) > 0)
          addToRunningValues(work.acc, kCorrectCurvature ? gatherCap(work.acc.hist_sum) : 1.f, store.values(li));
      });
}

// The record of a leaf from the sums of its whole support and its running
// values, as updatedLeafRecord would have left it after a single batch.
// `values_capped`: the values were capped batch by batch by the factor of
// the whole weight (bisector distances); else they are capped here.
Voxel wholeLeafRecord(const SeedSums& sums, const LeafValues& values, bool values_capped) {
  FatVoxel acc;
  SeedClusters clusters = sums.clusters();
  selectSeedClusters(clusters, false, acc.orientations);
  acc.hist_sum = static_cast<float>(sums.total());
  for (int k = 0; k < 8; ++k) acc.distance_hist[k] = values.distance_hist[k];
  acc.r = values.r;
  acc.g = values.g;
  acc.b = values.b;
  const float cap = gatherCap(acc.hist_sum);
  if (cap < 1.f) {
    if (values_capped) {
      for (auto& o : acc.orientations) o.weight *= cap;
    } else {
      scaleFatVoxel(acc, cap);
    }
    acc.hist_sum = kGatherHistSumLimit;
  }
  return acc;
}

// The pass of one batch over the leaves of `list` that adds the batch's
// seed-wise sums of every support to `store`, a block of leaves at a time.
void sumLeafSupports(const GatherInput& in, const LeafList& list, SupportSumsStore& store) {
  const auto& nd = in.octree.node_data;
  forEachStoreLeaf(
      list, store, [&] { return LeafGatherer<true>(in); },
      [&](LeafGatherer<true>& gatherer, std::size_t li, SeedSums& leaf) {
        const std::uint32_t node = list[li];
        leaf += gatherer.sumSupport(nd.keys[node], nd.scale[node]);
      });
}

// One batch in cell key order, as the leaf loops read it: positions and
// scales in `probe`, the rest in `samples`, and the point-cell tree over
// them (null when no point of the batch is usable).
struct SortedBatch {
  build_tree_internal::ProbePoints probe;
  std::vector<GatherSample> samples;
  std::unique_ptr<PointCellTree> cells;
  int point_level = 0;
};

// Checks the batch and the node data (`caller` names the entry point in the
// messages); false when there is nothing to do, the batch then released.
bool batchIsUsable(const Octree& octree, const LeafList& list, std::vector<Point>& points, const char* caller) {
  const auto& nd = octree.node_data;
  if (points.empty()) {
    LOG(WARN) << "points vector is empty";
    return false;
  }
  if (list.empty()) {
    LOG(WARN) << "leaves vector is empty";
    std::vector<Point>().swap(points);
    return false;
  }
  if (points.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw FatalError(std::string(caller) + ": a batch may hold at most 2147483647 points");
  if (nd.histogram_idx.size() != nd.keys.size() || nd.scale.size() != nd.keys.size())
    throw FatalError(std::string(caller) + ": node data is not initialised");
  return true;
}

// Sorts the usable points of the batch by cell key and builds their cell
// tree. The batch is consumed: `points` is left empty, its memory released.
SortedBatch sortBatch(const Octree& octree, const LeafList& list, std::vector<Point>& points, float h) {
  const auto& nd = octree.node_data;
  SortedBatch batch;
  int deepest = 0;
  for (const std::uint32_t leaf : list) deepest = std::max(deepest, keyLevel(nd.keys[leaf]));
  const int point_level = build_tree_internal::pointCellLevel(deepest, h);
  batch.point_level = point_level;

  const std::int64_t n_in = static_cast<std::int64_t>(points.size());
  LOG(INFO) << "computing histogram values for " << n_in << " points";
  LOG(INFO) << "sorting points..";

  // Cell keys at the point level; dropped points get key 0 and sort first.
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> perm;
  resizePrefaulted(keys, static_cast<std::size_t>(n_in));
  resizePrefaulted(perm, static_cast<std::size_t>(n_in));
  std::int64_t invalid = 0, outside = 0;
#pragma omp parallel for schedule(static) reduction(+ : invalid, outside)
  for (std::int64_t i = 0; i < n_in; ++i) {
    perm[i] = static_cast<std::uint32_t>(i);
    const Point& p = points[i];
    if (!isUsablePoint(p)) {
      keys[i] = 0;
      ++invalid;
      continue;
    }
    keys[i] = octree.computeKey(p.position, point_level);
    if (keys[i] == 0) ++outside;
  }
  if (outside > 0) LOG(WARN) << "There are " << outside << " points outside the bounding box";

  thrust::stable_sort_by_key(thrust::omp::par, keys.data(), keys.data() + n_in, perm.data());
  const std::int64_t skip = invalid + outside;
  const std::int64_t n = n_in - skip;
  batch.probe.assign(points, perm.data() + skip, static_cast<std::size_t>(n));
  resizePrefaulted(batch.samples, static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) batch.samples[i] = GatherSample(points[perm[skip + i]]);
  std::vector<std::uint32_t>().swap(perm);
  std::vector<Point>().swap(points);
  LOG(INFO) << " done\n";
  if (n == 0) return batch;

  LOG(INFO) << "building point cell hashmap";
  batch.cells = std::make_unique<PointCellTree>(keys, static_cast<std::size_t>(skip), n, point_level);
  std::vector<std::uint64_t>().swap(keys);
  // The sort's buffers may have come from free blocks inside the heap; the
  // leaf loop is the builder's peak, so they go back first.
  trimFreedMemory();
  const std::int64_t root = batch.cells->find(1);
  if (root < 0 || batch.cells->cell(static_cast<std::uint32_t>(root)).count != n)
    LOG(FATAL) << "number of points in points_tree root node != total point count";
  return batch;
}

// What the leaf loops read of a sorted batch (whose cell tree exists).
GatherInput gatherInput(const Octree& octree, const SortedBatch& batch, float h) {
  const float kernel_constant = static_cast<float>(315.0 / (201.06192982974676 * std::pow(double(h), 9)));
  return GatherInput{octree,
                     *batch.cells,
                     batch.probe,
                     batch.samples,
                     batch.point_level,
                     h,
                     kernel_constant,
                     build_tree_internal::minimumWeightRadius(h, kernel_constant),
                     {}};
}

}  // namespace

void computeSupportSums(const Octree& octree, const LeafList& list, std::vector<Point>& points,
                        SupportSumsStore& store, const HistogramOptions& options) {
  if (store.leaves() != list.size())
    throw FatalError("computeSupportSums: the store is not sized for the leaf list");
  if (!batchIsUsable(octree, list, points, "computeSupportSums")) return;
  const SortedBatch batch = sortBatch(octree, list, points, options.filter_radius);
  if (!batch.cells) return;
  LOG(INFO) << "summing the supports' normals";
  sumLeafSupports(gatherInput(octree, batch, options.filter_radius), list, store);
}

void computeHistogramsGather(Octree& octree, const LeafList& list, std::vector<Point>& points,
                             SupportSumsStore* whole, const HistogramOptions& options) {
  auto& nd = octree.node_data;
  if (whole && whole->leaves() != list.size())
    throw FatalError("computeHistogramsGather: the support sums are not those of the leaf list");
  const bool bisectors = options.bisector_distances;
  const float h = options.filter_radius;
  if (whole && !bisectors && whole->complete())
    throw FatalError("computeHistogramsGather: the support sums are complete before the last batch");
  // With bisector distances the first batch with the store is the one its
  // sums miss, even when it holds no usable point.
  const bool missing = whole && bisectors && !whole->complete();
  SortedBatch batch;
  if (batchIsUsable(octree, list, points, "computeHistogramsGather")) batch = sortBatch(octree, list, points, h);
  if (whole) {
    whole->allocateValues();
    if (batch.cells) {
      LOG(INFO) << "computing histograms";
      const GatherInput in = gatherInput(octree, batch, h);
      if (!bisectors)
        gatherAddingToStore<false>(in, list, *whole);
      else if (missing)
        gatherAddingToStore<true>(in, list, *whole);
      else
        gatherLeavesIntoStore(in, list, *whole);
    }
    if (missing) whole->markComplete();
    return;
  }
  if (!batch.cells) return;

  LOG(INFO) << "computing histograms";
  const GatherInput in = gatherInput(octree, batch, h);
  const std::int64_t n_leaves = static_cast<std::int64_t>(list.size());
  auto& records = nd.histograms;
  // A leaf has at most one record, so one slot per leaf is enough for all
  // batches: the vector is sized for that up front. In the first batch a
  // leaf's record takes the slot of its place in the list, so that the
  // records come in node order (each can then be moved straight to its
  // final place, see placeRecordsInNodeOrder) and threads write disjoint
  // runs of slots; slots of leaves that no sample reaches stay unused and
  // are dropped there.
  // In later batches a leaf's first record takes the next free slot of its
  // thread. Threads take those slots in blocks, so that they neither
  // contend for the counter nor write records on the same cache lines; the
  // unused ends of the last blocks are closed up afterwards
  // (closeRecordGaps). Records never move during the loop and each one is
  // only touched by the thread of its leaf, so no locks are needed. Room for
  // one record per node is reserved once (untouched room costs no memory),
  // so that neither later batches nor the inner nodes' records move them.
  const std::size_t used_before = records.size();
  std::int64_t without_record = 0;
#pragma omp parallel for schedule(static) reduction(+ : without_record)
  for (std::int64_t li = 0; li < n_leaves; ++li) without_record += nd.histogram_idx[list[li]] == -1 ? 1 : 0;
  const bool slot_per_leaf = used_before == 0 && without_record == n_leaves;
  const std::size_t slot_room =
      slot_per_leaf ? 0 : static_cast<std::size_t>(omp_get_max_threads()) * kRecordBlock;
  reserveHuge(records, std::max(nd.keys.size(), used_before + static_cast<std::size_t>(without_record) + slot_room));
  resizePrefaulted(records, used_before + static_cast<std::size_t>(without_record) + slot_room);
  std::atomic<std::int64_t> next_record{static_cast<std::int64_t>(used_before)};

  const LeafRecordSlots slots{nd, slot_per_leaf, next_record};
  if (bisectors)
    gatherLeaves<true>(in, list, slots);
  else
    gatherLeaves<false>(in, list, slots);
  if (!slot_per_leaf) closeRecordGaps(nd, list, used_before, static_cast<std::size_t>(next_record.load()));
}

void writeSupportRecords(Octree& octree, const LeafList& list, SupportSumsStore& whole,
                         const HistogramOptions& options) {
  auto& nd = octree.node_data;
  auto& records = nd.histograms;
  if (whole.leaves() != list.size())
    throw FatalError("writeSupportRecords: the support sums are not those of the leaf list");
  if (!records.empty()) throw FatalError("writeSupportRecords: the leaves already have records");
  whole.allocateValues();  // for a gather that met no usable point
  whole.markComplete();
  const bool values_capped = options.bisector_distances;
  // The records follow the list (node order, see placeRecordsInNodeOrder),
  // with room for one record per node. They are written a sixteenth of the
  // blocks at a time, and the blocks' pages go back after each round, so
  // that the store and the records are not held whole at once.
  reserveHuge(records, nd.keys.size());
  const std::int64_t n_blocks = static_cast<std::int64_t>(whole.blocks());
  const std::int64_t round = std::max<std::int64_t>(64, (n_blocks + 15) / 16);
  std::vector<std::size_t> first_record(static_cast<std::size_t>(round) + 1);
  for (std::int64_t begin = 0; begin < n_blocks; begin += round) {
    const std::int64_t end_block = std::min(n_blocks, begin + round);
    first_record[0] = records.size();
    for (std::int64_t b = begin; b < end_block; ++b)
      first_record[b - begin + 1] = first_record[b - begin] + whole.reachedInBlock(static_cast<std::size_t>(b));
    records.resize(first_record[end_block - begin]);
#pragma omp parallel
    {
      SeedSums sums;
#pragma omp for schedule(dynamic, 1)
      for (std::int64_t b = begin; b < end_block; ++b) {
        const std::size_t first = static_cast<std::size_t>(b) * SupportSumsStore::kLeavesPerBlock;
        const std::size_t end = std::min(list.size(), first + SupportSumsStore::kLeavesPerBlock);
        std::size_t index = first_record[b - begin];
        for (std::size_t li = first; li < end; ++li) {
          whole.load(li, sums);
          if (!sums.reached()) continue;
          records[index] = wholeLeafRecord(sums, whole.values(li), values_capped);
          nd.histogram_idx[list[li]] = static_cast<std::int32_t>(index++);
        }
        whole.releaseBlock(static_cast<std::size_t>(b));
      }
    }
    trimFreedMemory();
  }
}

void computeInnerNodesHistograms(Octree& octree) {
  auto& nd = octree.node_data;
  const std::size_t n = nd.keys.size();
  if (nd.histogram_idx.size() != n || nd.scale.size() != n || nd.is_leaf.size() != n)
    throw FatalError("computeInnerNodesHistograms: node data is not initialised");
  LOG(INFO) << "histogram count before computing inner nodes histograms: " << nd.histograms.size();
  const NodeIndex& index = octree.nodeIndex();
  finishLeafRecords(nd.histograms);
  if (n == 0) return;

  // Level blocks [begin, end) from the second-deepest level up to the root.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  for (std::size_t begin = 0; begin < n;) {
    const int level = keyLevel(nd.keys[begin]);
    const std::size_t end =
        build_tree_internal::getLevelEnd(nd.keys.begin() + begin, nd.keys.end(), level) - nd.keys.begin();
    blocks.emplace_back(begin, end);
    begin = end;
  }

  // Inner nodes that get a record are marked first, in parallel, level by
  // level (a marked child counts as a child with a record), and then
  // numbered at their final places in node order, among the leaf records.
  constexpr std::int32_t kRecordWanted = -2;
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    const std::int64_t begin = static_cast<std::int64_t>(blocks[b].first);
    const std::int64_t end = static_cast<std::int64_t>(blocks[b].second);
    std::uint64_t missing_child = 0;  // key of a child found missing, 0 for none
#pragma omp parallel for schedule(dynamic, 256) reduction(max : missing_child)
    for (std::int64_t i = begin; i < end; ++i) {
      if (nd.is_leaf[i] || nd.histogram_idx[i] != -1) continue;
      bool child_has_record = false;
      std::int64_t children[8];
      childIndices(nd, index, nd.keys[i], children);
      for (unsigned j = 0; j < 8; ++j) {
        if (children[j] < 0) {
          missing_child = std::max(missing_child, childKey(nd.keys[i], j));
          continue;
        }
        if (nd.histogram_idx[children[j]] != -1) child_has_record = true;
      }
      if (child_has_record) nd.histogram_idx[i] = kRecordWanted;
    }
    if (missing_child != 0) LOG(FATAL) << "non-leaf node has < 8 children: key " << missing_child;
  }
  if (!placeRecordsInNodeOrder(nd, kRecordWanted)) {
    // Later batches add records in the order their leaves are reached and
    // leave unused slots behind. Numbering the inner records after them
    // could pass the room the gather reserved (one record per node), and
    // growing the vector past it copies every record: at 10^8 samples that
    // copy alone is 9 GB. The leaf records are put into node order in place
    // first; the inner records then fit in the room.
    sortRecordsByNode(nd);
    if (!placeRecordsInNodeOrder(nd, kRecordWanted))
      throw std::logic_error("computeInnerNodesHistograms: leaf records out of node order after sorting");
  }
  LOG(INFO) << "histogram count after computing inner nodes histograms: " << nd.histograms.size()
            << "\ntotal number of nodes: " << n;

  const float* center = Voxel::distance_hist_bin_center;
  const build_tree_internal::DistanceBinner binner;
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    const std::int64_t begin = static_cast<std::int64_t>(blocks[b].first);
    const std::int64_t end = static_cast<std::int64_t>(blocks[b].second);
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 64)
    for (std::int64_t i = begin; i < end; ++i) {
      if (nd.is_leaf[i] || nd.histogram_idx[i] == -1) continue;
      const Eigen::Vector3f c = cellCenter(octree, nd.keys[i]);
      const float S = nd.scale[i];
      FatVoxel acc;
      SeedClusters seeds = emptySeedClusters();
      int n_children = 0;
      std::int64_t children[8];
      childIndices(nd, index, nd.keys[i], children);
      for (unsigned j = 0; j < 8; ++j) {
        if (children[j] < 0) continue;
        const std::uint64_t ck = childKey(nd.keys[i], j);
        const std::int64_t ci = children[j];
        const std::int32_t h = nd.histogram_idx[ci];
        if (h == -1) continue;
        const Voxel& child_record = nd.histograms[h];
        if (!(halfToFloat(child_record.hist_sum) > 0.001f)) continue;

        const FatVoxel V(child_record);
        const Eigen::Vector3f offset = c - cellCenter(octree, ck);
        const float s_c = nd.scale[ci];
        FatVoxel T;
        T.orientations = V.orientations;
        T.r = V.r;
        T.g = V.g;
        T.b = V.b;
        float W = 0.f;
        for (const auto& o : V.orientations) W += o.weight;

        // Every (bin, cluster) share of the child's histogram moves to the
        // parent's frame: the plane at signed distance d_k along the
        // cluster's normal, seen from the parent's centre.
        for (int k = 0; k < 8; ++k) {
          if (V.distance_hist[k] == 0.f) continue;
          const float d_k = s_c * center[k];
          for (const auto& o : V.orientations) {
            if (o.weight == 0.f) continue;
            const float P = o.weight * V.distance_hist[k] / W;
            const float t = (offset.dot(o.dir) + d_k) / S;
            const int a = binner.add(T.distance_hist, t, P);
            const bool bad = (a >= 0 && packsNonFinite(T.distance_hist[a])) ||
                             (a >= 0 && a < 7 && packsNonFinite(T.distance_hist[a + 1]));
            if (bad) errors.capture([&] { LOG(FATAL) << T << "\n signed dist " << t << "\n weight " << P; });
          }
        }
        T.hist_sum = V.hist_sum;
        addToSeedClusters(seeds, T.orientations);
        acc.addValues(T);
        ++n_children;
      }
      // The children's clusters are merged together once, so the parent's
      // clusters do not depend on the order of the children.
      selectSeedClusters(seeds, true, acc.orientations);
      if (n_children > 0) {
        scaleFatVoxel(acc, 1.f / static_cast<float>(n_children));
        acc.hist_sum /= static_cast<float>(n_children);
      }
      nd.histograms[nd.histogram_idx[i]] = acc;
    }
    errors.rethrow();
  }
}

void finalizeHistograms(Octree& octree, float threshold) {
  auto& nd = octree.node_data;
  const std::size_t n = nd.keys.size();
  if (nd.histogram_idx.size() != n)
    throw FatalError("finalizeHistograms: histogram_idx does not match the node count");

  // An index outside the records (a damaged file) counts as no record.
  const std::size_t n_records = nd.histograms.size();
  octree.packed_records.build(
      n,
      [&](std::size_t i) -> const Voxel* {
        const std::int32_t h = nd.histogram_idx[i];
        if (h < 0 || std::size_t(h) >= n_records) return nullptr;
        const Voxel& v = nd.histograms[std::size_t(h)];
        return halfToFloat(v.hist_sum) >= threshold ? &v : nullptr;
      },
      /*normalise_colour=*/true);
  std::vector<Voxel>().swap(nd.histograms);
  std::vector<std::int32_t>().swap(nd.histogram_idx);
  LOG(INFO) << (n - octree.packed_records.recordCount()) << " nodes without data";
  LOG(INFO) << "#histograms = " << octree.packed_records.recordCount() << " (" << octree.packed_records.memoryBytes()
            << " bytes packed)\n#nodes = " << n;
}

}  // namespace vorlax
