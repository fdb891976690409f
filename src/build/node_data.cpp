#include "build/node_data.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <thrust/functional.h>
#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>

#include "build/octree_checks.h"
#include "util/errors.h"
#include "util/half.h"
#include "util/huge_pages.h"
#include "util/logging.h"

namespace vorlax {

namespace {

constexpr float kFar = std::numeric_limits<float>::max();

}  // namespace

namespace {

// Node vectors from keys in descending order and their Attribute phase
// values; is_leaf from the keys alone.
void fillNodeData(Octree& octree, std::vector<std::uint64_t> keys, const std::vector<std::uint32_t>& attributes) {
  auto& nd = octree.node_data;
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  nd.keys = std::move(keys);
  assignPrefaulted(nd.scale, std::size_t(n), 0.f);
  assignPrefaulted(nd.histogram_idx, std::size_t(n), std::int32_t(-1));
  nd.is_leaf.assign(n, false);
  nd.histograms.clear();
  nd.manhattan_distance.clear();
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i)
    nd.scale[i] = static_cast<float>(NodeAttribute::fromValue(attributes[i]).original_level);

  // A node is inner exactly when some node names it as parent.
  std::vector<std::uint8_t> has_child(n, 0);
  build_tree_internal::markParents(nd.keys, 0, nd.keys.size(), has_child);
  for (std::int64_t i = 0; i < n; ++i) nd.is_leaf[i] = has_child[i] == 0;
  // Always rebuilt: a new key vector may reuse the storage of the old one.
  octree.node_index.build(nd.keys);
}

}  // namespace

void initNodeData(Octree& octree, bool keep_node_map) {
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> attributes;
  {
    auto table = octree.hashmap.lock_table();
    keys.reserve(table.size());
    attributes.reserve(table.size());
    for (const auto& kv : table) {
      keys.push_back(kv.first);
      attributes.push_back(kv.second);
    }
  }
  thrust::stable_sort_by_key(thrust::omp::par, keys.data(), keys.data() + keys.size(), attributes.data(),
                             thrust::greater<std::uint64_t>());
  if (!keep_node_map) {
    Octree::HashMap released;
    octree.hashmap.swap(released);
  }
  fillNodeData(octree, std::move(keys), attributes);
  if (!keep_node_map) return;
  const auto& nd = octree.node_data;
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) octree.hashmap.update(nd.keys[i], static_cast<std::uint32_t>(i));
}

void initNodeData(Octree& octree, std::vector<std::uint64_t> keys, std::vector<std::uint32_t> attributes) {
  fillNodeData(octree, std::move(keys), attributes);
}

void computeScaleFunction(Octree& octree) {
  auto& nd = octree.node_data;
  const std::size_t n = nd.keys.size();
  if (nd.scale.size() != n || nd.is_leaf.size() != n)
    throw FatalError("computeScaleFunction: node data is not initialised");
  const NodeIndex& index = octree.nodeIndex();

  std::size_t begin = 0;
  while (begin < n) {
    const int level = keyLevel(nd.keys[begin]);
    const std::size_t end =
        build_tree_internal::getLevelEnd(nd.keys.begin() + begin, nd.keys.end(), level) - nd.keys.begin();
    RegionErrors errors;
#pragma omp parallel for schedule(static)
    for (std::int64_t i = static_cast<std::int64_t>(begin); i < static_cast<std::int64_t>(end); ++i) {
      if (nd.is_leaf[i]) {
        // Levels beyond 21 other than "none" (255) cannot name a cell edge;
        // such a leaf is treated like one without an original level.
        const float original_level = nd.scale[i];
        const int l = (original_level >= 0.f && original_level <= float(kMaxLevel))
                          ? static_cast<int>(original_level)
                          : level;
        nd.scale[i] = octree.voxel_size[l];
        continue;
      }
      const std::int64_t j = index.find(childKey(nd.keys[i], 0));
      if (j < 7) {
        errors.capture([&] { LOG(FATAL) << "Cannot compute scale. Node is not a leaf but has no children"; });
        continue;
      }
      float sum = 0.f;
      for (std::int64_t k = 0; k < 8; ++k) sum += nd.scale[j - k];
      nd.scale[i] = sum * 0.125f;
    }
    errors.rethrow();
    begin = end;
  }
}

namespace {

// Distance state of a node during the sweeps, packed so that the unsigned
// order is the order of arrivals: smaller distance first, on equal distance
// the smaller level (the level whose cell edge is the unit, -1 when far).
// Distances are never negative, so their bit patterns order like the floats.
using PackedDistance = std::uint64_t;

PackedDistance pack(float distance, int level) {
  std::uint32_t bits;
  std::memcpy(&bits, &distance, sizeof(bits));
  return (PackedDistance(bits) << 32) | static_cast<std::uint32_t>(level + 1);
}
float distanceOf(PackedDistance p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p >> 32);
  float d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}
