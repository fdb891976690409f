/*
 * Gathers oriented points into weighted distance, normal and colour records for octree nodes. The
 * leaf list is built first, then each batch of points is sorted into a cell tree that lets a leaf
 * find the points within its support. Leaf records accumulate over batches in the shared record
 * vector, which nodes reach through histogram_idx, where -1 means no record. Inner nodes are then
 * filled bottom-up from their children, so this must follow the last batch. The final step turns
 * colour sums into averages, lays out one record per node and discards histogram_idx, so it has to
 * come last.
 */
#include "build_tree/histograms.h"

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
#include <vector>

#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>

#include "build_tree/octree_checks.h"
#include "build_tree/point_density.h"
#include "half.h"
#include "logging.h"
#include "settings.h"
#include "voxel.h"

namespace {

using LeafList = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// Records are capped at this total weight so that half precision holds them.
constexpr float kMaxHistSum = 128.f;

// A point takes part in the histograms when it would take part in point
// insertion and its normal is usable.
bool isUsablePoint(const Point& p) { return build_tree_internal::isValidPoint(p) && p.normal.allFinite(); }

// Cells of the point cell tree: every cell that holds points, at the point
// level and every coarser level, with the contiguous range of its points.
struct PointCell {
  std::uint64_t key = 0;  // 0 = empty slot
  // Index into the sorted point array. Cells at different levels share that one array, so a coarse
  // cell's range simply spans the ranges of its descendants.
  std::uint32_t first = 0;
  std::int32_t count = 0;
};

// Read-only open-addressing table of point cells, built once per batch on
// one thread and then read by all threads of the leaf loop without locks.
class PointCellTable {
 public:
  // The capacity is a power of two, so the mask can replace a modulo, and at least twice the entry
  // count: 10 entries give 32 slots. The table stays at most half full, which guarantees the empty
  // slot that ends each probe loop.
  explicit PointCellTable(std::size_t entries) {
    std::size_t capacity = 16;
    while (capacity < 2 * entries) capacity <<= 1;
    slots_.assign(capacity, PointCell());
    mask_ = capacity - 1;
  }
  // Neither grows the table nor looks for duplicates. The caller must insert at most the announced
  // number of cells, with distinct non-zero keys; a second cell with the same key would sit behind
  // the first and never be found.
  void insert(const PointCell& cell) {
    std::size_t i = OctreeKeyHash()(cell.key) & mask_;
    while (slots_[i].key != 0) i = (i + 1) & mask_;
    slots_[i] = cell;
  }
  // Returns null for a cell without points, which is how the leaf loop prunes empty space. The
  // pointer stays valid as long as the table is not modified.
  const PointCell* find(std::uint64_t key) const {
    std::size_t i = OctreeKeyHash()(key) & mask_;
    while (slots_[i].key != 0) {
      if (slots_[i].key == key) return &slots_[i];
      i = (i + 1) & mask_;
    }
    return nullptr;
  }

 private:
  std::vector<PointCell> slots_;
  std::size_t mask_ = 0;
};

// Byte spin lock on its own cache line.
struct alignas(64) SpinLock {
  std::atomic<std::uint8_t> flag{0};
  // Waits on a plain load and retries the exchange only once the flag looks free, so waiting
  // threads do not keep stealing the cache line from each other. Acquire here pairs with release
  // in unlock(), making record writes of the previous holder visible.
  void lock() {
    while (flag.exchange(1, std::memory_order_acquire))
      while (flag.load(std::memory_order_relaxed)) {
      }
  }
  void unlock() { flag.store(0, std::memory_order_release); }
};

// One lock per thread over the shared record vector: a thread holds its own
// lock while it reads or writes a record; a thread that appends (which may
// reallocate the vector) holds all of them, taken in index order.
class RecordLocks {
 public:
  explicit RecordLocks(int n) : n_(n), locks_(new SpinLock[n]) {}
  int size() const { return n_; }
  // An index without a lock of its own falls back to taking every lock, which still excludes
  // appenders.
  void lockOwn(int t) {
    if (t >= 0 && t < n_)
      locks_[t].lock();
    else
      lockAll();
  }
  void unlockOwn(int t) {
    if (t >= 0 && t < n_)
      locks_[t].unlock();
    else
      unlockAll();
  }
  // Two appending threads cannot deadlock because both climb from lock 0. The locks are not
  // recursive: a thread that still holds its own lock would spin here forever.
  void lockAll() {
    for (int i = 0; i < n_; ++i) locks_[i].lock();
  }
  void unlockAll() {
    for (int i = n_ - 1; i >= 0; --i) locks_[i].unlock();
  }

