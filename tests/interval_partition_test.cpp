// Splitting an octree file over the processes of a run: the cuts balance the
// nodes, and the processes' shares together hold the whole dual grid once.
// ctest runs this file as one process and, in builds with MPI, under mpirun
// at 2 and 4 processes, where every process runs every test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "distributed/communicator.h"
#include "distributed/interval_partition.h"
#include "distributed/process_start.h"
#include "support/test_processes.h"
#include "dualgrid/dualgrid.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"
#include "support/sphere_octree.h"
#include "support/scratch_dir.h"

using namespace vorlax;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMortonEnd = std::uint64_t(1) << 63;

distributed::Communicator& world() { return test_fixture::testProcesses("interval_partition_test"); }

// Stands for `size` processes of which this is rank 0 and the others hold
// nothing: sums are this process's values.
class AloneAmongEmptyProcesses : public distributed::Communicator {
 public:
  explicit AloneAmongEmptyProcesses(int size) : size_(size) {}
  int rank() const override { return 0; }
  int size() const override { return size_; }
  void barrier() override {}
  void sumInPlace(std::uint64_t*, std::size_t) override {}
  void sumInPlace(double*, std::size_t) override {}
  void maxInPlace(std::uint64_t*, std::size_t) override {}
  void maxInPlace(double*, std::size_t) override {}
  void minInPlace(std::uint64_t*, std::size_t) override {}
  void minInPlace(double*, std::size_t) override {}
  bool anyOf(bool value) override { return value; }
  std::uint64_t exclusivePrefixSum(std::uint64_t) override { return 0; }
  distributed::ProcessBuffers exchange(const distributed::ProcessBuffers& outgoing) override { return outgoing; }
  [[noreturn]] void abort(int) override { std::abort(); }

 private:
  int size_;
};

std::uint64_t ownedCount(const std::vector<std::uint64_t>& starts, const MortonInterval& interval) {
  return std::uint64_t(std::lower_bound(starts.begin(), starts.end(), interval.end) -
                       std::lower_bound(starts.begin(), starts.end(), interval.begin));
}

void expectCover(const std::vector<MortonInterval>& intervals, int count) {
  ASSERT_EQ(intervals.size(), std::size_t(count));
  EXPECT_EQ(intervals.front().begin, 0u);
  EXPECT_EQ(intervals.back().end, kMortonEnd);
  for (std::size_t p = 0; p + 1 < intervals.size(); ++p) {
    EXPECT_EQ(intervals[p].end, intervals[p + 1].begin);
    EXPECT_LE(intervals[p].begin, intervals[p].end);
  }
}

}  // namespace

// Starts with long runs of equal codes (a cell and its first descendants
// start at the same code), clustered codes, and no nodes at all.
TEST(IntervalPartition, CutsSplitTheCountsEvenly) {
  std::vector<std::uint64_t> clustered;
  for (std::uint64_t i = 0; i < 10000; ++i) clustered.push_back((i % 7 == 0 ? kMortonEnd / 2 : 1000) + i / 7 * 9);
  std::vector<std::uint64_t> runs;
  for (std::uint64_t i = 0; i < 2200; ++i) runs.push_back((i / 22) << 40);
  std::vector<std::uint64_t> none;
  for (const std::vector<std::uint64_t>* starts : {&clustered, &runs, &none}) {
    std::vector<std::uint64_t> sorted = *starts;
    std::sort(sorted.begin(), sorted.end());
    for (int count : {1, 2, 3, 7}) {
      AloneAmongEmptyProcesses processes(count);
      const auto intervals = distributed::intervalsFromStarts(processes, sorted, sorted.size());
      expectCover(intervals, count);
      std::uint64_t total = 0;
      for (const MortonInterval& interval : intervals) {
        const std::uint64_t n = ownedCount(sorted, interval);
        total += n;
        // Equal codes cannot be split: at most 22 nodes (a cell and all its
        // first descendants) share one.
        EXPECT_LE(n, sorted.size() / std::size_t(count) + 22) << count << " processes";
      }
      EXPECT_EQ(total, sorted.size());
    }
  }
}