int levelOf(PackedDistance p) { return static_cast<int>(static_cast<std::uint32_t>(p)) - 1; }

// The state a walk from a leaf of level `from` in state `p` brings to a
// neighbouring leaf of level `to`: the step between their centres along the
// axis, in edges of the state's level, is added unless the state is far.
PackedDistance stepped(PackedDistance p, int from, int to) {
  float v = distanceOf(p);
  const int level = levelOf(p);
  if (v != kFar && level >= 0) {
    const std::uint64_t numerator = (std::uint64_t(1) << (kMaxLevel - to)) + (std::uint64_t(1) << (kMaxLevel - from));
    const std::uint64_t denominator = std::uint64_t(2) << (kMaxLevel - level);
    v = v + static_cast<float>(numerator) / static_cast<float>(denominator);
  }
  return pack(v, level);
}

// Neighbours of a leaf on its high side along one axis, one entry per node:
// kNone (inner node, or the cube's face), the index of the one neighbouring
// leaf (same level or one coarser), or kFiner | the index of child 0 of the
// neighbouring inner node, whose four children facing the leaf are leaves.
constexpr std::uint32_t kNone = 0xffffffffu;
constexpr std::uint32_t kFiner = 0x80000000u;

// Children of a node that face a leaf on its low side along an axis (the
// axis bit of the child index is 0).
constexpr unsigned kFacingChildren[3][4] = {{0, 2, 4, 6}, {0, 1, 4, 5}, {0, 1, 2, 3}};

// By key look-ups; works on any tree.
std::vector<std::uint32_t> highNeighboursByLookup(const Octree::NodeData& nd, const NodeIndex& index, int axis) {
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  std::vector<std::uint32_t> out;
  resizePrefaulted(out, std::size_t(n), kNone);
  const unsigned axis_bit = 1u << axis;
  // Set where the tree turns out unbalanced; reported after the loop.
  bool unbalanced = false;
#pragma omp parallel for schedule(static) reduction(|| : unbalanced)
  for (std::int64_t i = 0; i < n; ++i) {
    if (!nd.is_leaf[i]) continue;
    const std::uint64_t key = nd.keys[i];
    std::int64_t m_index = -1;
    std::uint64_t m_key = 0;
    if (key > 1 && (childIndex(key) & axis_bit) == 0 && i >= std::int64_t(axis_bit) && nd.keys[i - axis_bit] == (key | axis_bit)) {
      // The neighbour is the sibling across the axis; the siblings of a
      // complete family are consecutive, child 7 first.
      m_key = key | axis_bit;
      m_index = i - static_cast<std::int64_t>(axis_bit);
    } else {
      Octree::Coord m = Octree::computeCoord(key);
      (axis == 0 ? m.x : axis == 1 ? m.y : m.z) += 1;
      m_key = Octree::computeKey(m);
      if (m_key == 0) continue;  // the cube's face
      m_index = index.find(m_key);
    }
    if (m_index >= 0) {
      if (nd.is_leaf[m_index]) {
        out[i] = static_cast<std::uint32_t>(m_index);
        continue;
      }
      const std::int64_t j0 = index.find(childKey(m_key, 0));
      bool ok = j0 >= 7;
      for (unsigned c : kFacingChildren[axis])
        ok = ok && nd.keys[j0 - c] == childKey(m_key, c) && nd.is_leaf[j0 - c];
      if (ok)
        out[i] = kFiner | static_cast<std::uint32_t>(j0);
      else
        unbalanced = true;
      continue;
    }
    const std::int64_t p = parentKey(m_key) != parentKey(key) ? index.find(parentKey(m_key)) : -1;
    if (p >= 0 && nd.is_leaf[p])
      out[i] = static_cast<std::uint32_t>(p);
    else
      unbalanced = true;
  }
  if (unbalanced) LOG(FATAL) << "This should not happen: tree is not balanced?";
  return out;
}