 private:
  int n_;
  std::unique_ptr<SpinLock[]> locks_;
};

Eigen::Vector3f cellCenter(const Octree& octree, std::uint64_t key) {
  return octree.computeVoxelCenter(Octree::computeCoord(key));
}

// True when the value would not survive packing as a finite half.
bool packsNonFinite(float v) { return halfIsNonFinite(floatToHalfNearest(v)); }

// Node indices of the eight children of `key` (-1 for a missing child). The
// children of a complete family are consecutive in the descending key
// order, child 7 first, so one lookup finds them all; the map is asked per
// child only when the family is incomplete.
void childIndices(const Octree& octree, std::uint64_t key, std::int64_t (&out)[8]) {
  const auto& keys = octree.node_data.keys;
  std::uint32_t j0;
  // The hash map must hold node indices at this stage, not attributes. With child 0 at index 20,
  // child 7 is expected at 13; j0 >= 7 keeps the unsigned j0 - j from wrapping below zero.
  if (octree.hashmap.find(childKey(key, 0), j0) && j0 >= 7) {
    bool complete = true;
    for (unsigned j = 0; j < 8 && complete; ++j) complete = keys[j0 - j] == childKey(key, j);
    if (complete) {
      for (unsigned j = 0; j < 8; ++j) out[j] = static_cast<std::int64_t>(j0) - j;
      return;
    }
  }
  for (unsigned j = 0; j < 8; ++j) {
    std::uint32_t ci;
    out[j] = octree.hashmap.find(childKey(key, j), ci) ? static_cast<std::int64_t>(ci) : -1;
  }
}

bool isEmptyRecord(const Voxel& v) {
  static const Voxel empty;
  return std::memcmp(&v, &empty, sizeof(Voxel)) == 0;
}

// Leaves hist_sum untouched, so each caller has to adjust it by the same factor itself.
void scaleFatVoxel(FatVoxel& v, float factor) {
  for (auto& o : v.orientations) o.weight *= factor;
  for (float& x : v.distance_hist) x *= factor;
  v.r *= factor;
  v.g *= factor;
  v.b *= factor;
}

}  // namespace

namespace build_tree_internal {

// Splits w linearly between the two bins whose centres enclose t, then applies each bin's own
// weight. Halfway between centres 2 and 3, each of these bins receives 0.5 * w times its bin
// weight. Values beyond the outer centres go wholly into the end bin. Returns the lower bin
// touched, or -1 for NaN, when nothing is added.
int addToDistanceHistogram(float (&hist)[8], float t, float w) {
  const float* center = Voxel::distance_hist_bin_center;
  const float* weight = Voxel::distance_hist_bin_weight;
  if (std::isnan(t)) return -1;
  if (t <= center[0]) {
    hist[0] += weight[0] * w;
    return 0;
  }
  if (t >= center[7]) {
    hist[7] += weight[7] * w;
    return 7;
  }
  // Stops at 6 at the latest, so a + 1 remains a valid bin.
  int a = 0;
  while (a < 6 && !(t < center[a + 1])) ++a;
  const float lambda = (t - center[a]) / (center[a + 1] - center[a]);
  hist[a] += (1.f - lambda) * weight[a] * w;
  hist[a + 1] += lambda * weight[a + 1] * w;
  return a;
}

// The normal need not have unit length to be ranked, since its length scales all dot products
// alike. On a tie the lower index wins, and a zero normal gets cluster 0.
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

// Cells double in size per coarser level, so going up ceil(log2(h)) levels makes a point cell at
// least h times as wide as the deepest leaf. With deepest level 10 and h = 3, log2 is about 1.58,
// rounded up to 2, giving level 8. A non-finite h ends at the root level.
int pointCellLevel(int deepest_leaf_level, float h) {
  int coarsen = 0;
  if (!std::isfinite(h))
    coarsen = deepest_leaf_level;
  else if (h > 1.f)
    coarsen = static_cast<int>(std::ceil(std::log2(static_cast<double>(h))));
  return std::max(0, deepest_leaf_level - coarsen);
}

}  // namespace build_tree_internal

