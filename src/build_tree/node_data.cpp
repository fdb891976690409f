#include "build_tree/node_data.h"

#include <omp.h>

#include <algorithm>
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

// Children of a node that face a walk coming from the side opposite to the
// walk's direction (x = bit 0, y = bit 1, z = bit 2 of the child index).
// Index: 2 * axis + (direction negative ? 1 : 0).
constexpr unsigned kFacingChildren[6][4] = {
    {0, 2, 4, 6}, {1, 3, 5, 7},  // +x, -x
    {0, 1, 4, 5}, {2, 3, 6, 7},  // +y, -y
    {0, 1, 2, 3}, {4, 5, 6, 7},  // +z, -z
};

int directionIndex(const Eigen::Vector3i& d) {
  for (int axis = 0; axis < 3; ++axis)
    if (d[axis] != 0) return 2 * axis + (d[axis] < 0 ? 1 : 0);
  return -1;
}

// Applies one arrival of value (v, level) to a node's distance state.
inline void arrive(build_tree_internal::MDT& m, float v, std::int8_t level) {
  if (v < m.distance) {
    m.distance = v;
    m.level = level;
  } else if (v == m.distance) {
    m.level = std::min(m.level, level);
  }
  ++m.count;
}

}  // namespace

void initNodeData(Octree& octree) {
  auto& nd = octree.node_data;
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

  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  nd.keys = std::move(keys);
  nd.scale.assign(n, 0.f);
  nd.histogram_idx.assign(n, -1);
  nd.is_leaf.assign(n, false);
  nd.histograms.clear();
  nd.manhattan_distance.clear();

#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    nd.scale[i] = static_cast<float>(NodeAttribute::fromValue(attributes[i]).original_level);
    octree.hashmap.update(nd.keys[i], static_cast<std::uint32_t>(i));
  }
  std::vector<std::uint32_t>().swap(attributes);

  // A node is inner exactly when some node names it as parent: one lookup per
  // node instead of eight per node. Several children mark the same parent
  // with the same value, hence the relaxed atomic stores.
  std::vector<std::uint8_t> has_child(n, 0);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t key = nd.keys[i];
    if (key <= 1) continue;
    std::uint32_t parent;
    if (octree.hashmap.find(parentKey(key), parent)) __atomic_store_n(&has_child[parent], 1, __ATOMIC_RELAXED);
  }
  for (std::int64_t i = 0; i < n; ++i) nd.is_leaf[i] = has_child[i] == 0;
}

void computeScaleFunction(Octree& octree) {
  auto& nd = octree.node_data;
  const std::size_t n = nd.keys.size();
  if (nd.scale.size() != n || nd.is_leaf.size() != n)
    throw std::runtime_error("computeScaleFunction: node data is not initialised");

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
      std::uint32_t j;
      if (!octree.hashmap.find(childKey(nd.keys[i], 0), j) || j < 7) {
        LOG(FATAL) << "Cannot compute scale. Node is not a leaf but has no children";
        continue;
      }
      float sum = 0.f;
      for (std::uint32_t k = 0; k < 8; ++k) sum += nd.scale[j - k];
      nd.scale[i] = sum * 0.125f;
    }
    begin = end;
  }
}