// Index of child 0 of every inner node (kNone for leaves), from one merge
// pass over the descending keys. Empty when some inner node has an
// incomplete family, whose children are then not consecutive (or the tree
// is too large for highNeighboursByStructure).
std::vector<std::uint32_t> firstChildren(const Octree::NodeData& nd) {
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  std::vector<std::uint32_t> first;
  resizePrefaulted(first, std::size_t(n), kNone);
  for (std::int64_t i = 0, p = 0; i < n; ++i) {
    const std::uint64_t key = nd.keys[i];
    if (key <= 1 || childIndex(key) != 0) continue;
    while (p < n && nd.keys[p] > parentKey(key)) ++p;
    if (p < n && nd.keys[p] == parentKey(key)) first[p] = static_cast<std::uint32_t>(i);
  }
  bool complete = true;
#pragma omp parallel for schedule(static) reduction(&& : complete)
  for (std::int64_t p = 0; p < n; ++p) {
    if (nd.is_leaf[p]) continue;
    const std::int64_t j0 = first[p] == kNone ? -1 : std::int64_t(first[p]);
    bool ok = j0 >= 7;
    for (unsigned c = 1; c < 8 && ok; ++c) ok = nd.keys[j0 - c] == childKey(nd.keys[p], c);
    complete = complete && ok;
  }
  // The structural search packs indices into 30 bits.
  if (!complete || n >= (std::int64_t(1) << 30)) first.clear();
  return first;
}

// The same from the tree's structure, without look-ups, for trees whose
// families are all complete (`first` from firstChildren). The node of the
// same level on the high side of every node is found top-down: a child on
// the low half of its parent has its sibling there, a child on the high half
// the matching child of its parent's neighbour, or that neighbour itself
// when it is a leaf (a coarser neighbour).
std::vector<std::uint32_t> highNeighboursByStructure(const Octree::NodeData& nd, const std::vector<std::uint32_t>& first,
                                                     int axis) {
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  constexpr std::uint32_t kCoarser = 0x80000000u;  // a leaf one level coarser
  constexpr std::uint32_t kTooCoarse = 0x40000000u;  // two or more levels coarser
  constexpr std::uint32_t kIndexMask = 0x3fffffffu;
  const unsigned axis_bit = 1u << axis;
  std::vector<std::uint32_t> same;
  resizePrefaulted(same, std::size_t(n), kNone);
  // Nodes from the root down, level by level (ascending index runs within a
  // level do not matter: a family only reads its parent's entry).
  for (std::int64_t p = n - 1; p >= 0; --p) {
    if (nd.is_leaf[p]) continue;
    const std::int64_t j0 = first[p];
    const std::uint32_t nb = same[p];
    for (unsigned c = 0; c < 8; ++c) {
      std::uint32_t& out = same[j0 - c];
      if ((c & axis_bit) == 0) {
        out = static_cast<std::uint32_t>(j0 - (c | axis_bit));
      } else if (nb == kNone) {
        out = kNone;
      } else if (nb & (kCoarser | kTooCoarse)) {
        out = kTooCoarse | (nb & kIndexMask);
      } else if (nd.is_leaf[nb]) {
        out = kCoarser | nb;
      } else {
        out = first[nb] - (c & ~axis_bit);
      }
    }
  }
  std::vector<std::uint32_t> high;
  resizePrefaulted(high, std::size_t(n), kNone);
  bool unbalanced = false;
#pragma omp parallel for schedule(static) reduction(|| : unbalanced)
  for (std::int64_t i = 0; i < n; ++i) {
    if (!nd.is_leaf[i]) continue;
    const std::uint32_t nb = same[i];
    if (nb == kNone) continue;
    if (nb & kTooCoarse) {
      unbalanced = true;
    } else if (nb & kCoarser) {
      high[i] = nb & kIndexMask;
    } else if (nd.is_leaf[nb]) {
      high[i] = nb;
    } else {
      const std::uint32_t j0 = first[nb];
      bool ok = true;
      for (unsigned c : kFacingChildren[axis]) ok = ok && nd.is_leaf[j0 - c];
      if (ok)
        high[i] = kFiner | j0;
      else
        unbalanced = true;
    }
  }
  if (unbalanced) LOG(FATAL) << "This should not happen: tree is not balanced?";
  return high;
}

// Stable counting sort in parallel: the items at positions [0, m) of a
// sequence (item(p), skipped when it returns kSkipItem) go to `out` ordered
// by bucket(item) < buckets; `begin` gets the start of every bucket and the
// total (buckets + 1 entries). Every thread counts one slice of positions,
// and a bucket takes the slices' items in slice order, so items of a bucket
// keep their order.
constexpr std::uint32_t kSkipItem = std::numeric_limits<std::uint32_t>::max();

