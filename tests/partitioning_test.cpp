#include "fem/complex_partitions.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dualgrid/dualgrid.h"
#include "support/regular_grid.h"
#include "support/sphere_octree.h"

using namespace vorlax;

namespace {

std::shared_ptr<Octree> completeOctree(int depth) {
  test_fixture::SphereScene scene;
  scene.depth = depth;
  return test_fixture::makeSphereOctree(scene);
}

// Root, eight depth-1 nodes; only child `refined` has eight children, the
// other depth-1 nodes are leaves. With `drop_children` the refined node keeps
// its inner-node flag but loses its children.
std::shared_ptr<Octree> mixedOctree(unsigned refined, bool drop_children = false) {
  auto octree = std::make_shared<Octree>(Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 1, 1));
  auto& nd = octree->node_data;
  nd.keys.push_back(1);
  for (unsigned c = 0; c < 8; ++c) nd.keys.push_back(childKey(1, c));
  if (!drop_children)
    for (unsigned c = 0; c < 8; ++c) nd.keys.push_back(childKey(childKey(1, refined), c));
  std::sort(nd.keys.begin(), nd.keys.end(), std::greater<std::uint64_t>());
  const std::size_t n = nd.keys.size();
  nd.is_leaf.resize(n);
  nd.scale.assign(n, 1.f);
  nd.histograms.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t key = nd.keys[k];
    nd.is_leaf[k] = keyLevel(key) == 2 || (keyLevel(key) == 1 && key != childKey(1, refined));
  }
  return octree;
}

DualGrid gridWithoutComplexes(std::shared_ptr<Octree> octree) {
  DualGrid grid;
  grid.octree = std::move(octree);
  return grid;
}

// Partition that contains a node: the partition root is an ancestor (or the
// node itself).
int owningPartition(const Partitioning& p, std::uint64_t key) {
  int found = -1;
  for (std::size_t i = 0; i < p.partitions.size(); ++i) {
    const std::uint64_t root = p.partitions[i].key;
    const int shift = 3 * (keyLevel(key) - keyLevel(root));
    if (shift >= 0 && (key >> shift) == root) {
      EXPECT_EQ(found, -1) << "partitions overlap";
      found = static_cast<int>(i);
    }
  }
  return found;
}

TEST(Partitioning, SmallGridIsOnePartitionAndOneUnit) {
  auto grid = test_fixture::makeRegularGrid(completeOctree(3), 3);  // 512 vertices
  Partitioning p(*grid, 3);
  ASSERT_EQ(p.partitions.size(), 1u);
  EXPECT_EQ(p.partitions[0].key, 1u);
  EXPECT_EQ(p.partitions[0].vertex_count, 512u);
  ASSERT_EQ(p.units.size(), 1u);
  EXPECT_EQ(p.units[0].size(), grid->complexes.size());
  EXPECT_EQ(p.units[0].partition_ids[0], 0);
  EXPECT_EQ(p.units[0].partition_ids[1], -1);
}

TEST(Partitioning, SplitsLargestSubtreesUntilSmallEnough) {
  auto grid = test_fixture::makeRegularGrid(completeOctree(5), 5);  // 32768 vertices
  Partitioning p(*grid, 5);
  // Root -> 8 x 4096 -> 64 x 512: every partition is a depth-2 subtree.
  ASSERT_EQ(p.partitions.size(), 64u);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < p.partitions.size(); ++i) {
    EXPECT_EQ(keyLevel(p.partitions[i].key), 2);
    EXPECT_EQ(p.partitions[i].vertex_count, 512u);
    total += p.partitions[i].vertex_count;
  }
  EXPECT_EQ(total, 32768u);
}

TEST(Partitioning, PartitionBudgetAndLeafCounts) {
  struct Case {
    int depth, level, max_partitions;
    unsigned split_factor;
    std::size_t partitions;
  };
  // Every split adds seven partitions while the list stays below the budget.
  const Case cases[] = {
      {5, 5, 255, 64, 64}, {5, 5, 15, 64, 8}, {5, 5, 16, 64, 15}, {5, 5, 8, 64, 1},
      {4, 2, 255, 0, 64},  // level above the leaves: depth-2 nodes count one each
      {4, 4, 1000, 0, 253},  // budget capped so that ids fit a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " level " << c.level << " max " << c.max_partitions);
    DualGrid grid = gridWithoutComplexes(completeOctree(c.depth));
    const auto parts = Partitioning::computePartitioning(grid, c.max_partitions, c.level, c.split_factor);
    EXPECT_EQ(parts.size(), c.partitions);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      total += parts[i].vertex_count;
      if (i > 0) {
        EXPECT_LE(parts[i - 1].vertex_count, parts[i].vertex_count);
      }
    }
    EXPECT_EQ(total, std::uint64_t(1) << (3 * c.level));
  }

  // Shallower leaves count one vertex each and are never split further.
  DualGrid mixed = gridWithoutComplexes(mixedOctree(5));
  auto parts = Partitioning::computePartitioning(mixed, 255, 2, 0);
  EXPECT_EQ(parts.size(), 15u);
  for (const Partition& p : parts) EXPECT_EQ(p.vertex_count, 1u);
  parts = Partitioning::computePartitioning(mixed, 255, 1, 0);
  EXPECT_EQ(parts.size(), 8u);
}

TEST(Partitioning, InconsistentTreesAreRejected) {
  // An inner node without children cannot be counted.
  DualGrid broken = gridWithoutComplexes(mixedOctree(2, /*drop_children=*/true));
  EXPECT_THROW(Partitioning::computePartitioning(broken, 255, 2, 64), std::runtime_error);

  // A complex corner deeper than the level lies in no partition.
  auto octree = completeOctree(2);
  auto grid = test_fixture::makeRegularGrid(octree, 2);
  EXPECT_THROW(Partitioning(*grid, 1), std::runtime_error);
}

