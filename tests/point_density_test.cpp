/*
 * Checks the steps that turn points into an octree of densities, all of which work in place on one
 * hash map keyed by cell. A root key of 1 and three more bits per level make key >> 3 the parent
 * and let larger keys lie at least as deep. addPointDensity fills the cells that points fall in,
 * computeInnerNodesDensity adds their ancestors, and removeLeavesBelowThreshold prunes sparse
 * cells from the bottom. initAttributes then overwrites the densities with leaf flags and levels,
 * so it has to come after the steps that read densities.
 */
#include "build/point_density.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "build/octree_checks.h"
#include "log_capture.h"

using namespace vorlax;

namespace {

// Unit box: the root cube has edge 1.1 and its lower corner at -0.05.
Octree makeOctree() { return Octree(Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 1, 1)); }

Point makePoint(const Eigen::Vector3f& pos, float scale, float confidence = 1.f) {
  Point p;
  p.position = pos;
  p.normal = Eigen::Vector3f(0, 0, 1);
  p.scale = scale;
  p.confidence = confidence;
  return p;
}

// Copies the table into a map ordered by key, which puts coarse cells first and makes comparisons
// independent of hash order. The lock is held until the loop ends.
std::map<std::uint64_t, float> densities(Octree& octree) {
  std::map<std::uint64_t, float> out;
  for (const auto& kv : octree.hashmap.lock_table()) out[kv.first] = densityFromValue(kv.second);
  return out;
}

void setDensity(Octree& octree, std::uint64_t key, float d) { octree.hashmap.insert(key, valueFromDensity(d)); }

}  // namespace