template <typename ItemAt, typename BucketOf>
void stableCountingSort(std::int64_t m, ItemAt item, BucketOf bucket, std::size_t buckets,
                        std::vector<std::uint32_t>& out, std::vector<std::uint32_t>& begin) {
  // At most 2^24 counters (64 MB) whatever the thread count.
  const std::size_t counter_room = std::max<std::size_t>(1, (std::size_t(1) << 24) / std::max<std::size_t>(buckets, 1));
  const int slices = static_cast<int>(std::min<std::size_t>(std::max(1, omp_get_max_threads()), counter_room));
  // Slice-major counters: the counts of slice t, then its write positions.
  std::vector<std::uint32_t> next(static_cast<std::size_t>(slices) * buckets, 0);
  auto forEachSlice = [&](auto&& body) {
#pragma omp parallel num_threads(slices)
    for (int t = omp_get_thread_num(); t < slices; t += omp_get_num_threads())
      body(m * t / slices, m * (t + 1) / slices, next.data() + static_cast<std::size_t>(t) * buckets);
  };
  forEachSlice([&](std::int64_t b, std::int64_t e, std::uint32_t* count) {
    for (std::int64_t p = b; p < e; ++p) {
      const std::uint32_t i = item(p);
      if (i != kSkipItem) ++count[bucket(i)];
    }
  });
  begin.assign(buckets + 1, 0);
  std::uint32_t total = 0;
  for (std::size_t k = 0; k < buckets; ++k) {
    begin[k] = total;
    for (int t = 0; t < slices; ++t) {
      std::uint32_t& c = next[static_cast<std::size_t>(t) * buckets + k];
      const std::uint32_t count = c;
      c = total;
      total += count;
    }
  }
  begin[buckets] = total;
  resizePrefaulted(out, total);
  forEachSlice([&](std::int64_t b, std::int64_t e, std::uint32_t* position) {
    for (std::int64_t p = b; p < e; ++p) {
      const std::uint32_t i = item(p);
      if (i != kSkipItem) out[position[bucket(i)]++] = i;
    }
  });
}

// Leaves in sweep order along one axis: grouped by column (the square of
// the level-`column_level` grid across the axis that holds the leaf; no leaf
// is coarser than that level, so the walks of a sweep never leave their
// column), within a column by the position of the leaf's high face along the
// axis (in edges of the deepest level), then in node order. The leaves of
// column k are leaves[column_begin[k] .. column_begin[k + 1]).
void sweepOrder(const Octree::NodeData& nd, int axis, int deepest, int column_level, std::vector<std::uint32_t>& leaves,
                std::vector<std::uint32_t>& column_begin) {
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  const std::size_t faces = std::size_t(1) << deepest;
  const std::size_t columns = std::size_t(1) << (2 * column_level);
  // Two stable sorts: the leaves in node order by face, then by column.
  // Each sort key is held only during its sort (the peak memory of the
  // builder falls here).
  std::vector<std::uint32_t> key;
  resizePrefaulted(key, std::size_t(n));
  auto fill = [&](bool face) {
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      if (!nd.is_leaf[i]) continue;
      const Octree::Coord c = Octree::computeCoord(nd.keys[i]);
      if (face) {
        const std::int64_t along = axis == 0 ? c.x : axis == 1 ? c.y : c.z;
        key[i] = static_cast<std::uint32_t>(((along + 1) << (deepest - c.level)) - 1);
      } else {
        const std::int64_t u = axis == 0 ? c.y : c.x;
        const std::int64_t v = axis == 2 ? c.y : c.z;
        const int coarsen = c.level - column_level;
        key[i] = static_cast<std::uint32_t>(((u >> coarsen) << column_level) | (v >> coarsen));
      }
    }
  };
  std::vector<std::uint32_t> by_face, face_begin;
  fill(true);
  stableCountingSort(
      n, [&](std::int64_t i) { return nd.is_leaf[i] ? static_cast<std::uint32_t>(i) : kSkipItem; },
      [&](std::uint32_t i) { return key[i]; }, faces, by_face, face_begin);
  std::vector<std::uint32_t>().swap(face_begin);
  fill(false);
  stableCountingSort(
      static_cast<std::int64_t>(by_face.size()), [&](std::int64_t p) { return by_face[p]; },
      [&](std::uint32_t i) { return key[i]; }, columns, leaves, column_begin);
}

}  // namespace

