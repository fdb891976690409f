#include "build/balance.h"

#include <omp.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "build/node_data.h"
#include "build/octree_checks.h"
#include "build/point_density.h"
#include "log_capture.h"
#include "support/thread_count.h"

using namespace vorlax;

namespace {

using Coord = Octree::Coord;

NodeAttribute attributeOf(const Octree& octree, std::uint64_t key) {
  return NodeAttribute::fromValue(octree.hashmap.find(key));
}

std::uint64_t key(int x, int y, int z, int level) { return Octree::computeKey(Coord{x, y, z, level}); }

// A complete tree in the Attribute phase whose finest leaves are `leaves`:
// every ancestor exists, every sibling of an existing node exists, leaves
// carry their own level as original level.
void makeAttributeTree(Octree& octree, const std::vector<std::uint64_t>& leaves) {
  std::set<std::uint64_t> nodes{1};
  for (std::uint64_t k : leaves)
    for (; k > 1; k >>= 3)
      for (unsigned j = 0; j < 8; ++j) nodes.insert((k & ~std::uint64_t(7)) | j);
  for (std::uint64_t k : nodes) {
    const bool has_child = keyLevel(k) < kMaxLevel && nodes.count(k << 3);
    NodeAttribute a;
    a.leaf = has_child ? 0 : 1;
    a.original_level = has_child ? 255 : std::uint8_t(keyLevel(k));
    octree.hashmap.insert(k, a.toValue());
  }
}

// Checks the balanced tree geometrically, independently of the corner rule:
// - every node but the root has its parent, every inner node all eight
//   children, and leaf flags match;
// - no leaf of level l touches (face, edge or corner) a node of level l + 2.
//   Such a node exists exactly when an inner node of level l + 1 touches the
//   leaf, i.e. when a cell of the level-(l+1) grid in the one-cell shell
//   around the leaf is an inner node.
std::vector<std::string> treeViolations(Octree& octree) {
  std::vector<std::string> out;
  std::unordered_map<std::uint64_t, NodeAttribute> nodes;
  for (const auto& kv : octree.hashmap.lock_table()) nodes.emplace(kv.first, NodeAttribute::fromValue(kv.second));
  if (!nodes.count(1)) out.push_back("no root");
  for (const auto& [k, a] : nodes) {
    if (k != 1 && !nodes.count(k >> 3)) out.push_back("key " + std::to_string(k) + " has no parent");
    int children = 0;
    if (keyLevel(k) < kMaxLevel)
      for (unsigned j = 0; j < 8; ++j) children += nodes.count(childKey(k, j)) ? 1 : 0;
    if (children != 0 && children != 8)
      out.push_back("key " + std::to_string(k) + " has " + std::to_string(children) + " children");
    if (a.leaf != (children == 0 ? 1 : 0)) out.push_back("key " + std::to_string(k) + " has a wrong leaf flag");
    if (children != 0 || keyLevel(k) + 2 > kMaxLevel) continue;
    const Coord c = Octree::computeCoord(k);
    const int l = c.level + 1;
    for (int z = 2 * c.z - 1; z <= 2 * c.z + 2; ++z)
      for (int y = 2 * c.y - 1; y <= 2 * c.y + 2; ++y)
        for (int x = 2 * c.x - 1; x <= 2 * c.x + 2; ++x) {
          if ((x >> 1) == c.x && (y >> 1) == c.y && (z >> 1) == c.z) continue;
          const std::uint64_t n = Octree::computeKey(Coord{x, y, z, l});
          auto it = n != 0 ? nodes.find(n) : nodes.end();
          if (it != nodes.end() && it->second.leaf == 0)
            out.push_back("leaf " + std::to_string(k) + " touches inner node " + std::to_string(n));
        }
  }
  return out;
}

void expectBalancedAndComplete(Octree& octree) {
  const auto violations = treeViolations(octree);
  EXPECT_TRUE(violations.empty()) << violations.size() << " violations, first: " << violations.front();
  EXPECT_EQ(build_tree_internal::checkTreeAttributes(octree), std::vector<std::string>{});
}

// The balancing rule stated per key, as a work list over a plain map: every
// key needs the seven cells of its parent's level around the parent's
// corner at which it sits (a missing cell is split out of its nearest
// existing ancestor, the new cells taking that ancestor's original level)
// and its seven siblings (taking the parent's original level). The level
// by level closure of balanceTree2 must give the same nodes and values.
std::map<std::uint64_t, std::uint32_t> balancePerKey(std::map<std::uint64_t, std::uint32_t> map) {
  std::vector<std::uint64_t> work;
  for (const auto& kv : map) work.push_back(kv.first);
  while (!work.empty()) {
    const std::uint64_t e = work.back();
    work.pop_back();
    if (e == 1) continue;
    const std::uint64_t parent = parentKey(e);
    const Coord pc = Octree::computeCoord(parent);
    const unsigned c = childIndex(e);
    for (unsigned i = 0; i < 8; ++i) {
      if (i == 7u - c) continue;
      const Coord n{pc.x + int(i & 1u) + int(c & 1u) - 1, pc.y + int((i >> 1) & 1u) + int((c >> 1) & 1u) - 1,
                    pc.z + int((i >> 2) & 1u) + int((c >> 2) & 1u) - 1, pc.level};
      const std::uint64_t u = Octree::computeKey(n);
      if (u == 0 || map.count(u)) continue;
      std::uint64_t a = parentKey(u);
      while (!map.count(a)) a = parentKey(a);
      map[a] &= ~std::uint32_t(0xff);
      NodeAttribute created;
      created.original_level = NodeAttribute::fromValue(map[a]).original_level;
      created.leaf = 1;
      map[u] = created.toValue();
      work.push_back(u);
      created.leaf = 0;
      for (std::uint64_t m = parentKey(u); m != a; m = parentKey(m)) {
        map[m] = created.toValue();
        work.push_back(m);
      }
    }
    NodeAttribute sibling;
    sibling.leaf = 1;
    sibling.original_level = NodeAttribute::fromValue(map.at(parent)).original_level;
    for (unsigned j = 0; j < 8; ++j) {
      const std::uint64_t k = (e & ~std::uint64_t(7)) | j;
      if (map.emplace(k, sibling.toValue()).second) work.push_back(k);
    }
  }
  return map;
}

std::map<std::uint64_t, std::uint32_t> contents(Octree& octree) {
  std::map<std::uint64_t, std::uint32_t> out;
  for (const auto& kv : octree.hashmap.lock_table()) out.emplace(kv.first, kv.second);
  return out;
}

}  // namespace