// One point per case: whether it is kept and at which level it lands.
TEST(AddPointDensity, ValidityAndLevelOfSinglePoints) {
  // Supplies the cell edges for the scales in the table. The octree under test is built anew for
  // each case.
  const Octree ref = makeOctree();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Eigen::Vector3f mid(0.3f, 0.6f, 0.7f);
  struct Case {
    const char* name;
    Eigen::Vector3f pos;
    float scale, confidence;
    int max_depth;
    int level;  // -1: dropped
  };
  // The level is the finest one whose cell edge is at least half the scale. For scale 0.1 half is
  // 0.05: the level 4 edge is 1.1 / 16 = 0.06875 and the level 5 edge is 0.034375, so level 4 is
  // chosen.
  const Case cases[] = {
      {"confidence 0.0009 dropped", mid, 0.1f, 0.0009f, 21, -1},
      {"confidence 0.001 kept", mid, 0.1f, 0.001f, 21, 4},
      {"scale 0 dropped", mid, 0.f, 1.f, 21, -1},
      {"negative scale dropped", mid, -0.1f, 1.f, 21, -1},
      {"NaN scale dropped", mid, nan, 1.f, 21, -1},
      {"infinite scale dropped", mid, inf, 1.f, 21, -1},
      {"infinite confidence dropped", mid, 0.1f, inf, 21, -1},
      {"NaN position dropped", Eigen::Vector3f(nan, 0.5f, 0.5f), 0.1f, 1.f, 21, -1},
      {"infinite position dropped", Eigen::Vector3f(0.5f, -inf, 0.5f), 0.1f, 1.f, 21, -1},
      {"half scale beyond the root edge -> root", mid, 2.f * 1.1f * 1.01f, 1.f, 21, 0},
      {"half scale equal to a cell edge -> that level", mid, 2.f * ref.voxel_size[5], 1.f, 21, 5},
      {"half scale just above a cell edge -> one coarser", mid, 2.f * ref.voxel_size[5] * 1.001f, 1.f, 21, 4},
      {"tiny scale -> level 21", mid, 1e-9f, 1.f, 21, 21},
      {"tiny scale limited by max_depth", mid, 1e-9f, 1.f, 12, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Octree octree = makeOctree();
    std::vector<Point> pts{makePoint(c.pos, c.scale, c.confidence)};
    LogCapture log;
    addPointDensity(octree, pts, c.max_depth);
    // A dropped point adds no density but stays in the caller's vector.
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_TRUE(log.messages(WARN).empty());  // invalid points are not "outside"
    auto d = densities(octree);
    if (c.level < 0) {
      EXPECT_TRUE(d.empty());
      continue;
    }
    ASSERT_EQ(d.size(), 1u);
    const std::uint64_t key = d.begin()->first;
    EXPECT_EQ(key, octree.computeKey(c.pos, c.level));
    EXPECT_EQ(keyLevel(key), c.level);
    // The expected weight comes from the library's own function, so this checks the level, the
    // confidence factor and the storage, not the weight formula itself.
    const float w = build_tree_internal::computePointWeight(c.scale, octree.inv_voxel_size[c.level]) * c.confidence;
    EXPECT_FLOAT_EQ(d.begin()->second, w);
  }
}

TEST(AddPointDensity, BatchesAccumulate) {
  Octree octree = makeOctree();
  // Half of this scale equals the level 4 edge, so every valid point of the test lands on one
  // known level.
  const float scale = 2.f * octree.voxel_size[4];  // level 4
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  std::map<std::uint64_t, double> expected;
  for (int batch = 0; batch < 2; ++batch) {
    std::vector<Point> pts;
    // The added 0.01 keeps each random confidence above the cut-off of 0.001, below which points
    // would be dropped.
    for (int i = 0; i < 3000; ++i) pts.push_back(makePoint(Eigen::Vector3f(u(rng), u(rng), u(rng)), scale, u(rng) + 0.01f));
    pts.push_back(makePoint(Eigen::Vector3f(0.5f, 0.5f, 0.5f), 0.f));  // invalid
    pts.push_back(makePoint(Eigen::Vector3f(0.5f, 0.5f, 0.5f), scale, 1.f));  // same cell in both batches
    for (const Point& p : pts) {
      // Leaves the invalid point out of the reference, so a contribution from it would show up as
      // a difference.
      if (p.scale <= 0) continue;
      expected[octree.computeKey(p.position, 4)] +=
          build_tree_internal::computePointWeight(scale, octree.inv_voxel_size[4]) * p.confidence;
    }
    addPointDensity(octree, pts);
  }
  auto d = densities(octree);
  ASSERT_EQ(d.size(), expected.size());
  for (const auto& kv : expected) {
    ASSERT_TRUE(d.count(kv.first));
    // The tolerance is relative because the reference sums in double, while the map holds floats
    // and the points may be added in another order.
    EXPECT_NEAR(d[kv.first], kv.second, 1e-5 * kv.second);
  }
}

TEST(AddPointDensity, PointsOutsideTheCubeAreCountedAndChangeNothing) {
  Octree octree = makeOctree();
  // An existing cell shows that a batch with nothing inside the cube leaves earlier densities as
  // they were.
  setDensity(octree, 9, 2.5f);
  std::vector<Point> pts{makePoint(Eigen::Vector3f(-0.2f, 0.5f, 0.5f), 0.01f),
                         makePoint(Eigen::Vector3f(0.5f, 1.2f, 0.5f), 0.01f),
                         makePoint(Eigen::Vector3f(0.5f, 0.5f, 1e30f), 0.01f)};
  LogCapture log;
  addPointDensity(octree, pts);
  EXPECT_EQ(log.messages(WARN), std::vector<std::string>{"There are 3 points outside the bounding box"});
  // Points outside the cube still count as valid. Validity concerns a point's own values, and the
  // position test comes later.
  EXPECT_EQ(log.messages(INFO), (std::vector<std::string>{"adding 3 points", "sorting points..", "done",
                                                          "3 valid points", "computing density"}));
  auto d = densities(octree);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[9], 2.5f);

  std::vector<Point> none;
  // An empty batch is allowed and must leave the map unchanged.
  addPointDensity(octree, none);
  EXPECT_EQ(octree.hashmap.size(), 1u);
}

// Inner densities against a recursive reference on random mixed-scale points.
TEST(ComputeInnerNodesDensity, MatchesRecursiveDefinition) {
  Octree octree = makeOctree();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  std::vector<Point> pts;
  for (int i = 0; i < 5000; ++i) {
    // Picks levels 2 to 7, so that some cells hold points of their own and are also ancestors of
    // finer ones.
    const int level = 2 + int(u(rng) * 6);
    pts.push_back(makePoint(Eigen::Vector3f(u(rng), u(rng), u(rng)), 2.f * octree.voxel_size[level], 1.f));
  }
  addPointDensity(octree, pts);
  // The direct densities must be copied now, because the next call changes the same map.
  const auto direct = densities(octree);
  computeInnerNodesDensity(octree);
  const auto result = densities(octree);

  // Every ancestor exists; nothing else was created.
  std::map<std::uint64_t, double> expected;
  // Walks from each cell up to the root, for example 64, 8, 1. The next shift gives 0 and ends the
  // loop.
  for (const auto& kv : direct)
    for (std::uint64_t k = kv.first; k != 0; k >>= 1 * 3) expected[k] = 0;
  ASSERT_EQ(result.size(), expected.size());
  // Deepest first: reverse key order visits children before parents.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    auto dit = direct.find(it->first);
    if (dit != direct.end()) it->second += dit->second;
    // A child passes an eighth of its density to its parent, on top of what the parent holds
    // directly. Two children of density 4 therefore add 1, and absent children count as zero.
    if (it->first != 1) expected[it->first >> 3] += it->second * 0.125;
  }
  for (const auto& kv : expected) {
    ASSERT_TRUE(result.count(kv.first));
    EXPECT_NEAR(result.at(kv.first), kv.second, 1e-4 * kv.second + 1e-6) << kv.first;
  }
  EXPECT_EQ(result.count(1), 1u);
}