// Replaces the list's content with (key, node index) pairs in node order, the same result for any
// number of threads.
void computeListOfLeafNodes(LeafList& list, Octree& octree) {
  const auto& nd = octree.node_data;
  list.clear();
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  const std::int64_t chunk = 1024;
  // Rounds up so that a partial chunk is included: 2500 nodes give 3 chunks, the last covering
  // 2048 to 2499.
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
        local.emplace_back(nd.keys[i], static_cast<std::uint32_t>(i));
        const int l = keyLevel(nd.keys[i]);
        lmin = std::min(lmin, l);
        lmax = std::max(lmax, l);
      }
#pragma omp ordered
      {
        // The ordered section runs one chunk at a time in index order. That keeps the list in node
        // order and also protects the shared list and level limits without a further lock.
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

// Reorders the caller's points and drops the unusable ones. Each leaf pulls in the points within
// scale * h of its centre and merges them with what earlier batches left in its record. The list
// must name a leaf only once, because its record is merged outside the locks.
void computeHistogramsGather(Octree& octree, const LeafList& list, std::vector<Point>& points) {
  using build_tree_internal::addToDistanceHistogram;
  auto& nd = octree.node_data;
  if (points.empty()) {
    LOG(WARN) << "points vector is empty";
    return;
  }
  if (list.empty()) {
    LOG(WARN) << "leaves vector is empty";
    return;
  }
  // Cell counts are signed 32-bit and the root cell counts the whole batch.
  if (points.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::runtime_error("computeHistogramsGather: a batch may hold at most 2147483647 points");
  if (nd.histogram_idx.size() != nd.keys.size() || nd.scale.size() != nd.keys.size())
    throw std::runtime_error("computeHistogramsGather: node data is not initialised");

  const float h = settings::ramp_length;
  int deepest = 0;
  for (const auto& leaf : list) deepest = std::max(deepest, keyLevel(leaf.first));
  const int point_level = build_tree_internal::pointCellLevel(deepest, h);

  const std::int64_t n_in = static_cast<std::int64_t>(points.size());
  LOG(INFO) << "computing histogram values for " << n_in << " points";
  LOG(INFO) << "sorting points..";

  // Cell keys at the point level; dropped points get key 0 and sort first.
  std::vector<std::uint64_t> keys(n_in);
  std::vector<std::uint32_t> perm(n_in);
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

  // Stable sorting keeps input order within a cell. Dropped points lead: with 3 invalid and 2
  // outside among 100, skip is 5 and the first kept point is perm[5].
  thrust::stable_sort_by_key(thrust::omp::par, keys.data(), keys.data() + n_in, perm.data());
  const std::int64_t skip = invalid + outside;
  const std::int64_t n = n_in - skip;
  {
    std::vector<Point> sorted(n);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) sorted[i] = points[perm[skip + i]];
    points.swap(sorted);
  }
  std::vector<std::uint32_t>().swap(perm);
  LOG(INFO) << " done\n";
  if (n == 0) return;

  std::vector<std::uint8_t> seed(n);
#pragma omp parallel for schedule(static)
  // Several leaves may visit the same point, so its seed cluster is worked out once here. The
  // array is parallel to the sorted points and would be wrong if they were reordered later.
  for (std::int64_t i = 0; i < n; ++i)
    seed[i] = static_cast<std::uint8_t>(build_tree_internal::nearestSeedCluster(points[i].normal));

  // Point cell tree: runs of equal keys at the point level, then combined
  // level by level up to the root.
  LOG(INFO) << "building point cell hashmap";
  std::vector<std::vector<PointCell>> levels(point_level + 1);
  {
    auto& finest = levels[point_level];
    for (std::int64_t i = 0; i < n;) {
      std::int64_t j = i + 1;
      while (j < n && keys[skip + j] == keys[skip + i]) ++j;
      finest.push_back({keys[skip + i], static_cast<std::uint32_t>(i), static_cast<std::int32_t>(j - i)});
      i = j;
    }
    std::vector<std::uint64_t>().swap(keys);
    for (int l = point_level - 1; l >= 0; --l) {
      const auto& below = levels[l + 1];
      auto& cur = levels[l];
      // Siblings are adjacent in key order, so comparing with the last parent is enough. Children
      // holding 4 and 6 points become one parent cell of 10 that starts at the first child's
      // index.
      for (const PointCell& c : below) {
        const std::uint64_t pk = parentKey(c.key);
        if (!cur.empty() && cur.back().key == pk)
          cur.back().count += c.count;
        else
          cur.push_back({pk, c.first, c.count});
      }
    }
  }
  std::size_t n_cells = 0;
  for (const auto& l : levels) n_cells += l.size();
  PointCellTable cells(n_cells);
  for (auto& l : levels) {
    for (const PointCell& c : l) cells.insert(c);
    std::vector<PointCell>().swap(l);
  }
  // Key 1 is the root. Its count must equal the number of kept points, which checks that no range
  // was lost while combining levels.
  const PointCell* root = cells.find(1);
  if (root == nullptr || root->count != n)
    LOG(FATAL) << "number of points in points_tree root node != total point count";

  LOG(INFO) << "computing histograms";
  const float h2 = h * h;
  // Distances are divided by the leaf's scale before weighting, so the kernel radius is h for
  // every leaf and one constant serves them all.
  const float kernel_constant = static_cast<float>(315.0 / (201.06192982974676 * std::pow(double(h), 9)));
  const std::int64_t n_leaves = static_cast<std::int64_t>(list.size());
  const std::size_t n_nodes = nd.keys.size();
  std::atomic<std::int64_t> processed{0};
  // The team size is fixed to the same number as the locks, so that every thread index has its own
  // lock.
  const int n_threads = omp_get_max_threads();
  RecordLocks locks(n_threads);
  auto& records = nd.histograms;

#pragma omp parallel num_threads(n_threads)
  {
    const int tid = omp_get_thread_num();
    if (tid >= locks.size())
      LOG(FATAL) << "invalid thread_idx:" << " thread_idx=" << tid << "    n_locks_histograms=" << locks.size();
    std::vector<std::uint64_t> stack;
    stack.reserve(64);
    std::array<FatOrientation, 20> clusters;

#pragma omp for schedule(dynamic, 64)
    for (std::int64_t li = 0; li < n_leaves; ++li) {
      const std::uint64_t leaf_key = list[li].first;
      const std::uint32_t node = list[li].second;
      const Eigen::Vector3f c = cellCenter(octree, leaf_key);
      const float s = nd.scale[node];
      const float R = s * h;
      const float inv_s2 = 1.f / (s * s);
      const float inv_s = 1.f / s;

      for (auto& o : clusters) {
        o.dir.setZero();
        o.weight = 0.f;
      }
      FatVoxel acc;
      std::int64_t contributions = 0;

      auto accumulate = [&](std::uint32_t first, std::int32_t count) {
        for (std::uint32_t k = first, e = first + static_cast<std::uint32_t>(count); k < e; ++k) {
          const Point& p = points[k];
          // Skips points too coarse for this leaf: at leaf scale 1, a point of scale 2 still
          // counts while one of 2.5 does not.
          if (p.scale * 0.5f > s) continue;
          const Eigen::Vector3f d = c - p.position;
          const float q = d.squaredNorm() * inv_s2;
          if (q > h2) continue;
          const float r = std::max(h2 - q, 0.f);
          float w = r * r * r * kernel_constant;
          // Written as a negation so that NaN is rejected too. The cut-off looks at the kernel
          // value alone, before confidence and scale come in.
          if (!(w >= 0.001f)) continue;
          const float ratio = p.scale * inv_s;
          // The cubed ratio weights a point by its volume relative to the leaf: half the leaf's
          // scale counts one eighth.
          w *= p.confidence * ratio * ratio * ratio;
          if (!(w <= std::numeric_limits<float>::max())) continue;  // absurd confidence overflowed
          acc.hist_sum += w;
          FatOrientation& o = clusters[seed[k]];
          o.dir += w * p.normal;
          o.weight += w;
          // The distance is that of the cell centre from the point's tangent plane, in units of
          // the leaf's scale. It is positive when the centre lies on the side the normal points
          // to.
          addToDistanceHistogram(acc.distance_hist, d.dot(p.normal) * inv_s, w);
          // Scales a colour byte so that 255 contributes about w. The record holds weighted sums
          // until finalizeHistograms divides them by hist_sum.
          const float cw = w * 0.003921569f;
          acc.r += p.color[0] * cw;
          acc.g += p.color[1] * cw;
          acc.b += p.color[2] * cw;
          ++contributions;
        }
      };

      // Coarsest level whose cells are still at least as large as R.
      int F = kMaxLevel;
      // The loop stops at the first level whose cells are smaller than R and steps back one. With
      // sizes 8, 4, 2 and R = 3 it stops at level 2 and picks level 1. Cells at least R wide mean
      // that the box of width 2R meets at most three per axis; if even the root is smaller than R,
      // level 0 is used.
      for (int k = 0; k <= kMaxLevel; ++k) {
        if (R > octree.voxel_size[k]) {
          F = std::max(k - 1, 0);
          break;
        }
      }
      // The table has no cells below the point level, so starting finer would find nothing.
      F = std::min(F, point_level);
      const Eigen::Vector3f r_vec = Eigen::Vector3f::Constant(R);
      Octree::Coord lo = octree.computeCoord(Eigen::Vector3f(c - r_vec), F);
      Octree::Coord hi = octree.computeCoord(Eigen::Vector3f(c + r_vec), F);
      const std::int32_t max_coord = static_cast<std::int32_t>((std::int64_t(1) << F) - 1);
      // The support box may reach past the root cube, so coordinates are limited to the valid
      // range, 0 to 7 at level 3.
      auto clip = [max_coord](std::int32_t v) { return std::min(std::max(v, 0), max_coord); };
      stack.clear();
      for (std::int32_t z = clip(lo.z); z <= clip(hi.z); ++z)
        for (std::int32_t y = clip(lo.y); y <= clip(hi.y); ++y)
          for (std::int32_t x = clip(lo.x); x <= clip(hi.x); ++x) {
            Octree::Coord cell;
            cell.x = x;
            cell.y = y;
            cell.z = z;
            cell.level = F;
            stack.push_back(Octree::computeKey(cell));
          }

      // Starting cells are distinct and a cell is either accumulated or replaced by its children,
      // so no point is counted twice for a leaf.
      while (!stack.empty()) {
        const std::uint64_t k = stack.back();
        stack.pop_back();
        const PointCell* cell = cells.find(k);
        if (cell == nullptr) continue;
        if (cell->count <= 3) {
          accumulate(cell->first, cell->count);
          continue;
        }
        const int l = keyLevel(k);
        const float u = (cellCenter(octree, k) - c).squaredNorm();
        // A cell lies wholly outside the support when its centre is farther
        // than R plus half its space diagonal; wholly inside when closer than
        // R minus half its face diagonal (points are tested one by one there
        // anyway, so that bound only decides whether splitting pays off).
        const float o_out = 0.8660254f * octree.voxel_size[l];
        const float o_in = 0.70710677f * octree.voxel_size[l];
        if (u > (R + o_out) * (R + o_out)) continue;
        // The test R > o_in is needed because squaring hides the sign: with R = 1 and o_in = 3 the
        // bound would be 4, and a cell at squared distance 2 would wrongly pass as inside.
        const bool inside = R > o_in && u <= (R - o_in) * (R - o_in);
        // Splitting must stop at the point level, where children are absent from the table and
        // their points would be lost.
        if (cell->count > 24 && l < point_level && !inside) {
          for (unsigned j = 0; j < 8; ++j) stack.push_back(childKey(k, j));
        } else {
          accumulate(cell->first, cell->count);
        }
      }

      // A leaf that no point reached keeps index -1, so it gets no record and a later batch can
      // still create one.
      if (contributions > 0) {
        for (auto& o : clusters)
          if (o.weight > 0.f) o.dir.normalize();
        selectOrientations<10, 20>(acc.orientations, clusters);

        // This can be read without a lock, since only the thread handling this leaf writes its
        // entry.
        if (nd.histogram_idx[node] == -1) {
          locks.lockAll();
          const std::int32_t index = static_cast<std::int32_t>(records.size());
          // Once more than half of the nodes have records, reserving the full node count replaces
          // further growth steps, which would copy all records while every other thread waits.
          if (records.size() > n_nodes / 2 && records.capacity() < n_nodes) records.reserve(n_nodes);
          records.push_back(Voxel());
          nd.histogram_idx[node] = index;
          locks.unlockAll();
        }
        const std::int32_t index = nd.histogram_idx[node];
        // Only this thread touches this leaf's record, so it is copied out
        // and written back under the own lock, and merged in between.
        locks.lockOwn(tid);
        const Voxel stored = records[index];
        locks.unlockOwn(tid);
        // A fresh record holds nothing; merging with it would only disturb
        // the cluster directions, so it is skipped.
        if (!isEmptyRecord(stored)) acc += FatVoxel(stored);
        // Everything is scaled by one factor, so proportions survive: a sum of 256 is cut to 128
        // and all bins, orientation weights and colours are halved.
        if (acc.hist_sum >= kMaxHistSum) {
          scaleFatVoxel(acc, kMaxHistSum / acc.hist_sum);
          acc.hist_sum = kMaxHistSum;
        }
        const Voxel packed = acc;
        locks.lockOwn(tid);
        records[index] = packed;
        locks.unlockOwn(tid);
      }

      // The printed number counts tens of thousands and the text supplies the final zero, so 30000
      // leaves read as 30 K. The line is assembled first to be written in one piece.
      const std::int64_t done = processed.fetch_add(1, std::memory_order_relaxed) + 1;
      if (done % 10000 == 0) {
        std::ostringstream line;
        line << std::setprecision(4) << done / 10000 << "0 K processed leaves ("
             << 100.0 * static_cast<double>(done) / static_cast<double>(n_leaves) << "%)\n";
        std::cerr << line.str();
      }
    }
  }
}

// Works in two passes over the levels, from deep to shallow. The first decides which inner nodes
// get a record and numbers them, the second fills these records from the children. Leaf records
// must be complete beforehand.
void computeInnerNodesHistograms(Octree& octree) {
  auto& nd = octree.node_data;
  const std::size_t n = nd.keys.size();
  if (nd.histogram_idx.size() != n || nd.scale.size() != n || nd.is_leaf.size() != n)
    throw std::runtime_error("computeInnerNodesHistograms: node data is not initialised");
  LOG(INFO) << "histogram count before computing inner nodes histograms: " << nd.histograms.size();
  if (n == 0) return;

  // Level blocks [begin, end) from the second-deepest level up to the root.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  // Keys descend, so deeper levels come first and each level is one contiguous run.
  for (std::size_t begin = 0; begin < n;) {
    const int level = keyLevel(nd.keys[begin]);
    const std::size_t end =
        build_tree_internal::getLevelEnd(nd.keys.begin() + begin, nd.keys.end(), level) - nd.keys.begin();
    blocks.emplace_back(begin, end);
    begin = end;
  }

  std::int64_t counter = static_cast<std::int64_t>(nd.histograms.size());
  // Block 0 is the deepest level, whose nodes cannot have children, so both passes start at 1. The
  // implicit barrier after each parallel loop ensures that a level's indices are settled before
  // its parents read them.
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    const std::int64_t begin = static_cast<std::int64_t>(blocks[b].first);
    const std::int64_t end = static_cast<std::int64_t>(blocks[b].second);
#pragma omp parallel for schedule(dynamic, 256)
    for (std::int64_t i = begin; i < end; ++i) {
      if (nd.is_leaf[i] || nd.histogram_idx[i] != -1) continue;
      bool child_has_record = false;
      std::int64_t children[8];
      childIndices(octree, nd.keys[i], children);
      for (unsigned j = 0; j < 8; ++j) {
        if (children[j] < 0) {
          LOG(FATAL) << "non-leaf node has < 8 children: key " << childKey(nd.keys[i], j);
          continue;
        }
        if (nd.histogram_idx[children[j]] != -1) child_has_record = true;
      }
      if (!child_has_record) continue;
      std::int32_t index;
#pragma omp critical(histogram_count)
      // New indices continue after the leaf records: with 500 of those, the first inner node gets
      // 500. Which node gets which number depends on thread timing, but numbers stay unique.
      index = static_cast<std::int32_t>(counter++);
      nd.histogram_idx[i] = index;
    }
  }
  LOG(INFO) << "histogram count after computing inner nodes histograms: " << counter
            << "\ntotal number of nodes: " << n;
  // All slots must exist before the second pass, as its threads hold references into the vector
  // while others write to it.
  nd.histograms.resize(counter, Voxel());

  const float* center = Voxel::distance_hist_bin_center;
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    const std::int64_t begin = static_cast<std::int64_t>(blocks[b].first);
    const std::int64_t end = static_cast<std::int64_t>(blocks[b].second);
#pragma omp parallel for schedule(dynamic, 64)
    for (std::int64_t i = begin; i < end; ++i) {
      if (nd.is_leaf[i] || nd.histogram_idx[i] == -1) continue;
      const Eigen::Vector3f c = cellCenter(octree, nd.keys[i]);
      const float S = nd.scale[i];
      FatVoxel acc;
      int n_children = 0;
      std::int64_t children[8];
      childIndices(octree, nd.keys[i], children);
      for (unsigned j = 0; j < 8; ++j) {
        if (children[j] < 0) continue;
        const std::uint64_t ck = childKey(nd.keys[i], j);
        const std::int64_t ci = children[j];
        const std::int32_t h = nd.histogram_idx[ci];
        if (h == -1) continue;
        const Voxel& child_record = nd.histograms[h];
        // Skips children with next to no weight, and NaN as well. They do not enter the average
        // below.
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
            // Divides a bin's content among the clusters by their weight: with weights 3 and 1, a
            // bin holding 2 yields shares of 1.5 and 0.5. Should W be zero, the check above has
            // already skipped the zero weights.
            const float P = o.weight * V.distance_hist[k] / W;
            // Converts the distance to world units, moves it to the parent's centre and rescales
            // it. With d_k = 0.5, a projected offset of 0.5 and S = 2, t becomes 0.5.
            const float t = (offset.dot(o.dir) + d_k) / S;
            const int a = build_tree_internal::addToDistanceHistogram(T.distance_hist, t, P);
            // A share can change bin a and the one after it, so both are checked before the sums
            // are packed into half precision.
            const bool bad = (a >= 0 && packsNonFinite(T.distance_hist[a])) ||
                             (a >= 0 && a < 7 && packsNonFinite(T.distance_hist[a + 1]));
            if (bad) LOG(FATAL) << T << "\n signed dist " << t << "\n weight " << P;
          }
        }
        T.hist_sum = V.hist_sum;
        if (n_children == 0)
          acc = T;  // the empty start value adds nothing
        else
          acc += T;
        ++n_children;
      }
      if (n_children > 0) {
        // Averages over the children that contributed, not over eight: three of them mean division
        // by 3. If none did, the node's record is written as an empty one.
        scaleFatVoxel(acc, 1.f / static_cast<float>(n_children));
        acc.hist_sum /= static_cast<float>(n_children);
      }
      nd.histograms[nd.histogram_idx[i]] = acc;
    }
  }
}