TEST(Partitioning, UnitsGroupComplexesByTheirPartitionSets) {
  auto grid = test_fixture::makeRegularGrid(completeOctree(5), 5);
  Partitioning p(*grid, 5);
  const auto& keys = grid->octree->node_data.keys;

  std::vector<int> seen(grid->complexes.size(), 0);
  std::size_t straddling = 0;
  std::uint64_t previous = 0;
  for (std::size_t u = 0; u < p.units.size(); ++u) {
    const ComplexIndexPartition& unit = p.units[u];
    ASSERT_GT(unit.size(), 0u);
    std::vector<int> ids;
    for (int k = 0; k < 8 && unit.partition_ids[k] >= 0; ++k) ids.push_back(unit.partition_ids[k]);
    for (int k = static_cast<int>(ids.size()); k < 8; ++k) EXPECT_EQ(unit.partition_ids[k], -1);
    ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    ASSERT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
    if (ids.size() > 1) ++straddling;
    // Units are ordered by their packed lock sets, ascending.
    std::uint64_t sig = ~std::uint64_t(0);
    for (std::size_t b = 0; b < ids.size(); ++b) {
      sig &= ~(std::uint64_t(0xff) << (8 * b));
      sig |= std::uint64_t(ids[b]) << (8 * b);
    }
    if (u > 0) {
      EXPECT_LT(previous, sig);
    }
    previous = sig;

    for (const std::uint32_t* c = unit.begin; c != unit.end; ++c) {
      ++seen[*c];
      std::set<int> corners;
      for (int s = 0; s < 8; ++s) corners.insert(owningPartition(p, keys[grid->complexes[*c].vertex[s]]));
      EXPECT_EQ(std::vector<int>(corners.begin(), corners.end()), ids);
    }
  }
  for (int count : seen) ASSERT_EQ(count, 1);
  EXPECT_GT(straddling, 0u);
  // Single-partition units come first when handed out (queue taken from the back).
  EXPECT_EQ(p.units.back().partition_ids[1], -1);
}

TEST(Partitioning, LocksAreTakenAllOrNone) {
  auto grid = test_fixture::makeRegularGrid(completeOctree(5), 5);
  Partitioning p(*grid, 5);
  ComplexIndexPartition unit;
  for (int k = 0; k < 8; ++k) unit.partition_ids[k] = 3 * k + 1;

  ASSERT_TRUE(p.tryLockComplexPartition(unit));
  for (int k = 0; k < 8; ++k) EXPECT_FALSE(p.partitions[unit.partition_ids[k]].lock.try_lock());
  p.returnComplexIndexPartition(&unit);  // releases all eight
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE(p.partitions[unit.partition_ids[k]].lock.try_lock());
    p.partitions[unit.partition_ids[k]].lock.unlock();
  }

  // One held partition makes the whole attempt fail and leaves the others free.
  p.partitions[unit.partition_ids[5]].lock.lock();
  EXPECT_FALSE(p.tryLockComplexPartition(unit));
  for (int k = 0; k < 8; ++k) {
    if (k == 5) continue;
    ASSERT_TRUE(p.partitions[unit.partition_ids[k]].lock.try_lock());
    p.partitions[unit.partition_ids[k]].lock.unlock();
  }
  p.partitions[unit.partition_ids[5]].lock.unlock();

  // Every unit once per pass; an exhausted pass answers at once.
  p.beginNewIteration();
  std::size_t handed_out = 0;
  while (ComplexIndexPartition* u = p.getComplexIndexPartition()) {
    ++handed_out;
    p.returnComplexIndexPartition(u);
  }
  EXPECT_EQ(handed_out, p.units.size());
  EXPECT_EQ(p.getComplexIndexPartition(), nullptr);
}

// Several threads take units concurrently, claim every vertex of the unit's
// complexes while it is out and check that nobody else holds one of them.
TEST(Partitioning, ConcurrentUnitsNeverShareAVertex) {
  auto grid = test_fixture::makeRegularGrid(completeOctree(5), 5);
  Partitioning p(*grid, 5);
  const std::size_t nodes = grid->octree->node_data.keys.size();
  std::vector<std::atomic<int>> owner(nodes);
  for (auto& o : owner) o.store(-1);
  std::vector<std::atomic<int>> processed(grid->complexes.size());

  std::atomic<int> conflicts{0};
  const int passes = 5;
  for (int pass = 0; pass < passes; ++pass) {
    p.beginNewIteration();
#pragma omp parallel num_threads(8)
    {
      const int me = omp_get_thread_num();
      std::vector<std::int32_t> claimed;
      while (ComplexIndexPartition* unit = p.getComplexIndexPartition()) {
        claimed.clear();
        for (const std::uint32_t* c = unit->begin; c != unit->end; ++c) {
          processed[*c].fetch_add(1);
          for (int s = 0; s < 8; ++s) {
            const std::int32_t v = grid->complexes[*c].vertex[s];
            int expected = -1;
            if (owner[v].compare_exchange_strong(expected, me)) claimed.push_back(v);
            else if (expected != me) ++conflicts;
          }
        }
        std::this_thread::yield();  // keep the unit out a little longer
        for (std::int32_t v : claimed) owner[v].store(-1);
        p.returnComplexIndexPartition(unit);
      }
    }
  }
  EXPECT_EQ(conflicts.load(), 0);
  for (auto& count : processed) ASSERT_EQ(count.load(), passes);
  for (const Partition& part : p.partitions) {
    ASSERT_TRUE(const_cast<Partition&>(part).lock.try_lock()) << "lock left held after the passes";
    const_cast<Partition&>(part).lock.unlock();
  }
}

}  // namespace
