// Moving a dual grid on to finer levels in place.
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>

#include "dualgrid/dualgrid.h"
#include "util/errors.h"
#include "dualgrid_test_trees.h"
#include "support/thread_count.h"

using namespace vorlax;

using namespace dualgrid_test;

namespace {

// A field linear in space: v and u are affine functions of the position.
Eigen::Vector4f linearField(const Eigen::Vector3f& p) {
  return Eigen::Vector4f(0.5f * p.x() - 0.25f * p.y() + 0.1f, 0.3f * p.z() + 0.2f,
                         -0.7f * p.x() + 0.4f * p.y() + 0.9f * p.z(), 1.5f * p.x() - 2.0f * p.y() + 0.75f * p.z() - 0.3f);
}

// A complex as comparable data: its slots and its packed tetrahedra.
using ComplexRecord = std::tuple<std::vector<std::int32_t>, std::vector<std::uint16_t>, std::vector<std::uint16_t>>;

std::multiset<ComplexRecord> complexSet(const DualGrid& grid) {
  std::multiset<ComplexRecord> out;
  for (const Complex& c : grid.complexes) {
    const TetraList& list = c.tetraList();
    out.emplace(std::vector<std::int32_t>(c.vertex, c.vertex + 8),
                std::vector<std::uint16_t>(list.slots, list.slots + list.count),
                std::vector<std::uint16_t>(list.type, list.type + list.count));
  }
  return out;
}

// The grid after an upgrade must equal a grid built for that level directly
// (apart from the complex order and the values).
void expectSameStructure(const DualGrid& upgraded, const DualGrid& fresh) {
  EXPECT_EQ(upgraded.active, fresh.active);
  EXPECT_EQ(upgraded.active_voxels_count, fresh.active_voxels_count);
  EXPECT_EQ(upgraded.active_before, fresh.active_before);
  EXPECT_EQ(upgraded.level_ranges, fresh.level_ranges);
  EXPECT_EQ(upgraded.tetraCount(), fresh.tetraCount());
  EXPECT_TRUE(complexSet(upgraded) == complexSet(fresh));
}

}  // namespace

TEST(Upgrade, CarriesLinearFieldsExactlyAndRebuildsTheGrid) {
  auto tree = nestedTree();
  const auto& keys = tree->node_data.keys;
  auto grid = DualGrid::createDualGrid(tree, 3);
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (grid->isActive(k)) grid->values[k] = linearField(grid->computeFloatPosition(keys[k]));

  for (int next = 4; next <= 5; ++next) {
    SCOPED_TRACE(next);
    const auto before = grid->active;
    const auto old_values = grid->values;
    ASSERT_TRUE(grid->upgradeDualGridToFinerLevel());
    EXPECT_EQ(grid->currentLevel(), next);
    auto fresh = DualGrid::createDualGrid(tree, next);
    expectSameStructure(*grid, *fresh);
    int added = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const bool was = (before[k >> 5] >> (k & 31)) & 1u;
      if (grid->isActive(k) && !was) {
        // The refined block lies inside the data: every new node lies in a
        // tetrahedron and gets the linear field at its centre.
        ++added;
        const Eigen::Vector4f expected = linearField(grid->computeFloatPosition(keys[k]));
        EXPECT_TRUE(grid->values[k].isApprox(expected, 1e-5f) || (grid->values[k] - expected).norm() < 1e-5f)
            << k << ": " << grid->values[k].transpose() << " vs " << expected.transpose();
      } else if (was) {
        // Values of old vertices are never touched.
        EXPECT_EQ(grid->values[k], old_values[k]);
      }
    }
    EXPECT_EQ(added, 512);
  }
  // Depth 5 is the finest depth of the tree: no further level, grid unchanged.
  const auto complexes = grid->complexes.size();
  const auto active = grid->active;
  EXPECT_FALSE(grid->upgradeDualGridToFinerLevel());
  EXPECT_EQ(grid->complexes.size(), complexes);
  EXPECT_EQ(grid->active, active);
}

TEST(Upgrade, BorderChildrenFallBackToParentAndUntouchedComplexesSurvive) {
  auto tree = cornerTree();
  const auto& keys = tree->node_data.keys;
  auto grid = DualGrid::createDualGrid(tree, 3);
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (grid->isActive(k)) grid->values[k] = Eigen::Vector4f(0, 0, 1, float(k));
  // Complexes made only of depth-3 leaves away from the refined corner.
  std::set<std::vector<std::int32_t>> kept;
  for (const Complex& c : grid->complexes) {
    bool all_leaves = true;
    for (int s = 0; s < 8; ++s) all_leaves &= bool(tree->node_data.is_leaf[std::size_t(c.vertex[s])]);
    if (all_leaves) kept.emplace(c.vertex, c.vertex + 8);
  }
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE(grid->upgradeDualGridToFinerLevel());
  std::set<std::vector<std::int32_t>> after;
  for (const Complex& c : grid->complexes) after.emplace(c.vertex, c.vertex + 8);
  for (const auto& v : kept) EXPECT_TRUE(after.count(v));
  // The child in the cube's corner lies outside every tetrahedron: it takes
  // its parent's values.
  Octree::Coord c;
  c.level = 4;
  const std::int64_t child = tree->findNodeIndex(Octree::computeKey(c));
  const std::int64_t parent = tree->findNodeIndex(parentKey(Octree::computeKey(c)));
  ASSERT_GE(child, 0);
  EXPECT_EQ(grid->values[std::size_t(child)], Eigen::Vector4f(0, 0, 1, float(parent)));
  auto fresh = DualGrid::createDualGrid(tree, 4);
  expectSameStructure(*grid, *fresh);
}

TEST(Upgrade, NothingActiveOrNoFinerLevel) {
  auto tree = uniformTree(2);
  auto grid = DualGrid::createDualGrid(tree, 2);
  EXPECT_FALSE(grid->upgradeDualGridToFinerLevel());
  // A grid whose level is beyond the tree's depth holds the finest level.
  auto deep = DualGrid::createDualGrid(tree, 7);
  EXPECT_EQ(deep->currentLevel(), 2);
  EXPECT_FALSE(deep->upgradeDualGridToFinerLevel());
  // No active node: the level cannot be found; nothing changes.
  std::fill(grid->active.begin(), grid->active.end(), 0u);
  const auto n = grid->complexes.size();
  EXPECT_THROW(grid->upgradeDualGridToFinerLevel(), FatalError);
  EXPECT_EQ(grid->complexes.size(), n);
}

TEST(Upgrade, ResultDoesNotDependOnThreads) {
  // A non-linear field, so that tetrahedra of different complexes disagree
  // on shared children: the elected value must still be the same.
  auto tree = nestedTree();
  const auto& keys = tree->node_data.keys;
  auto run = [&](int threads) {
    const test_support::ThreadCount count(threads);
    auto grid = DualGrid::createDualGrid(tree, 3);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const Eigen::Vector3f p = grid->computeFloatPosition(keys[k]);
      grid->values[k] = Eigen::Vector4f(std::sin(7 * p.x()), p.y() * p.z(), std::cos(5 * p.z()), p.squaredNorm());
    }
    grid->upgradeDualGridToFinerLevel();
    grid->upgradeDualGridToFinerLevel();
    return grid;
  };
  auto one = run(1);
  auto two = run(2);
  EXPECT_TRUE(one->values == two->values);
  EXPECT_TRUE(complexSet(*one) == complexSet(*two));
}
