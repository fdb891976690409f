// Node indices, scale function and Manhattan distance on hand-built trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "build/balance.h"
#include "build/node_data.h"
#include "build/point_density.h"
#include "build/octree_checks.h"
#include "log_capture.h"
#include "octree/octree.h"
#include "octree/voxel.h"

#include "support/octree_keys.h"

using namespace vorlax;

namespace {

constexpr float kFar = std::numeric_limits<float>::max();

using test_support::keyOf;

void putLeaf(Octree& o, std::uint64_t key, int original_level) {
  NodeAttribute a;
  a.leaf = 1;
  a.original_level = static_cast<std::uint8_t>(original_level);
  o.hashmap.insert_or_assign(key, a.toValue());
}

void putInner(Octree& o, std::uint64_t key) {
  NodeAttribute a;
  a.leaf = 0;
  a.original_level = 255;
  o.hashmap.insert_or_assign(key, a.toValue());
}

// Complete tree whose leaves all sit at `level` (Attribute phase).
void buildUniform(Octree& o, int level) {
  for (int l = 0; l <= level; ++l) {
    const int n = 1 << l;
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          const std::uint64_t k = keyOf(x, y, z, l);
          if (l == level)
            putLeaf(o, k, l);
          else
            putInner(o, k);
        }
  }
}

// Turns a leaf into an inner node with eight leaf children.
void refine(Octree& o, std::uint64_t key) {
  putInner(o, key);
  for (unsigned j = 0; j < 8; ++j) putLeaf(o, childKey(key, j), keyLevel(key) + 1);
}

std::int64_t indexOf(const Octree& o, std::uint64_t key) {
  const std::int64_t i = o.findNodeIndex(key);
  EXPECT_GE(i, 0) << "key " << key;
  return i;
}

// Gives node `key` a record of total weight `hist_sum`.
void giveRecord(Octree& o, std::uint64_t key, float hist_sum) {
  Voxel v;
  v.hist_sum = floatToHalfNearest(hist_sum);
  o.node_data.histogram_idx[indexOf(o, key)] = static_cast<std::int32_t>(o.node_data.histograms.size());
  o.node_data.histograms.push_back(v);
}

Octree makeOctree() { return Octree(Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 1, 1)); }

float distanceOf(const Octree& o, std::uint64_t key) { return o.node_data.manhattan_distance[indexOf(o, key)]; }

// The sweeps restated leaf by leaf: in each sweep, in order, the leaves are
// taken by the position of their face on the incoming side, and every leaf
// takes the smallest (distance, level) of its own and of what each
// neighbour on that side brings. Neighbours are found by key, as a walk
// would.
std::vector<float> sweptDistances(const Octree& o, float threshold) {
  const auto& nd = o.node_data;
  const std::size_t n = nd.keys.size();
  std::map<std::uint64_t, std::size_t> at;
  for (std::size_t i = 0; i < n; ++i) at[nd.keys[i]] = i;
  std::vector<std::pair<float, int>> state(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t h = nd.histogram_idx[i];
    const float d = h < 0 ? -1.f : halfToFloat(nd.histograms[h].hist_sum);
    state[i] = d >= threshold ? std::make_pair(0.f, keyLevel(nd.keys[i])) : std::make_pair(kFar, -1);
  }
  for (int axis = 0; axis < 3; ++axis)
    for (int sign : {1, -1}) {
      // Leaves on the incoming side of leaf i: the key at -sign along the
      // axis, its facing children, or the coarser leaf holding it.
      auto incoming = [&](std::size_t i) {
        std::vector<std::size_t> out;
        const std::uint64_t key = nd.keys[i];
        Octree::Coord m = Octree::computeCoord(key);
        (axis == 0 ? m.x : axis == 1 ? m.y : m.z) -= sign;
        const std::uint64_t mk = Octree::computeKey(m);
        if (mk == 0) return out;
        if (at.count(mk)) {
          if (nd.is_leaf[at[mk]]) return std::vector<std::size_t>{at[mk]};
          for (unsigned c = 0; c < 8; ++c)
            if (bool((c >> axis) & 1u) == (sign > 0)) out.push_back(at.at(childKey(mk, c)));
          return out;
        }
        out.push_back(at.at(parentKey(mk)));
        return out;
      };
      std::vector<std::pair<std::int64_t, std::size_t>> order;
      for (std::size_t i = 0; i < n; ++i) {
        if (!nd.is_leaf[i]) continue;
        const Octree::Coord c = Octree::computeCoord(nd.keys[i]);
        const std::int64_t low = std::int64_t(axis == 0 ? c.x : axis == 1 ? c.y : c.z) << (kMaxLevel - c.level);
        const std::int64_t high = low + (std::int64_t(1) << (kMaxLevel - c.level));
        order.emplace_back(sign > 0 ? low : -high, i);
      }
      std::sort(order.begin(), order.end());
      for (const auto& entry : order) {
        const std::size_t i = entry.second;
        for (std::size_t s : incoming(i)) {
          const int from = keyLevel(nd.keys[s]), to = keyLevel(nd.keys[i]);
          auto v = state[s];
          if (v.first != kFar && v.second >= 0) {
            const std::uint64_t num = (std::uint64_t(1) << (kMaxLevel - to)) + (std::uint64_t(1) << (kMaxLevel - from));
            v.first = v.first + float(num) / float(std::uint64_t(2) << (kMaxLevel - v.second));
          }
          state[i] = std::min(state[i], v);
        }
      }
    }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = state[i].first;
  return out;
}

}  // namespace

