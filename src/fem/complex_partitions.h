// Hands out groups of dual-grid complexes to solver threads such that two
// groups processed at the same time never share a grid vertex.
//
// The octree, down to the level being solved, is cut into fewer than 255
// disjoint subtrees (partitions), each with its own mutex. Every complex is
// labelled with the set of partitions that own its eight corners, and all
// complexes with the same set form one ComplexIndexPartition, the unit of
// work. A thread may work on a unit only while it holds the mutexes of all
// partitions in the unit's set; they are try-locked all or none, so locks are
// never waited for and their order cannot deadlock.
//
// Typical use, once per pass over the grid:
//   partitioning.beginNewIteration();
//   #pragma omp parallel
//   while (ComplexIndexPartition* unit = partitioning.getComplexIndexPartition()) {
//     for (const std::uint32_t* c = unit->begin; c != unit->end; ++c) ...;
//     partitioning.returnComplexIndexPartition(unit);
//   }
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace vorlax {

class DualGrid;

struct Partition {
  std::uint64_t key = 0;           // octree key of the subtree's root
  std::uint32_t vertex_count = 0;  // grid vertices in the subtree
  std::mutex lock;                 // held while a unit using this partition is out
};

struct ComplexIndexPartition {
  const std::uint32_t* begin = nullptr;  // complex indices of the unit: [begin, end)
  const std::uint32_t* end = nullptr;
  // Ids of the partitions the unit touches, ascending, padded with -1.
  std::int32_t partition_ids[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

  std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

class Partitioning {
 public:
  // Partitions sorted by vertex_count ascending; the index is the id.
  std::vector<Partition> partitions;
  // All complex indices of the grid, each unit's run contiguous.
  std::vector<std::uint32_t> complex_indices;
  std::vector<ComplexIndexPartition> units;
  // Units not yet handed out in the current pass; guarded by queue_lock.
  std::vector<ComplexIndexPartition*> queue;
  std::mutex queue_lock;

  // Builds partitions and units for the grid of octree depth `level`.
  Partitioning(const DualGrid& grid, int level);

  Partitioning(const Partitioning&) = delete;
  Partitioning& operator=(const Partitioning&) = delete;

  // Cuts the octree of `grid`, down to depth `level`, into at most
  // min(max_partitions, 255) - 2 subtrees: starting from the root, the
  // subtree with the most grid vertices is replaced by its children while it
  // holds more than 8 * split_factor vertices. Sorted by vertex_count.
  // Throws std::runtime_error on an inconsistent tree (after a FATAL record).
  static std::vector<Partition> computePartitioning(const DualGrid& grid, int max_partitions, int level,
                                                    unsigned split_factor);

  // Makes every unit available again for a new pass.
  void beginNewIteration();

  // A unit whose partition locks the caller now holds, or nullptr when every
  // unit of the pass has been handed out. Thread-safe.
  ComplexIndexPartition* getComplexIndexPartition();

  // Releases the partition locks of a unit obtained from
  // getComplexIndexPartition.
  void returnComplexIndexPartition(ComplexIndexPartition* unit);

  // Takes all partition locks of `unit` (true) or none of them (false).
  bool tryLockComplexPartition(ComplexIndexPartition& unit);
};

}  // namespace vorlax