TEST(BalanceTree2, RootAloneStaysAlone) {
  Octree octree;
  NodeAttribute a;
  a.leaf = 1;
  a.original_level = 0;
  octree.hashmap.insert(1, a.toValue());
  LogCapture log;
  balanceTree2(octree);
  EXPECT_EQ(octree.hashmap.size(), 1u);
  EXPECT_EQ(log.messages(INFO), std::vector<std::string>{" number of nodes after balancing :1"});
}

TEST(BalanceTree2, EmptyMapStaysEmpty) {
  Octree octree;
  balanceTree2(octree);
  EXPECT_EQ(octree.hashmap.size(), 0u);
}

// A level-5 leaf at (7,7,7) touches the level-2 leaf (1,1,1) only at a
// corner: that leaf is split until the level-4 cell at the corner exists,
// and everything created below it keeps original level 2.
TEST(BalanceTree2, CornerNeighbourSplitsCoarseLeafAndInheritsItsLevel) {
  Octree octree;
  makeAttributeTree(octree, {key(7, 7, 7, 5)});
  const std::uint64_t coarse = key(1, 1, 1, 2);
  ASSERT_EQ(attributeOf(octree, coarse).leaf, 1);
  std::set<std::uint64_t> before;
  for (const auto& kv : octree.hashmap.lock_table()) before.insert(kv.first);
  ASSERT_FALSE(treeViolations(octree).empty());  // the check sees the imbalance

  LogCapture log;
  balanceTree2(octree);
  expectBalancedAndComplete(octree);

  EXPECT_TRUE(octree.hashmap.contains(key(4, 4, 4, 4)));
  EXPECT_EQ(attributeOf(octree, coarse).leaf, 0);
  EXPECT_EQ(attributeOf(octree, coarse).original_level, 2);
  std::size_t created_below = 0;
  for (const auto& kv : octree.hashmap.lock_table()) {
    EXPECT_TRUE(kv.first != 0);
    if (before.count(kv.first)) continue;
    std::uint64_t k = kv.first;
    while (keyLevel(k) > 2) k >>= 3;
    if (k != coarse) continue;
    ++created_below;
    EXPECT_EQ(NodeAttribute::fromValue(kv.second).original_level, 2) << kv.first;
  }
  EXPECT_GE(created_below, 16u);  // eight level-3 and eight level-4 cells at least
  for (std::uint64_t k : before) EXPECT_TRUE(octree.hashmap.contains(k));  // nothing removed
  EXPECT_EQ(log.messages(INFO),
            std::vector<std::string>{" number of nodes after balancing :" + std::to_string(octree.hashmap.size())});
}