TEST(InitNodeData, IndexPhaseInvariants) {
  Octree o = makeOctree();
  buildUniform(o, 2);
  refine(o, keyOf(1, 1, 1, 2));
  refine(o, keyOf(3, 0, 2, 2));
  // A leaf that inherited a coarser original level (as balancing does).
  putLeaf(o, keyOf(0, 0, 0, 2), 1);
  const std::size_t n = o.hashmap.size();

  LogCapture log;
  initNodeData(o);
  const auto& nd = o.node_data;
  ASSERT_EQ(nd.keys.size(), n);
  ASSERT_EQ(nd.scale.size(), n);
  ASSERT_EQ(nd.is_leaf.size(), n);
  ASSERT_EQ(nd.histogram_idx.size(), n);
  EXPECT_EQ(nd.keys.back(), 1u);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      EXPECT_GT(nd.keys[i - 1], nd.keys[i]);
    }
    std::uint32_t v = 0;
    ASSERT_TRUE(o.hashmap.find(nd.keys[i], v));
    EXPECT_EQ(v, i);
    const bool has_child = o.hashmap.contains(childKey(nd.keys[i], 0));
    EXPECT_EQ(nd.is_leaf[i], !has_child) << "key " << nd.keys[i];
    EXPECT_EQ(nd.histogram_idx[i], -1);
    const float expected_level = has_child ? 255.f : float(keyLevel(nd.keys[i]));
    if (nd.keys[i] != keyOf(0, 0, 0, 2)) {
      EXPECT_EQ(nd.scale[i], expected_level) << "key " << nd.keys[i];
    }
  }
  EXPECT_EQ(nd.scale[indexOf(o, keyOf(0, 0, 0, 2))], 1.f);

  EXPECT_EQ(build_tree_internal::checkFinalTree(o), std::vector<std::string>{});
  EXPECT_TRUE(log.messages(FATAL).empty());
}