// The real processes of the run: every one gets the same cuts, each owns
// about its part of the nodes, and the complexes of their shares add up to
// the whole tree's grid at every level.
TEST(IntervalPartition, SharesOfTheRunHoldTheWholeGrid) {
  distributed::Communicator& processes = world();
  const test_support::ScratchDir scratch_dir("interval_partition");
  const fs::path& dir = scratch_dir.path();
  const auto tree = test_fixture::makeSphereOctree(test_fixture::smallAdaptiveSphere());
  // Every process writes the same file of its own (no shared directory is
  // assumed).
  const std::string file = (dir / "tree.oct").string();
  saveOctree(file, *tree, kOctreeFormatVersion, 256);

  const auto intervals = distributed::partitionOctreeFile(processes, file);
  expectCover(intervals, processes.size());
  for (const MortonInterval& interval : intervals) {
    EXPECT_EQ(processes.max(interval.begin), processes.min(interval.begin));
    EXPECT_EQ(processes.max(interval.end), processes.min(interval.end));
  }
  std::vector<std::uint64_t> starts;
  for (std::uint64_t key : tree->node_data.keys) starts.push_back(mortonStart(key));
  std::sort(starts.begin(), starts.end());
  for (const MortonInterval& interval : intervals)
    EXPECT_LE(ownedCount(starts, interval), starts.size() / std::size_t(processes.size()) + 22);

  constexpr int kFirst = 4, kLast = 7;
  std::unique_ptr<DualGrid> whole = DualGrid::createDualGrid(loadOctree(file), kFirst);
  const MortonInterval mine = intervals[std::size_t(processes.rank())];
  std::shared_ptr<Octree> share = loadIntervalShare(file, mine);
  std::unique_ptr<DualGrid> part = DualGrid::createDualGrid(share, kFirst, ownedNodeBits(*share, mine));
  for (int level = kFirst;; ++level) {
    EXPECT_EQ(processes.sum(std::uint64_t(part->complexes.size())), whole->complexes.size()) << "level " << level;
    EXPECT_EQ(processes.sum(std::uint64_t(part->tetraCount())), std::uint64_t(whole->tetraCount()))
        << "level " << level;
    if (level == kLast) break;
    ASSERT_TRUE(whole->upgradeDualGridToFinerLevel());
    ASSERT_TRUE(part->upgradeDualGridToFinerLevel());
  }
  processes.barrier();
}

// Cuts of their own for the levels: the entries run from the first level to
// the finest without a gap, every level's vertices are split within the
// tolerance (up to a run of equal codes), and the shares of an entry, read
// only down to its last level, hold that level's whole grid. The sphere
// sits off the box's centre: the complete coarse levels and the refined
// fine ones are cut in different places.
TEST(IntervalPartition, EachLevelIsCutOnItsOwnVertices) {
  distributed::Communicator& processes = world();
  const test_support::ScratchDir scratch_dir("level_partition");
  const fs::path& dir = scratch_dir.path();
  test_fixture::SphereScene scene = test_fixture::smallAdaptiveSphere();
  scene.full_depth = 4;
  scene.box_offset = Eigen::Vector3f(0.35f, 0.25f, 0.3f);
  const auto tree = test_fixture::makeSphereOctree(scene);
  const std::string file = (dir / "tree.oct").string();
  saveOctree(file, *tree, kOctreeFormatVersion, 256);
  const auto& keys = tree->node_data.keys;
  const int max_level = keyLevel(keys.front());

  std::uint64_t nodes = 0;
  const auto levels = distributed::partitionOctreeLevels(processes, file, 3, &nodes);
  ASSERT_FALSE(levels.empty());
  if (processes.size() == 1) {
    // One process reads nothing ahead: one entry for all levels.
    EXPECT_EQ(levels.size(), 1u);
    EXPECT_EQ(nodes, 0u);
  } else {
    EXPECT_EQ(nodes, keys.size());
    EXPECT_GT(levels.size(), 1u);
    EXPECT_EQ(levels.front().first_level, 3);
    EXPECT_EQ(levels.back().last_level, max_level);
  }
  for (std::size_t e = 0; e < levels.size(); ++e) {
    const distributed::LevelCuts& cuts = levels[e];
    SCOPED_TRACE("levels " + std::to_string(cuts.first_level) + " to " + std::to_string(cuts.last_level));
    if (e > 0) EXPECT_EQ(cuts.first_level, levels[e - 1].last_level + 1);
    EXPECT_LE(cuts.first_level, cuts.last_level);
    expectCover(cuts.intervals, processes.size());
    const int last = std::min(cuts.last_level, max_level);
    for (int level = cuts.first_level; level <= last; ++level) {
      std::vector<std::uint64_t> starts;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const int depth = keyLevel(keys[i]);
        if (depth == level || (tree->node_data.is_leaf[i] && depth < level)) starts.push_back(mortonStart(keys[i]));
      }
      std::sort(starts.begin(), starts.end());
      for (const MortonInterval& interval : cuts.intervals)
        EXPECT_LE(double(ownedCount(starts, interval)),
                  distributed::kLevelCutTolerance * double(starts.size()) / processes.size() + 22)
            << "level " << level;
    }
    const MortonInterval mine = cuts.intervals[std::size_t(processes.rank())];
    std::shared_ptr<Octree> share = loadIntervalShare(file, mine, last);
    EXPECT_TRUE(share->node_data.keys.empty() || keyLevel(share->node_data.keys.front()) <= last);
    std::unique_ptr<DualGrid> whole = DualGrid::createDualGrid(loadOctree(file), last);
    std::unique_ptr<DualGrid> part = DualGrid::createDualGrid(share, last, ownedNodeBits(*share, mine));
    EXPECT_EQ(processes.sum(std::uint64_t(part->tetraCount())), std::uint64_t(whole->tetraCount()));
  }
  processes.barrier();
}