// A graded chain into the cube's corner is already balanced; the corner
// neighbourhood of the deepest leaf lies outside the cube and is ignored.
TEST(BalanceTree2, NeighbourhoodOutsideTheCubeIsIgnored) {
  Octree octree;
  makeAttributeTree(octree, {key(0, 0, 0, 5)});
  ASSERT_EQ(octree.hashmap.size(), 41u);
  balanceTree2(octree);
  EXPECT_EQ(octree.hashmap.size(), 41u);
  expectBalancedAndComplete(octree);
}

TEST(BalanceTree2, MissingParentIsReportedAsError) {
  Octree octree;
  NodeAttribute a;
  a.leaf = 1;
  octree.hashmap.insert(1, a.toValue());
  octree.hashmap.insert(key(1, 1, 1, 2), a.toValue());  // its level-1 parent is absent
  try {
    balanceTree2(octree);
    FAIL() << "expected an exception";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "key not found in table");
  }
}

// Random sparse trees from deep scattered leaves, built the way the
// pipeline does (densities, inner nodes, attributes).
TEST(BalanceTree2, RandomTreesBecomeBalancedAndComplete) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Octree octree;
    const int count = 3 + int(rng() % 40);
    for (int i = 0; i < count; ++i) {
      const int level = 1 + int(rng() % 6);
      const int n = 1 << level;
      octree.hashmap.insert(key(int(rng() % n), int(rng() % n), int(rng() % n), level), valueFromDensity(1.f));
    }
    computeInnerNodesDensity(octree);
    initAttributes(octree);
    std::map<std::uint64_t, std::uint8_t> leaf_levels;
    for (const auto& kv : octree.hashmap.lock_table()) {
      const NodeAttribute a = NodeAttribute::fromValue(kv.second);
      if (a.leaf) leaf_levels[kv.first] = a.original_level;
    }
    balanceTree2(octree);
    expectBalancedAndComplete(octree);
    for (const auto& [k, level] : leaf_levels) {  // original leaves keep their attribute
      ASSERT_TRUE(octree.hashmap.contains(k));
      EXPECT_EQ(attributeOf(octree, k).original_level, level);
    }
  }
}

