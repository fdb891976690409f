#include "build_tree/node_data.h"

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

#include "build_tree/octree_checks.h"
#include "half.h"
#include "logging.h"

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
  nd.scale.assign(n, 0.f);
  nd.histogram_idx.assign(n, -1);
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
  octree.nodeIndex();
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
    throw std::runtime_error("computeScaleFunction: node data is not initialised");
  const NodeIndex& index = octree.nodeIndex();

  std::size_t begin = 0;
  while (begin < n) {
    const int level = keyLevel(nd.keys[begin]);
    const std::size_t end =
        build_tree_internal::getLevelEnd(nd.keys.begin() + begin, nd.keys.end(), level) - nd.keys.begin();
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
        LOG(FATAL) << "Cannot compute scale. Node is not a leaf but has no children";
        continue;
      }
      float sum = 0.f;
      for (std::int64_t k = 0; k < 8; ++k) sum += nd.scale[j - k];
      nd.scale[i] = sum * 0.125f;
    }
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

void atomicMin(PackedDistance& target, PackedDistance v) {
  PackedDistance old = __atomic_load_n(&target, __ATOMIC_RELAXED);
  while (v < old && !__atomic_compare_exchange_n(&target, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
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
  std::vector<std::uint32_t> out(n, kNone);
  const unsigned axis_bit = 1u << axis;
#pragma omp parallel for schedule(static)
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
        LOG(FATAL) << "This should not happen: tree is not balanced?";
      continue;
    }
    const std::int64_t p = parentKey(m_key) != parentKey(key) ? index.find(parentKey(m_key)) : -1;
    if (p >= 0 && nd.is_leaf[p])
      out[i] = static_cast<std::uint32_t>(p);
    else
      LOG(FATAL) << "This should not happen: tree is not balanced?";
  }
  return out;
}

// Index of child 0 of every inner node (kNone for leaves), from one merge
// pass over the descending keys. Empty when some inner node has an
// incomplete family, whose children are then not consecutive (or the tree
// is too large for highNeighboursByStructure).
std::vector<std::uint32_t> firstChildren(const Octree::NodeData& nd) {
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  std::vector<std::uint32_t> first(n, kNone);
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
  std::vector<std::uint32_t> same(n, kNone);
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
  std::vector<std::uint32_t> high(n, kNone);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    if (!nd.is_leaf[i]) continue;
    const std::uint32_t nb = same[i];
    if (nb == kNone) continue;
    if (nb & kTooCoarse) {
      LOG(FATAL) << "This should not happen: tree is not balanced?";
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
        LOG(FATAL) << "This should not happen: tree is not balanced?";
    }
  }
  return high;
}

// Leaves grouped by the position of their high face along the axis (in
// edges of the deepest level): leaves[group_begin[g] .. group_begin[g + 1])
// end at g + 1. Within a group leaves keep their node order.
void groupByHighFace(const Octree::NodeData& nd, int axis, int deepest, std::vector<std::uint32_t>& leaves,
                     std::vector<std::uint32_t>& group_begin) {
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  const std::size_t groups = std::size_t(1) << deepest;
  std::vector<std::uint32_t> face(n);
  group_begin.assign(groups + 1, 0);
  std::size_t count = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!nd.is_leaf[i]) continue;
    const Octree::Coord c = Octree::computeCoord(nd.keys[i]);
    const std::int64_t low = axis == 0 ? c.x : axis == 1 ? c.y : c.z;
    face[i] = static_cast<std::uint32_t>(((low + 1) << (deepest - c.level)) - 1);
    ++group_begin[face[i] + 1];
    ++count;
  }
  for (std::size_t g = 0; g < groups; ++g) group_begin[g + 1] += group_begin[g];
  leaves.resize(count);
  std::vector<std::uint32_t> next(group_begin.begin(), group_begin.end() - 1);
  for (std::int64_t i = 0; i < n; ++i)
    if (nd.is_leaf[i]) leaves[next[face[i]]++] = static_cast<std::uint32_t>(i);
}

}  // namespace

void computeManhattanDistance(Octree& octree, float threshold) {
  auto& nd = octree.node_data;
  LOG(INFO) << "compute Manhattan distance on tree with threshold " << threshold;

  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  if (nd.histogram_idx.size() != nd.keys.size() || nd.is_leaf.size() != nd.keys.size())
    throw std::runtime_error("computeManhattanDistance: node data does not match the node count");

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

  nd.manhattan_distance.assign(n, kFar);
  if (!any_dense) {
    LOG(WARN) << "no node reaches a positive density threshold (densest node: " << max_density
              << "); every Manhattan distance is left far";
    return;
  }

  std::vector<PackedDistance> state(n);
  int deepest = 0;
#pragma omp parallel for schedule(static) reduction(max : deepest)
  for (std::int64_t i = 0; i < n; ++i) {
    const int level = keyLevel(nd.keys[i]);
    state[i] = density(i) >= threshold ? pack(0.f, level) : pack(kFar, -1);
    if (nd.is_leaf[i]) deepest = std::max(deepest, level);
  }

  // Six sweeps, +x, -x, +y, -y, +z, -z: walks from the leaves on one face of
  // the cube step through the leaves in the sweep's direction, and every
  // leaf takes the smallest of its own state and those its neighbours on the
  // side the walks come from bring (see stepped). A leaf is final once all
  // leaves on that side are, so leaves are visited face position by face
  // position: along +axis pushing from the leaves that end at that position
  // to their high neighbours, along -axis pulling into them from their high
  // neighbours. The result does not depend on the order within a position.
  const NodeIndex& index = octree.nodeIndex();
  std::vector<std::uint32_t> leaves, group_begin;
  const std::vector<std::uint32_t> first = firstChildren(nd);
  for (int axis = 0; axis < 3; ++axis) {
    const std::vector<std::uint32_t> high =
        first.empty() ? highNeighboursByLookup(nd, index, axis) : highNeighboursByStructure(nd, first, axis);
    groupByHighFace(nd, axis, deepest, leaves, group_begin);
    const std::int64_t groups = static_cast<std::int64_t>(group_begin.size()) - 1;
    for (int sweep = 0; sweep < 2; ++sweep) {
      const bool positive = sweep == 0;
#pragma omp parallel
      for (std::int64_t step = 0; step < groups; ++step) {
        const std::int64_t g = positive ? step : groups - 1 - step;
        const std::int64_t begin = group_begin[g], end = group_begin[g + 1];
        if (begin == end) continue;
#pragma omp for schedule(static)
        for (std::int64_t q = begin; q < end; ++q) {
          const std::uint32_t i = leaves[q];
          const std::uint32_t h = high[i];
          if (h == kNone) continue;
          const int level = keyLevel(nd.keys[i]);
          if ((h & kFiner) == 0) {
            const int h_level = keyLevel(nd.keys[h]);
            if (positive)
              atomicMin(state[h], stepped(state[i], level, h_level));
            else
              state[i] = std::min(state[i], stepped(state[h], h_level, level));
            continue;
          }
          const std::int64_t j0 = h & ~kFiner;
          for (unsigned c : kFacingChildren[axis]) {
            const std::int64_t f = j0 - c;
            if (positive)
              atomicMin(state[f], stepped(state[i], level, level + 1));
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
