// The solve of a tree split over the processes of a run: each process
// sweeps the complexes of its own nodes and exchanges the seam vertices'
// partial sums and values with the others. ctest runs this file as one
// process and, in builds with MPI, under mpirun at 2 and 4 processes; the
// values of every process's own vertices must match those of one process
// solving the whole tree, up to the block order of the sweeps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "distributed/communicator.h"
#include "distributed/interval_partition.h"
#include "distributed/process_start.h"
#include "support/test_processes.h"
#include "dualgrid/dualgrid.h"
#include "fem/seams.h"
#include "fem/solver.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"
#include "support/sphere_octree.h"

using namespace vorlax;

namespace fs = std::filesystem;

namespace {

distributed::Communicator& world() { return test_fixture::testProcesses("distributed_solve_test"); }

constexpr int kFirst = 5, kLast = 7;

// Solves every level from kFirst to kLast; returns each level's stats.
std::vector<fem::SolveStats> solveLevels(DualGrid& grid, const fem::ProcessShare* share) {
  std::vector<fem::SolveStats> levels;
  testing::internal::CaptureStderr();
  for (int level = kFirst;; ++level) {
    fem::SolveStats stats;
    fem::solve3(grid, level, 1.f, 1.f, 1.f, 1.f, 0.f, 10, 200, 0, 1.f / 1024, true, false, &stats, nullptr, share);
    levels.push_back(stats);
    if (level == kLast) break;
    if (!share) {
      grid.upgradeDualGridToFinerLevel();
      continue;
    }
    ShareUpgrade upgrade;
    grid.upgradeDualGridToFinerLevel(&upgrade);
    fem::shareInterpolatedValues(grid, *share, upgrade);
  }
  testing::internal::GetCapturedStderr();
  return levels;
}

// Writes the small adaptive sphere's tree, segmented, to a folder of this
// test (every process writes the same file of its own) and returns its path.
std::string writeTreeFile(const std::string& test) {
  const fs::path dir = fs::temp_directory_path() / ("vorlax_" + test + "_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "tree.oct").string();
  saveOctree(file, *test_fixture::makeSphereOctree(test_fixture::smallAdaptiveSphere(kLast)), kOctreeFormatVersion, 256);
  return file;
}

// The processes of the run with the cuts of the tree file `file`.
fem::ProcessShare shareOfRun(distributed::Communicator& processes, const std::string& file) {
  fem::ProcessShare share;
  share.processes = &processes;
  share.intervals = distributed::partitionOctreeFile(processes, file);
  return share;
}

}  // namespace

TEST(DistributedSolve, SplitSolveMatchesOneProcess) {
  distributed::Communicator& processes = world();
  const std::string file = writeTreeFile("distributed_solve");
  const fs::path dir = fs::path(file).parent_path();

  std::unique_ptr<DualGrid> whole = DualGrid::createDualGrid(loadOctree(file), kFirst);
  const std::vector<fem::SolveStats> alone = solveLevels(*whole, nullptr);

  const fem::ProcessShare share = shareOfRun(processes, file);
  const MortonInterval mine = share.intervals[std::size_t(processes.rank())];
  std::shared_ptr<Octree> tree = loadIntervalShare(file, mine);
  std::unique_ptr<DualGrid> part = DualGrid::createDualGrid(tree, kFirst, ownedNodeBits(*tree, mine));
  const std::vector<fem::SolveStats> split = solveLevels(*part, &share);

  for (std::size_t l = 0; l < split.size(); ++l) {
    SCOPED_TRACE("level " + std::to_string(kFirst + int(l)));
    // One stop decision for the whole run.
    EXPECT_EQ(processes.max(std::uint64_t(split[l].sweeps)), processes.min(std::uint64_t(split[l].sweeps)));
    EXPECT_LE(split[l].sweeps, 2 * alone[l].sweeps + 10);
    if (processes.size() > 1) {
      EXPECT_GT(processes.sum(std::uint64_t(split[l].seam_bytes)), 0u);
    }
  }

  // Own vertices of the finest level against the whole tree's solve: u
  // within a few hundredths of the vertex's cell edge, v within a few
  // hundredths, and the same side of the surface wherever u is clear of it.
  const auto& whole_keys = whole->octree->node_data.keys;
  const auto& keys = tree->node_data.keys;
  double worst_u = 0, worst_v = 0;
  std::uint64_t own = 0, sides_differ = 0;
  for (std::size_t n = 0; n < keys.size(); ++n) {
    if (!part->isActive(n) || !ownsKey(mine, keys[n])) continue;
    const auto it = std::lower_bound(whole_keys.begin(), whole_keys.end(), keys[n], std::greater<std::uint64_t>());
    ASSERT_TRUE(it != whole_keys.end() && *it == keys[n]);
    const Eigen::Vector4f a = whole->values[std::size_t(it - whole_keys.begin())], b = part->values[n];
    const double edge = whole->octree->voxel_size[keyLevel(keys[n])];
    worst_u = std::max(worst_u, std::fabs(double(a[3]) - double(b[3])) / edge);
    worst_v = std::max(worst_v, double((a - b).head<3>().norm()));
    if (std::fabs(a[3]) > 0.1 * edge && (a[3] > 0) != (b[3] > 0)) ++sides_differ;
    ++own;
  }
  const double run_worst_u = processes.max(worst_u), run_worst_v = processes.max(worst_v);
  if (processes.rank() == 0)
    std::cout << processes.size() << " processes: largest difference to one process: u " << run_worst_u
              << " cell edges, v " << run_worst_v << "; sweeps per level:";
  for (std::size_t l = 0; l < split.size() && processes.rank() == 0; ++l)
    std::cout << " " << split[l].sweeps << " (alone " << alone[l].sweeps << ")";
  if (processes.rank() == 0) std::cout << std::endl;
  EXPECT_EQ(processes.sum(own), std::uint64_t(whole->active_voxels_count));
  EXPECT_LT(run_worst_u, 0.05);
  EXPECT_LT(run_worst_v, 0.1);
  EXPECT_EQ(processes.sum(sides_differ), 0u);
  processes.barrier();
  fs::remove_all(dir);
}

// The move of each share to the next level gives every own node the value
// the whole grid's move gives it: a new node inside another process's
// tetrahedra only (the share may not even hold it there) takes the value
// interpolated there, not its parent's. With values linear in the position
// every interpolation is exact, so the parent's value would stand out.
TEST(DistributedSolve, SharesMoveToTheNextLevelAsTheWholeGrid) {
  distributed::Communicator& processes = world();
  const std::string file = writeTreeFile("distributed_upgrade");
  const fs::path dir = fs::path(file).parent_path();
  const fem::ProcessShare share = shareOfRun(processes, file);
  const MortonInterval mine = share.intervals[std::size_t(processes.rank())];
  std::shared_ptr<Octree> tree = loadIntervalShare(file, mine);
  auto linear = [](const DualGrid& grid, std::uint64_t key) {
    const Eigen::Vector3f x = grid.computeFloatPosition(key);
    return Eigen::Vector4f(0.5f * x.x() - 0.1f, x.y() + 0.2f * x.z(), -0.3f * x.z(), x.x() + 2.f * x.y() - x.z());
  };
  auto setLinear = [&](DualGrid& grid) {
    const auto& keys = grid.octree->node_data.keys;
    for (std::size_t n = 0; n < keys.size(); ++n) grid.values[n] = linear(grid, keys[n]);
  };
  std::uint64_t checked = 0, wrong = 0;
  testing::internal::CaptureStderr();
  for (int level = kFirst; level < kLast; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::unique_ptr<DualGrid> whole = DualGrid::createDualGrid(loadOctree(file), level);
    std::unique_ptr<DualGrid> part = DualGrid::createDualGrid(tree, level, ownedNodeBits(*tree, mine));
    setLinear(*whole);
    setLinear(*part);
    whole->upgradeDualGridToFinerLevel();
    ShareUpgrade upgrade;
    part->upgradeDualGridToFinerLevel(&upgrade);
    fem::shareInterpolatedValues(*part, share, upgrade);
    const auto& keys = tree->node_data.keys;
    const auto& whole_keys = whole->octree->node_data.keys;
    for (std::size_t n = 0; n < keys.size(); ++n) {
      if (!part->isActive(n) || !ownsKey(mine, keys[n]) || keyLevel(keys[n]) != level + 1) continue;
      const auto it = std::lower_bound(whole_keys.begin(), whole_keys.end(), keys[n], std::greater<std::uint64_t>());
      ASSERT_TRUE(it != whole_keys.end() && *it == keys[n]);
      const Eigen::Vector4f a = whole->values[std::size_t(it - whole_keys.begin())], b = part->values[n];
      ++checked;
      wrong += (a - b).cwiseAbs().maxCoeff() > 1e-4f;
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GT(processes.sum(checked), 1000u);
  EXPECT_EQ(processes.sum(wrong), 0u);
  processes.barrier();
  fs::remove_all(dir);  // each process wrote its own copy
}

// Moving to other cuts between levels: the new share's grid of the solved
// level takes every vertex's value, own or ghost, from the vertex's owner
// under the old cuts, which alone holds the solved value (the values a
// process holds of its ghosts are left wrong here to show it).
TEST(DistributedSolve, NewCutsTakeOverTheOwnersValues) {
  distributed::Communicator& processes = world();
  const std::string file = writeTreeFile("distributed_take_over");
  const fs::path dir = fs::path(file).parent_path();
  const fem::ProcessShare share = shareOfRun(processes, file);
  // The new cuts halfway between the old ones (and the last one halfway to
  // the end), so that most seams move.
  std::vector<MortonInterval> moved = share.intervals;
  for (std::size_t p = 0; p + 1 < moved.size(); ++p) {
    const std::uint64_t next_end = p + 2 < moved.size() ? moved[p + 1].end : moved[p + 1].end - 1;
    moved[p].end = moved[p + 1].begin = moved[p].end + (next_end - moved[p].end) / 2;
  }
  auto value = [](std::uint64_t key) {
    const float k = float(key % 100003);
    return Eigen::Vector4f(k, -k, 0.5f * k, k + 1.f);
  };
  std::uint64_t checked = 0, wrong = 0;
  testing::internal::CaptureStderr();
  for (int level = kFirst; level <= kLast; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const MortonInterval old_mine = share.intervals[std::size_t(processes.rank())];
    std::shared_ptr<Octree> old_tree = loadIntervalShare(file, old_mine, level);
    std::unique_ptr<DualGrid> old_grid = DualGrid::createDualGrid(old_tree, level, ownedNodeBits(*old_tree, old_mine));
    const auto& old_keys = old_tree->node_data.keys;
    for (std::size_t n = 0; n < old_keys.size(); ++n)
      old_grid->values[n] = ownsKey(old_mine, old_keys[n]) ? value(old_keys[n]) : Eigen::Vector4f::Constant(-7.f);
    const std::vector<ShareUpgrade::Value> held = fem::ownVertexValues(*old_grid);

    fem::ProcessShare next = share;
    next.intervals = moved;
    const MortonInterval mine = moved[std::size_t(processes.rank())];
    std::shared_ptr<Octree> tree = loadIntervalShare(file, mine, level);
    std::unique_ptr<DualGrid> grid = DualGrid::createDualGrid(tree, level, ownedNodeBits(*tree, mine));
    fem::takeOverValues(*grid, next, share.intervals, held);
    const auto& keys = tree->node_data.keys;
    for (std::size_t n = 0; n < keys.size(); ++n) {
      if (!grid->isActive(n)) continue;
      ++checked;
      wrong += grid->values[n] != value(keys[n]);
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GT(processes.sum(checked), 1000u);
  EXPECT_EQ(processes.sum(wrong), 0u);
  processes.barrier();
  fs::remove_all(dir);  // each process wrote its own copy
}
