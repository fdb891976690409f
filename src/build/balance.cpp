#include "build/balance.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>

#include "build/node_data.h"
#include "util/huge_pages.h"
#include "util/logging.h"
#include "util/progress.h"

namespace vorlax {

namespace {

using Keys = std::vector<std::uint64_t>;

void sortUnique(Keys& keys) {
  thrust::sort(thrust::omp::par, keys.data(), keys.data() + keys.size());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

namespace build_tree_internal {

std::vector<std::uint64_t> neighbourhoodCover(const std::vector<std::uint64_t>& parents) {
  const std::int64_t n = static_cast<std::int64_t>(parents.size());
  Keys out(8 * parents.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const Octree::Coord p = Octree::computeCoord(parents[i]);
    // The block [x - 1, x + 1] of the parent's level lies in the cells
    // (x - 1) >> 1 and (x + 1) >> 1 = ((x - 1) >> 1) + 1 of the level above;
    // cells outside the cube get key 0.
    Octree::Coord c;
    c.level = p.level - 1;
    for (unsigned j = 0; j < 8; ++j) {
      c.x = ((p.x - 1) >> 1) + int(j & 1u);
      c.y = ((p.y - 1) >> 1) + int((j >> 1) & 1u);
      c.z = ((p.z - 1) >> 1) + int((j >> 2) & 1u);
      out[8 * i + j] = Octree::computeKey(c);
    }
  }
  sortUnique(out);
  if (!out.empty() && out.front() == 0) out.erase(out.begin());
  return out;
}

}  // namespace build_tree_internal

namespace {

// Nodes of the balanced tree per level, ascending, with their Attribute
// phase values.
struct BalancedLevels {
  std::vector<Keys> nodes;
  std::vector<std::vector<std::uint32_t>> values;
  std::size_t total = 0;
};

BalancedLevels balancedLevels(Octree& octree) {
  auto& map = octree.hashmap;

  // The given nodes in ascending key order: level by level, coarsest first.
  Keys given;
  std::vector<std::uint32_t> given_values;
  {
    auto locked = map.lock_table();
    given.reserve(locked.size());
    given_values.reserve(locked.size());
    for (const auto& kv : locked) {
      given.push_back(kv.first);
      given_values.push_back(kv.second);
    }
  }
  thrust::sort_by_key(thrust::omp::par, given.data(), given.data() + given.size(), given_values.data());
  std::size_t level_begin[kMaxLevel + 2];
  for (int l = 0; l <= kMaxLevel + 1; ++l)
    level_begin[l] = l > kMaxLevel ? given.size()
                                   : std::lower_bound(given.begin(), given.end(), levelBeginKey(l)) - given.begin();

  if (!given.empty()) {
    if (given.front() != 1) throw std::out_of_range("key not found in table");
    bool orphan = false;
    const std::int64_t n = static_cast<std::int64_t>(given.size());
#pragma omp parallel for schedule(static) reduction(|| : orphan)
    for (std::int64_t i = 1; i < n; ++i)
      if (!std::binary_search(given.begin(), given.end(), parentKey(given[i]))) orphan = true;
    if (orphan) throw std::out_of_range("key not found in table");
  }

  // parents[L]: the level-(L - 1) nodes that have children, finest first.
  // A level-L node needs its siblings and the 26 neighbours of its parent,
  // whose own parents are the neighbourhood cover of the parent; so the
  // parents of level L are those of the given level-L nodes together with
  // the cover of the parents of level L + 1.
  std::vector<Keys> parents(kMaxLevel + 2);
  for (int L = kMaxLevel; L >= 1; --L) {
    Keys p = build_tree_internal::neighbourhoodCover(parents[L + 1]);
    for (std::size_t i = level_begin[L]; i < level_begin[L + 1]; ++i) p.push_back(parentKey(given[i]));
    sortUnique(p);
    parents[L] = std::move(p);
  }

  // Nodes of each level (the children of the parents of that level) and
  // their values, coarsest first: a given node keeps its original level, a
  // created node takes its parent's.
  BalancedLevels result;
  auto& nodes = result.nodes;
  auto& values = result.values;
  nodes.resize(kMaxLevel + 1);
  values.resize(kMaxLevel + 1);
  if (!given.empty()) {
    nodes[0] = {1};
    values[0] = {given_values[0]};
  }
  for (int L = 1; L <= kMaxLevel; ++L) {
    const Keys& p = parents[L];
    Keys& k = nodes[L];
    std::vector<std::uint32_t>& v = values[L];
    resizePrefaulted(k, 8 * p.size());
    resizePrefaulted(v, 8 * p.size());
    std::size_t above = 0, g = level_begin[L];
    for (std::size_t i = 0; i < p.size(); ++i) {
      while (nodes[L - 1][above] != p[i]) ++above;
      NodeAttribute created;
      created.original_level = NodeAttribute::fromValue(values[L - 1][above]).original_level;
      for (unsigned j = 0; j < 8; ++j) {
        const std::uint64_t key = childKey(p[i], j);
        k[8 * i + j] = key;
        while (g < level_begin[L + 1] && given[g] < key) ++g;
        v[8 * i + j] = g < level_begin[L + 1] && given[g] == key ? given_values[g] : created.toValue();
      }
    }
  }
  Keys().swap(given);
  std::vector<std::uint32_t>().swap(given_values);

  // Leaf flags from the final key set.
  for (int L = 0; L <= kMaxLevel; ++L) {
    const Keys& inner = parents[L + 1];
    std::size_t q = 0;
    for (std::size_t i = 0; i < nodes[L].size(); ++i) {
      while (q < inner.size() && inner[q] < nodes[L][i]) ++q;
      const bool leaf = !(q < inner.size() && inner[q] == nodes[L][i]);
      values[L][i] = (values[L][i] & ~std::uint32_t(0xff)) | (leaf ? 1u : 0u);
    }
    result.total += nodes[L].size();
  }
  return result;
}

}  // namespace

void balanceTree2(Octree& octree) {
  progress::out() << "balancing tree .." << std::flush;
  BalancedLevels levels = balancedLevels(octree);
  auto& map = octree.hashmap;
  map.reserve(levels.total);
  for (int L = 0; L <= kMaxLevel; ++L) {
    const Keys& keys = levels.nodes[L];
    const std::vector<std::uint32_t>& values = levels.values[L];
    const std::int64_t n = static_cast<std::int64_t>(keys.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) map.insert_or_assign(keys[i], values[i]);
    Keys().swap(levels.nodes[L]);
    std::vector<std::uint32_t>().swap(levels.values[L]);
  }
  LOG(INFO) << " number of nodes after balancing :" << map.size();
  progress::out() << "done\n";
}

void balanceToNodeData(Octree& octree) {
  progress::out() << "balancing tree .." << std::flush;
  BalancedLevels levels = balancedLevels(octree);
  {
    Octree::HashMap released;
    octree.hashmap.swap(released);
  }
  // Descending order: deepest level first, each level reversed.
  Keys keys;
  std::vector<std::uint32_t> values;
  resizePrefaulted(keys, levels.total);
  resizePrefaulted(values, levels.total);
  std::size_t at = 0;
  for (int L = kMaxLevel; L >= 0; --L) {
    const std::int64_t count = static_cast<std::int64_t>(levels.nodes[L].size());
    const std::uint64_t* level_keys = levels.nodes[L].data();
    const std::uint32_t* level_values = levels.values[L].data();
#pragma omp parallel for schedule(static) if (count > 65536)
    for (std::int64_t i = 0; i < count; ++i) {
      keys[at + i] = level_keys[count - 1 - i];
      values[at + i] = level_values[count - 1 - i];
    }
    at += static_cast<std::size_t>(count);
    Keys().swap(levels.nodes[L]);
    std::vector<std::uint32_t>().swap(levels.values[L]);
  }
  LOG(INFO) << " number of nodes after balancing :" << keys.size();
  initNodeData(octree, std::move(keys), std::move(values));
  progress::out() << "done\n";
}

}  // namespace vorlax