// Afterwards record i belongs to node i and histogram_idx is empty, so on a non-empty tree another
// call of this function or of the inner node pass fails its size check.
void finalizeHistograms(Octree& octree, float threshold) {
  auto& nd = octree.node_data;
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  if (nd.histogram_idx.size() != nd.keys.size())
    throw std::runtime_error("finalizeHistograms: histogram_idx does not match the node count");

  std::vector<Voxel> per_node(n);
  const std::int64_t n_records = static_cast<std::int64_t>(nd.histograms.size());
  std::int64_t valid = 0;
#pragma omp parallel for schedule(static) reduction(+ : valid)
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t h = nd.histogram_idx[i];
    // An index outside the records (a damaged file) counts as no record.
    if (h < 0 || h >= n_records) {
      // A negative hist_sum marks a node without a usable record, so readers must test it before
      // using the other fields.
      per_node[i].hist_sum = floatToHalfNearest(-1.f);
      continue;
    }
    Voxel R = nd.histograms[h];
    const float x = halfToFloat(R.hist_sum);
    // The negated comparison sends NaN to the invalid side. Such a record keeps its colour sums
    // undivided and is recognised by its hist_sum alone.
    if (!(x >= threshold)) {
      R.hist_sum = floatToHalfNearest(-1.f);
    } else {
      // Turns the weighted sum into an average: a red sum of 30 with hist_sum 60 gives 0.5.
      R.r = floatToHalfTruncate(halfToFloat(R.r) / x);
      R.g = floatToHalfTruncate(halfToFloat(R.g) / x);
      R.b = floatToHalfTruncate(halfToFloat(R.b) / x);
      ++valid;
    }
    per_node[i] = R;
  }
  nd.histograms.swap(per_node);
  std::vector<Voxel>().swap(per_node);
  std::vector<std::int32_t>().swap(nd.histogram_idx);
  LOG(INFO) << (static_cast<std::int64_t>(nd.histograms.size()) - valid) << " invalid histograms found";
  LOG(INFO) << "#histograms = " << nd.histograms.size() << "\n#nodes = " << n;
}