// Random trees with leaves spread over many levels, some of them clustered
// so that fine leaves sit next to coarse ones: the level by level closure
// gives exactly the nodes and values of the per-key rule.
TEST(BalanceTree2, SameNodesAndValuesAsThePerKeyRule) {
  int grown = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Octree octree;
    const int count = 1 + int(rng() % 60);
    const int deepest = 3 + int(rng() % 7);
    for (int i = 0; i < count; ++i) {
      const int level = 1 + int(rng() % deepest);
      const int n = 1 << level;
      // Half the leaves near the low corner, half anywhere.
      const int range = (rng() % 2) ? std::max(1, n / 4) : n;
      octree.hashmap.insert(key(int(rng() % range), int(rng() % range), int(rng() % range), level),
                            valueFromDensity(1.f));
    }
    computeInnerNodesDensity(octree);
    initAttributes(octree);
    const auto expected = balancePerKey(contents(octree));
    grown += expected.size() > octree.hashmap.size() ? 1 : 0;
    balanceTree2(octree);
    const auto result = contents(octree);
    ASSERT_EQ(result.size(), expected.size());
    EXPECT_TRUE(result == expected);
    expectBalancedAndComplete(octree);
  }
  EXPECT_GE(grown, 6);  // most trees needed balancing
}

// Handing the balanced nodes straight to the node vectors gives the node
// data of balancing into the map followed by initNodeData.
TEST(BalanceToNodeData, SameNodeDataAsBalancingIntoTheMap) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    Octree via_map, direct;
    for (Octree* octree : {&via_map, &direct}) {
      std::mt19937 rng(seed);
      for (int i = 0; i < 30; ++i) {
        const int level = 1 + int(rng() % 7);
        const int n = 1 << level;
        octree->hashmap.insert(key(int(rng() % n), int(rng() % n), int(rng() % n), level), valueFromDensity(1.f));
      }
      computeInnerNodesDensity(*octree);
      initAttributes(*octree);
    }
    balanceTree2(via_map);
    initNodeData(via_map);
    balanceToNodeData(direct);
    EXPECT_EQ(direct.hashmap.size(), 0u);
    EXPECT_EQ(direct.node_data.keys, via_map.node_data.keys);
    EXPECT_EQ(direct.node_data.scale, via_map.node_data.scale);
    EXPECT_EQ(direct.node_data.is_leaf, via_map.node_data.is_leaf);
    EXPECT_EQ(direct.node_data.histogram_idx, via_map.node_data.histogram_idx);
  }
}

// Points on a sphere whose scale grows from the top to the bottom, through
// the whole insertion pipeline; the balanced tree does not depend on the
// number of threads.
TEST(BalanceTree2, SphereWithMixedScales) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  std::vector<Point> sphere;
  for (int i = 0; i < 20000; ++i) {
    Eigen::Vector3f d(g(rng), g(rng), g(rng));
    d.normalize();
    Point p;
    p.position = Eigen::Vector3f(0.5f, 0.5f, 0.5f) + 0.4f * d;
    p.normal = d;
    p.scale = 0.004f * std::pow(8.f, 1.f - d.z());  // 0.004 at the top, 0.256 at the bottom
    sphere.push_back(p);
  }
  std::map<std::uint64_t, std::uint32_t> first_result;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const test_support::ThreadCount thread_count(threads);
    Octree octree(Eigen::Vector3f(0.1f, 0.1f, 0.1f), Eigen::Vector3f(0.9f, 0.9f, 0.9f));
    std::vector<Point> pts = sphere;
    addPointDensity(octree, pts);
    computeInnerNodesDensity(octree);
    removeLeavesBelowThreshold(octree, 5.f);
    initAttributes(octree);
    int min_leaf = kMaxLevel, max_leaf = 0;
    for (const auto& kv : octree.hashmap.lock_table())
      if (NodeAttribute::fromValue(kv.second).leaf) {
        min_leaf = std::min(min_leaf, keyLevel(kv.first));
        max_leaf = std::max(max_leaf, keyLevel(kv.first));
      }
    ASSERT_GE(max_leaf - min_leaf, 3) << "the scene should mix scales";
    balanceTree2(octree);
    expectBalancedAndComplete(octree);
    std::map<std::uint64_t, std::uint32_t> result;
    for (const auto& kv : octree.hashmap.lock_table()) result.emplace(kv.first, kv.second);
    if (first_result.empty())
      first_result = std::move(result);
    else
      EXPECT_TRUE(result == first_result);
  }
}