TEST(InitNodeData, RootOnlyTree) {
  Octree o = makeOctree();
  putLeaf(o, 1, 0);
  initNodeData(o);
  ASSERT_EQ(o.node_data.keys, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(o.node_data.is_leaf[0]);
  computeScaleFunction(o);
  EXPECT_EQ(o.node_data.scale[0], o.voxel_size[0]);
  computeManhattanDistance(o, 5.f);
  EXPECT_EQ(o.node_data.manhattan_distance, std::vector<float>{kFar});
}

TEST(ScaleFunction, LeavesUseOriginalLevelInnerNodesAverage) {
  Octree o = makeOctree();
  // A chain of refined child-0 cells from the root down to level 6.
  std::uint64_t k = 1;
  putInner(o, 1);
  for (int l = 1; l <= 6; ++l) {
    for (unsigned j = 0; j < 8; ++j) putLeaf(o, childKey(k, j), l);
    if (l < 6) putInner(o, childKey(k, 0));
    k = childKey(k, 0);
  }
  const std::uint64_t parent6 = parentKey(k);  // level 5
  struct Case {
    unsigned child;
    int original_level;
    int expected_level;  // level whose edge is the scale
  } cases[] = {
      {1, 4, 4},      // coarser original level
      {2, 255, 6},    // no original level: own edge
      {3, 30, 6},     // illegal original level: own edge
      {4, 6, 6},
  };
  for (const Case& c : cases) putLeaf(o, childKey(parent6, c.child), c.original_level);
  // Make the level-1 node 7 inner with children of scales 1 x 7 and 9.
  const std::uint64_t special = childKey(1, 7);
  putInner(o, special);
  for (unsigned j = 0; j < 8; ++j) putLeaf(o, childKey(special, j), j == 7 ? 5 : 3);
  o.voxel_size[3] = 1.f;
  o.voxel_size[5] = 9.f;

  initNodeData(o);
  computeScaleFunction(o);
  const auto& nd = o.node_data;
  for (const Case& c : cases)
    EXPECT_EQ(nd.scale[indexOf(o, childKey(parent6, c.child))], o.voxel_size[c.expected_level])
        << "original level " << c.original_level;
  EXPECT_FLOAT_EQ(nd.scale[indexOf(o, special)], 2.f);

  // Every inner node holds the mean of its children.
  for (std::size_t i = 0; i < nd.keys.size(); ++i) {
    if (nd.is_leaf[i]) continue;
    float sum = 0.f;
    for (unsigned j = 0; j < 8; ++j) sum += nd.scale[indexOf(o, childKey(nd.keys[i], j))];
    EXPECT_FLOAT_EQ(nd.scale[i], sum / 8.f) << "key " << nd.keys[i];
  }
}

TEST(ManhattanDistance, UniformTreeGivesAxisDistanceSum) {
  Octree o = makeOctree();
  const int L = 3;
  buildUniform(o, L);
  initNodeData(o);
  const int dx = 2, dy = 5, dz = 3;
  giveRecord(o, keyOf(dx, dy, dz, L), 10.f);
  giveRecord(o, keyOf(0, 0, 0, L), 1.f);  // below the threshold: not dense

  LogCapture log;
  computeManhattanDistance(o, 5.f);
  EXPECT_TRUE(log.messages(FATAL).empty());
  const auto& nd = o.node_data;
  ASSERT_EQ(nd.manhattan_distance.size(), nd.keys.size());
  for (std::size_t i = 0; i < nd.keys.size(); ++i) {
    const Octree::Coord c = Octree::computeCoord(nd.keys[i]);
    if (c.level != L) {
      EXPECT_EQ(nd.manhattan_distance[i], kFar) << "inner nodes keep their initial value";
      continue;
    }
    const float expected = float(std::abs(c.x - dx) + std::abs(c.y - dy) + std::abs(c.z - dz));
    EXPECT_EQ(nd.manhattan_distance[i], expected) << c.x << " " << c.y << " " << c.z;
  }
}

TEST(ManhattanDistance, WalksSplitIntoFinerCellsAndJoinIntoCoarserOnes) {
  // Level-2 leaves, the cell (1,1,1) refined into level-3 leaves, one of
  // which (child 7, the +x+y+z corner) is dense: distances are in level-3
  // edges.
  Octree o = makeOctree();
  buildUniform(o, 2);
  const std::uint64_t refined = keyOf(1, 1, 1, 2);
  refine(o, refined);
  initNodeData(o);
  giveRecord(o, childKey(refined, 7), 6.f);

  LogCapture log;
  computeManhattanDistance(o, 5.f);
  EXPECT_TRUE(log.messages(FATAL).empty());

  // Fine to fine: one level-3 edge per step.
  EXPECT_EQ(distanceOf(o, childKey(refined, 7)), 0.f);
  EXPECT_EQ(distanceOf(o, childKey(refined, 6)), 1.f);
  EXPECT_EQ(distanceOf(o, childKey(refined, 0)), 3.f);
  // Fine to coarse: 1.5 edges; the walk goes on from the coarse leaf once
  // all four fine cells arrived, with 2 edges per coarse step. The y and z
  // joins follow x sweeps that already counted arrivals at those leaves.
  for (const auto& xyz : {std::array<int, 3>{2, 1, 1}, {1, 2, 1}, {1, 1, 2}}) {
    EXPECT_EQ(distanceOf(o, keyOf(xyz[0], xyz[1], xyz[2], 2)), 1.5f);
    const int nx = xyz[0] == 2 ? 3 : xyz[0], ny = xyz[1] == 2 ? 3 : xyz[1], nz = xyz[2] == 2 ? 3 : xyz[2];
    EXPECT_EQ(distanceOf(o, keyOf(nx, ny, nz, 2)), 3.5f);
  }
  EXPECT_EQ(distanceOf(o, keyOf(2, 2, 1, 2)), 3.5f);
  EXPECT_EQ(distanceOf(o, keyOf(2, 2, 2, 2)), 5.5f);
  // Coarse to fine on the far side: the walk from (0,1,1) splits into the
  // four facing fine cells.
  EXPECT_EQ(distanceOf(o, keyOf(0, 1, 1, 2)), 2.5f);
}

TEST(ManhattanDistance, ThresholdIsHalvedUntilANodeIsDense) {
  Octree o = makeOctree();
  buildUniform(o, 2);
  initNodeData(o);
  giveRecord(o, keyOf(1, 2, 3, 2), 1.2f);

  LogCapture log;
  computeManhattanDistance(o, 5.f);
  std::vector<std::string> halvings;
  for (const std::string& m : log.messages(INFO))
    if (m.find("setting threshold to") != std::string::npos) halvings.push_back(m);
  ASSERT_EQ(halvings.size(), 3u);
  EXPECT_NE(halvings[0].find("to 2.5"), std::string::npos) << halvings[0];
  EXPECT_NE(halvings[1].find("to 1.25"), std::string::npos) << halvings[1];
  EXPECT_NE(halvings[2].find("to 0.625"), std::string::npos) << halvings[2];
  EXPECT_EQ(distanceOf(o, keyOf(1, 2, 3, 2)), 0.f);
  EXPECT_EQ(distanceOf(o, keyOf(3, 3, 3, 2)), 3.f);
}

TEST(ManhattanDistance, WithoutDenseNodesEndsWithAllDistancesFar) {
  struct Case {
    const char* name;
    float record_weight;  // < 0: no record at all
    float threshold;
  } cases[] = {
      {"no records", -1.f, 5.f},
      {"only empty records", 0.f, 5.f},
      {"zero threshold, no records", -1.f, 0.f},
      {"NaN threshold", 3.f, std::numeric_limits<float>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Octree o = makeOctree();
    buildUniform(o, 2);
    initNodeData(o);
    if (c.record_weight >= 0.f) giveRecord(o, keyOf(1, 1, 1, 2), c.record_weight);
    LogCapture log;
    computeManhattanDistance(o, c.threshold);
    EXPECT_EQ(log.messages(WARN).size(), 1u);
    ASSERT_EQ(o.node_data.manhattan_distance.size(), o.node_data.keys.size());
    for (float d : o.node_data.manhattan_distance) EXPECT_EQ(d, kFar);
  }
}

// Balanced random trees mixing four to five levels, with dense nodes at
// several levels (inner ones too): the sweeps give exactly the distances of
// the leaf by leaf statement.
TEST(ManhattanDistance, SameAsLeafByLeafSweepsOnRandomBalancedTrees) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Octree o = makeOctree();
    for (int i = 0; i < 12; ++i) {
      const int level = 2 + int(rng() % 4);
      const int n = 1 << level;
      o.hashmap.insert(keyOf(int(rng() % n), int(rng() % n), int(rng() % n), level), valueFromDensity(1.f));
    }
    computeInnerNodesDensity(o);
    initAttributes(o);
    balanceTree2(o);
    initNodeData(o);
    const std::size_t n = o.node_data.keys.size();
    for (int k = 0; k < 4; ++k) giveRecord(o, o.node_data.keys[rng() % n], 2.f + float(rng() % 8));
    const std::vector<float> expected = sweptDistances(o, 5.f);
    LogCapture log;
    computeManhattanDistance(o, 5.f);
    EXPECT_TRUE(log.messages(FATAL).empty());
    ASSERT_EQ(o.node_data.manhattan_distance.size(), n);
    int finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(o.node_data.manhattan_distance[i], expected[i]) << "key " << o.node_data.keys[i];
      finite += expected[i] != kFar ? 1 : 0;
    }
    EXPECT_GT(finite, 0);
  }
}