void computeManhattanDistance(Octree& octree, float threshold) {
  auto& nd = octree.node_data;
  LOG(INFO) << "compute Manhattan distance on tree with threshold " << threshold;

  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  if (nd.histogram_idx.size() != nd.keys.size() || nd.is_leaf.size() != nd.keys.size())
    throw FatalError("computeManhattanDistance: node data does not match the node count");

  auto density = [&nd](std::int64_t i) {
    const std::int32_t h = nd.histogram_idx[i];
    if (h < 0 || static_cast<std::size_t>(h) >= nd.histograms.size()) return -1.f;
    return halfToFloat(nd.histograms[h].hist_sum);
  };

  // Halve the threshold until the densest node reaches it. The halving runs
  // on the maximum density, so the node vector is scanned once; it stops when
  // halving no longer lowers the threshold (it reached 0, or it is not a
  // positive number), and then no node is dense.
  float max_density = -std::numeric_limits<float>::infinity();
#pragma omp parallel for schedule(static) reduction(max : max_density)
  for (std::int64_t i = 0; i < n; ++i) {
    const float d = density(i);
    if (d > max_density) max_density = d;
  }
  bool any_dense = max_density >= threshold;
  while (!any_dense) {
    const float halved = threshold * 0.5f;
    if (!(halved < threshold) || !(halved > 0.f)) break;
    threshold = halved;
    LOG(INFO) << "all leafnodes below threshold. setting threshold to " << threshold;
    any_dense = max_density >= threshold;
  }

  assignPrefaulted(nd.manhattan_distance, std::size_t(n), kFar);
  if (!any_dense) {
    LOG(WARN) << "no node reaches a positive density threshold (densest node: " << max_density
              << "); every Manhattan distance is left far";
    return;
  }

  std::vector<PackedDistance> state;
  resizePrefaulted(state, std::size_t(n));
  int deepest = 0, shallowest = kMaxLevel;
#pragma omp parallel for schedule(static) reduction(max : deepest) reduction(min : shallowest)
  for (std::int64_t i = 0; i < n; ++i) {
    const int level = keyLevel(nd.keys[i]);
    state[i] = density(i) >= threshold ? pack(0.f, level) : pack(kFar, -1);
    if (nd.is_leaf[i]) {
      deepest = std::max(deepest, level);
      shallowest = std::min(shallowest, level);
    }
  }

  // Six sweeps, +x, -x, +y, -y, +z, -z: walks from the leaves on one face of
  // the cube step through the leaves in the sweep's direction, and every
  // leaf takes the smallest of its own state and those its neighbours on the
  // side the walks come from bring (see stepped). A leaf is final once all
  // leaves on that side are, so the leaves of a column are visited by face
  // position: along +axis pushing from each leaf to its high neighbours in
  // ascending order, along -axis pulling into each leaf from its high
  // neighbours in descending order. Columns are independent; the result
  // does not depend on the order of leaves with the same face position.
  const int column_level = std::min(shallowest, 8);
  std::vector<std::uint32_t> leaves, column_begin;
  const std::vector<std::uint32_t> first = firstChildren(nd);
  // The key index is only needed (and only built) for trees whose families
  // are not stored together.
  const NodeIndex* index = first.empty() ? &octree.nodeIndex() : nullptr;
  for (int axis = 0; axis < 3; ++axis) {
    const std::vector<std::uint32_t> high =
        index ? highNeighboursByLookup(nd, *index, axis) : highNeighboursByStructure(nd, first, axis);
    sweepOrder(nd, axis, deepest, column_level, leaves, column_begin);
    const std::int64_t columns = static_cast<std::int64_t>(column_begin.size()) - 1;
    for (int sweep = 0; sweep < 2; ++sweep) {
      const bool positive = sweep == 0;
#pragma omp parallel for schedule(dynamic, 4)
      for (std::int64_t k = 0; k < columns; ++k) {
        const std::int64_t begin = column_begin[k], end = column_begin[k + 1];
        for (std::int64_t step = begin; step < end; ++step) {
          const std::uint32_t i = leaves[positive ? step : end - 1 - (step - begin)];
          const std::uint32_t h = high[i];
          if (h == kNone) continue;
          const int level = keyLevel(nd.keys[i]);
          if ((h & kFiner) == 0) {
            const int h_level = keyLevel(nd.keys[h]);
            if (positive)
              state[h] = std::min(state[h], stepped(state[i], level, h_level));
            else
              state[i] = std::min(state[i], stepped(state[h], h_level, level));
            continue;
          }
          const std::int64_t j0 = h & ~kFiner;
          for (unsigned c : kFacingChildren[axis]) {
            const std::int64_t f = j0 - c;
            if (positive)
              state[f] = std::min(state[f], stepped(state[i], level, level + 1));
            else
              state[i] = std::min(state[i], stepped(state[f], level + 1, level));
          }
        }
      }
    }
  }

#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) nd.manhattan_distance[i] = distanceOf(state[i]);
}

}  // namespace vorlax