namespace build_tree_internal {

void computeDistance1D(std::vector<MDT>& mdt, Octree& octree, std::uint64_t key, MDT value,
                       const Eigen::Vector3i& direction, const Octree::HashMap::locked_table* table) {
  const auto& nd = octree.node_data;
  auto find = [&octree, table](std::uint64_t k, std::uint32_t& index) {
    if (table == nullptr) return octree.hashmap.find(k, index);
    const auto it = table->find(k);
    if (it == table->cend()) return false;
    index = it->second;
    return true;
  };
  const int dir_index = directionIndex(direction);
  if (dir_index < 0) return;

  std::uint64_t a = key;
  MDT current = value;
  for (;;) {
    const Octree::Coord c = Octree::computeCoord(a);
    const int L = c.level;
    Octree::Coord m = c;
    m.x += direction.x();
    m.y += direction.y();
    m.z += direction.z();
    const std::uint64_t m_key = Octree::computeKey(m);
    if (m_key == 0) return;  // left the cube

    // Neighbour search: the same-level leaf, the four finer leaves facing a,
    // or the coarser leaf that contains m.
    std::uint64_t nb_key[4];
    std::uint32_t nb_idx[4];
    int nb_count = 0;
    std::uint32_t idx;
    if (find(m_key, idx)) {
      if (nd.is_leaf[idx]) {
        nb_key[0] = m_key;
        nb_idx[0] = idx;
        nb_count = 1;
      } else {
        for (unsigned child : kFacingChildren[dir_index]) {
          const std::uint64_t ck = childKey(m_key, child);
          std::uint32_t ci;
          if (find(ck, ci) && nd.is_leaf[ci]) {
            nb_key[nb_count] = ck;
            nb_idx[nb_count] = ci;
            ++nb_count;
          } else {
            LOG(FATAL) << "This should not happen: tree is not balanced?";
          }
        }
      }
    } else if (L > 0 && parentKey(m_key) != parentKey(a)) {
      const std::uint64_t pk = parentKey(m_key);
      if (find(pk, idx) && nd.is_leaf[idx]) {
        nb_key[0] = pk;
        nb_idx[0] = idx;
        nb_count = 1;
      } else {
        LOG(FATAL) << "This should not happen: tree is not balanced?";
      }
    }
    if (nb_count != 1 && nb_count != 4) LOG(FATAL) << "This should not happen: tree is not balanced?";
    if (nb_count == 0) return;

    // Step between the centres of a and its neighbour along the axis, in
    // edges of a level-lambda cell.
    const int w = keyLevel(nb_key[0]);
    float v = current.distance;
    if (v != kFar && current.level >= 0) {
      const std::uint64_t numerator = (std::uint64_t(1) << (kMaxLevel - w)) + (std::uint64_t(1) << (kMaxLevel - L));
      const std::uint64_t denominator = std::uint64_t(2) << (kMaxLevel - current.level);
      v = current.distance + static_cast<float>(numerator) / static_cast<float>(denominator);
    }

    MDT next[4];
    bool go_on = true;
    if (w < L) {
      // Up to four walks arrive at a coarser leaf at once; the last one goes on.
#pragma omp critical(computeDistance1D_lock)
      {
        MDT& target = mdt[nb_idx[0]];
        arrive(target, v, current.level);
        go_on = target.count % 4 == 0;
        next[0] = target;
      }
    } else {
      for (int k = 0; k < nb_count; ++k) {
        arrive(mdt[nb_idx[k]], v, current.level);
        next[k] = mdt[nb_idx[k]];
      }
    }
    if (!go_on) return;

    for (int k = 1; k < nb_count; ++k) {
      const std::uint64_t task_key = nb_key[k];
      const MDT task_value = next[k];
#pragma omp task default(none) firstprivate(task_key, task_value, table) shared(mdt, octree, direction)
      computeDistance1D(mdt, octree, task_key, task_value, direction, table);
    }
    a = nb_key[0];
    current = next[0];
  }
}

}  // namespace build_tree_internal

void computeManhattanDistance(Octree& octree, float threshold) {
  using build_tree_internal::MDT;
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

  std::vector<MDT> mdt(n);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    MDT& m = mdt[i];
    m.count = 0;
    if (density(i) >= threshold) {
      m.distance = 0.f;
      m.level = static_cast<std::int8_t>(keyLevel(nd.keys[i]));
    } else {
      m.distance = kFar;
      m.level = -1;
    }
  }

  // The map is only read from here on: locked once, it is searched without
  // per-look-up locking.
  const auto table = octree.hashmap.lock_table();
  const Octree::HashMap::locked_table* table_ptr = &table;
  const Eigen::Vector3i directions[6] = {Eigen::Vector3i(1, 0, 0), Eigen::Vector3i(-1, 0, 0),
                                         Eigen::Vector3i(0, 1, 0), Eigen::Vector3i(0, -1, 0),
                                         Eigen::Vector3i(0, 0, 1), Eigen::Vector3i(0, 0, -1)};
  for (const Eigen::Vector3i& direction : directions) {
    // The arrival counters decide when a walk may leave a coarse leaf that
    // four finer walks enter; they count the arrivals of this sweep only.
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) mdt[i].count = 0;

    const int axis = direction.x() != 0 ? 0 : (direction.y() != 0 ? 1 : 2);
    const bool positive = direction[axis] > 0;
#pragma omp parallel default(none) shared(mdt, octree, nd, direction, n, axis, positive, table_ptr)
#pragma omp single
    for (std::int64_t i = 0; i < n; ++i) {
      if (!nd.is_leaf[i]) continue;
      const std::uint64_t key = nd.keys[i];
      const Octree::Coord c = Octree::computeCoord(key);
      const std::int32_t coord = axis == 0 ? c.x : (axis == 1 ? c.y : c.z);
      const std::int32_t face = positive ? 0 : static_cast<std::int32_t>((std::int64_t(1) << c.level) - 1);
      if (coord != face) continue;
      const MDT start = mdt[i];
#pragma omp task default(none) firstprivate(key, start, table_ptr) shared(mdt, octree, direction)
      build_tree_internal::computeDistance1D(mdt, octree, key, start, direction, table_ptr);
    }
  }

#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) nd.manhattan_distance[i] = mdt[i].distance;
}