TEST(ComputeInnerNodesDensity, EmptyMapAndRootOnly) {
  Octree octree = makeOctree();
  computeInnerNodesDensity(octree);
  EXPECT_EQ(octree.hashmap.size(), 0u);
  // A root without children has nothing to gather and must keep its density.
  setDensity(octree, 1, 3.f);
  computeInnerNodesDensity(octree);
  EXPECT_EQ(densities(octree), (std::map<std::uint64_t, float>{{1, 3.f}}));
}

// Keys 8 to 12 are children of the root, 64 lies below 8, 512 below 64, and 88 below 11.
TEST(RemoveLeavesBelowThreshold, PrunesBottomUp) {
  Octree octree = makeOctree();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  setDensity(octree, 1, 10.f);
  setDensity(octree, 8, 1.f);      // inner node whose whole subtree is sparse
  setDensity(octree, 64, 0.5f);    // chain below 8
  setDensity(octree, 512, 0.25f);
  setDensity(octree, 9, 5.f);      // equal to the threshold: stays
  setDensity(octree, 10, 4.99f);   // below: erased
  setDensity(octree, 11, 0.1f);    // inner node with a dense child: stays
  setDensity(octree, 88, 7.f);
  setDensity(octree, 12, nan);     // not a number is never below
  // Removal cascades within one call: once 512 is gone 64 is a leaf and goes too, and then 8. Cell
  // 11 has just 0.1 but stays, because its child 88 holds 7.
  removeLeavesBelowThreshold(octree, 5.f);
  auto d = densities(octree);
  std::vector<std::uint64_t> keys;
  for (const auto& kv : d) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 9, 11, 12, 88}));
  EXPECT_EQ(d[88], 7.f);  // densities are not changed

  removeLeavesBelowThreshold(octree, 100.f);
  EXPECT_EQ(octree.hashmap.size(), 2u);  // the NaN leaf stays and keeps the root inner
  // With the NaN leaf gone the root has no children left, so its density of 10 is at last compared
  // with 100 and it is erased.
  octree.hashmap.erase(12);
  removeLeavesBelowThreshold(octree, 100.f);
  EXPECT_EQ(octree.hashmap.size(), 0u);
}

TEST(InitAttributes, LeafFlagsAndOriginalLevels) {
  Octree octree = makeOctree();
  // All 64 bits are set: one leading bit and 21 groups of three. Its parent is not in the map, so
  // this also covers a leaf without stored ancestors.
  const std::uint64_t deep = ~std::uint64_t(0);  // a level-21 key
  for (std::uint64_t k : {std::uint64_t(1), std::uint64_t(8), std::uint64_t(9), std::uint64_t(64), deep})
    setDensity(octree, k, 1.f);
  initAttributes(octree);
  // Decodes the stored value as attributes. Inner nodes have leaf 0 and the marker 255 in place of
  // a level, while leaves record the level given by their key.
  auto attr = [&](std::uint64_t k) { return NodeAttribute::fromValue(octree.hashmap.find(k)); };
  EXPECT_EQ(attr(1).leaf, 0);
  EXPECT_EQ(attr(1).original_level, 255);
  EXPECT_EQ(attr(8).leaf, 0);
  EXPECT_EQ(attr(8).original_level, 255);
  EXPECT_EQ(attr(9).leaf, 1);
  EXPECT_EQ(attr(9).original_level, 1);
  EXPECT_EQ(attr(64).leaf, 1);
  EXPECT_EQ(attr(64).original_level, 2);
  EXPECT_EQ(attr(deep).leaf, 1);
  EXPECT_EQ(attr(deep).original_level, 21);
  EXPECT_EQ(octree.hashmap.find(9) >> 16, 0u);  // upper bytes are zero
}
