// A tree split over processes by Morton intervals: each process reads the
// nodes of its interval and the ghost nodes around them, and builds the
// complexes of its own nodes. Together the processes must hold the whole
// tree's dual grid, each complex exactly once, at every level (built
// directly and carried up by upgrades).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dualgrid/dualgrid.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"
#include "support/sphere_octree.h"

using namespace vorlax;

namespace fs = std::filesystem;

namespace {

// A complex by what the whole tree and a share agree on: its corners' keys
// and its tetrahedra (slots and shapes).
using ComplexItems = std::array<std::uint64_t, 8 + 1 + 12>;

std::map<ComplexItems, int> complexesOf(const DualGrid& grid) {
  std::map<ComplexItems, int> found;
  const auto& keys = grid.octree->node_data.keys;
  for (const Complex& c : grid.complexes) {
    ComplexItems items{};
    for (int s = 0; s < 8; ++s) items[std::size_t(s)] = keys[std::size_t(c.vertex[s])];
    const TetraList& list = c.tetraList();
    items[8] = list.count;
    for (int t = 0; t < list.count; ++t) {
      items[9 + 2 * std::size_t(t)] = list.slots[t];
      items[10 + 2 * std::size_t(t)] = list.type[t];
    }
    ++found[items];
  }
  return found;
}

// Interval boundaries that give each of `count` processes about the same
// number of nodes (by the start of their cells), as a weighted partition
// would.
std::vector<MortonInterval> intervalsByNodes(const Octree& tree, int count) {
  std::vector<std::uint64_t> starts;
  for (std::uint64_t key : tree.node_data.keys) starts.push_back(mortonStart(key));
  std::sort(starts.begin(), starts.end());
  std::vector<MortonInterval> intervals(static_cast<std::size_t>(count));
  for (int p = 1; p < count; ++p) {
    const std::uint64_t boundary = starts[starts.size() * std::size_t(p) / std::size_t(count)];
    intervals[std::size_t(p) - 1].end = boundary;
    intervals[std::size_t(p)].begin = boundary;
  }
  return intervals;
}

class IntervalShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlax_interval_share_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    tree_ = test_fixture::makeSphereOctree(test_fixture::smallAdaptiveSphere());
    file_ = (dir_ / "tree.oct").string();
    saveOctree(file_, *tree_, kOctreeFormatVersion, 256);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<Octree> tree_;
  std::string file_;
};

// Even splits by node count, and one with boundaries that cut through coarse
// cells at odd places, at 1 to 4 processes.
TEST_F(IntervalShareTest, SharesTogetherHoldTheWholeGridOnce) {
  constexpr int kFirst = 4, kLast = 7;
  std::vector<std::map<ComplexItems, int>> whole;
  std::unique_ptr<DualGrid> grid = DualGrid::createDualGrid(loadOctree(file_), kFirst);
  for (int level = kFirst;; ++level) {
    whole.push_back(complexesOf(*grid));
    if (level == kLast) break;
    ASSERT_TRUE(grid->upgradeDualGridToFinerLevel());
  }
  for (const auto& level : whole) ASSERT_FALSE(level.empty());

  std::vector<std::vector<MortonInterval>> splits;
  for (int count = 1; count <= 4; ++count) splits.push_back(intervalsByNodes(*tree_, count));
  splits.push_back({{0, 12345678901234567ull}, {12345678901234567ull, (std::uint64_t(5) << 60) + 77},
                    {(std::uint64_t(5) << 60) + 77, std::uint64_t(1) << 63}});

  for (const auto& split : splits) {
    SCOPED_TRACE(std::to_string(split.size()) + " intervals");
    std::vector<std::map<ComplexItems, int>> joined(whole.size());
    std::size_t nodes_read = 0;
    for (const MortonInterval& interval : split) {
      std::shared_ptr<Octree> share = loadIntervalShare(file_, interval);
      nodes_read += share->node_data.keys.size();
      std::unique_ptr<DualGrid> part = DualGrid::createDualGrid(share, kFirst, ownedNodeBits(*share, interval));
      for (std::size_t l = 0;; ++l) {
        for (const auto& c : complexesOf(*part)) joined[l][c.first] += c.second;
        if (l + 1 == whole.size()) break;
        // Also a share without finer nodes moves on: its ghosts may change.
        ASSERT_TRUE(part->upgradeDualGridToFinerLevel());
        EXPECT_EQ(part->currentLevel(), kFirst + int(l) + 1);
      }
    }
    for (std::size_t l = 0; l < whole.size(); ++l) EXPECT_TRUE(joined[l] == whole[l]) << "level " << kFirst + l;
    // A share is its interval and a thin layer around it, not the tree.
    if (split.size() > 1) {
      EXPECT_LT(nodes_read, tree_->node_data.keys.size() * 3 / 2);
    }
  }
}

// Ghost keys lie outside the interval and include the touching cells of the
// own nodes' depth; the own nodes are those whose cells start inside.
TEST(IntervalShare, GhostKeysAndOwnership) {
  test_fixture::SphereScene scene;
  scene.depth = 4;
  scene.full_depth = 4;
  const std::shared_ptr<Octree> tree = test_fixture::makeSphereOctree(scene);
  // The first half of the cube along the Morton order: z < 1/2.
  const MortonInterval half{0, std::uint64_t(1) << 62};
  const std::vector<std::uint64_t> ghosts = ghostKeysOfInterval(*tree, half);
  ASSERT_FALSE(ghosts.empty());
  for (std::uint64_t g : ghosts) EXPECT_GE(mortonStart(g), half.end) << g;
  // The depth-4 cell at (3, 3, 7) is own; its neighbour (3, 3, 8) and that
  // neighbour's parent (1, 1, 4) are ghosts.
  Octree::Coord own{3, 3, 7, 4}, across{3, 3, 8, 4}, across_parent{1, 1, 4, 3};
  EXPECT_TRUE(ownsKey(half, Octree::computeKey(own)));
  EXPECT_FALSE(ownsKey(half, Octree::computeKey(across)));
  EXPECT_TRUE(std::binary_search(ghosts.begin(), ghosts.end(), Octree::computeKey(across)));
  EXPECT_TRUE(std::binary_search(ghosts.begin(), ghosts.end(), Octree::computeKey(across_parent)));
  // Two cells away is not read.
  Octree::Coord far{3, 3, 9, 4};
  EXPECT_FALSE(std::binary_search(ghosts.begin(), ghosts.end(), Octree::computeKey(far)));
  // The root starts at code 0: the first interval owns it.
  EXPECT_TRUE(ownsKey(half, 1));
}

}  // namespace
