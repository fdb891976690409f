#include "fem/complex_partitions.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include <omp.h>

#include "dualgrid/dualgrid.h"
#include "util/errors.h"
#include "util/huge_pages.h"
#include "util/logging.h"
#include "octree/octree.h"

namespace vorlax {

namespace partitioning_internal {

using Keys = std::vector<std::uint64_t>;

// First index whose key is at most `key` (keys strictly descending).
inline std::size_t firstAtMost(const Keys& keys, std::uint64_t key) {
  return static_cast<std::size_t>(
      std::lower_bound(keys.begin(), keys.end(), key, std::greater<std::uint64_t>()) - keys.begin());
}

// Index range [first, end) of all keys k with lo <= k <= hi.
inline std::pair<std::size_t, std::size_t> keyRange(const Keys& keys, std::uint64_t lo, std::uint64_t hi) {
  const std::size_t first = firstAtMost(keys, hi);
  const std::size_t end = lo == 0 ? keys.size() : firstAtMost(keys, lo - 1);
  return {first, std::max(first, end)};
}

// Index range of the descendants of `key` at depth `depth` (>= the key's).
inline std::pair<std::size_t, std::size_t> descendantRange(const Keys& keys, std::uint64_t key, int depth) {
  const int shift = 3 * (depth - keyLevel(key));
  const std::uint64_t lo = key << shift;
  const std::uint64_t hi = lo | ((std::uint64_t(1) << shift) - 1);
  return keyRange(keys, lo, hi);
}

// Index range of all nodes of one depth.
inline std::pair<std::size_t, std::size_t> depthRange(const Keys& keys, int depth) {
  const std::uint64_t lo = levelBeginKey(depth);
  return keyRange(keys, lo, lo | (lo - 1));
}

[[noreturn]] void fail(const char* message) {
  LOG(FATAL) << "partitioning: " << message;
  throw FatalError(std::string("partitioning: ") + message);  // not reached: the record throws
}

constexpr const char* kNoChildren = "Cannot compute voxel_counts. Node is not a leaf but has no children";

// Grid vertices below every node of depth <= level: a node of depth `level`
// or a shallower leaf counts one, an inner node the sum of its children.
// Entry i belongs to node index base + i, base being the first node of
// depth <= level (deeper nodes are never grid vertices).
struct VoxelCounts {
  std::size_t base = 0;
  std::vector<std::uint32_t> counts;

  std::uint32_t at(std::size_t node) const { return counts[node - base]; }
};

// With `partial` (a process's share of a tree, whose nodes outside its part
// of space may lack their children), a node without children counts none.
VoxelCounts countVoxels(const Octree& octree, int level, bool partial) {
  const Keys& keys = octree.node_data.keys;
  const std::vector<bool>& is_leaf = octree.node_data.is_leaf;
  VoxelCounts vc;
  vc.base = level < kMaxLevel ? firstAtMost(keys, levelBeginKey(level + 1) - 1) : 0;
  vc.counts.assign(keys.size() - vc.base, 0);

  bool missing_children = false;
  for (int depth = level; depth >= 0; --depth) {
    const auto range = depthRange(keys, depth);
    const std::int64_t first = static_cast<std::int64_t>(range.first);
    const std::int64_t end = static_cast<std::int64_t>(range.second);
#pragma omp parallel for schedule(static) reduction(|| : missing_children)
    for (std::int64_t i = first; i < end; ++i) {
      std::uint32_t count = 1;
      if (depth != level && !is_leaf[i]) {
        const auto children = descendantRange(keys, keys[i], depth + 1);
        if (children.first == children.second && !partial) missing_children = true;
        count = 0;
        for (std::size_t c = children.first; c < children.second; ++c) count += vc.counts[c - vc.base];
      }
      vc.counts[i - vc.base] = count;
    }
    if (missing_children) fail(kNoChildren);
  }
  return vc;
}

// Sorts up to eight partition ids, drops duplicates and packs them one per
// byte, smallest in the lowest byte, 0xFF in every unused byte above.
inline std::uint64_t packSignature(std::uint8_t ids[8]) {
  for (int i = 1; i < 8; ++i) {
    const std::uint8_t v = ids[i];
    int j = i - 1;
    while (j >= 0 && ids[j] > v) {
      ids[j + 1] = ids[j];
      --j;
    }
    ids[j + 1] = v;
  }
  std::uint64_t sig = ~std::uint64_t(0);
  int shift = 0;
  for (int i = 0; i < 8; ++i) {
    if (i > 0 && ids[i] == ids[i - 1]) continue;
    sig &= ~(std::uint64_t(0xff) << shift);
    sig |= std::uint64_t(ids[i]) << shift;
    shift += 8;
  }
  return sig;
}

}  // namespace partitioning_internal

using namespace partitioning_internal;

std::vector<Partition> Partitioning::computePartitioning(const DualGrid& grid, int max_partitions, int level,
                                                         unsigned split_factor) {
  const Octree& octree = *grid.octree;
  const Keys& keys = octree.node_data.keys;
  if (keys.empty() || keys.back() != 1) throw FatalError("partitioning: octree has no root node");
  if (octree.node_data.is_leaf.size() != keys.size())
    throw FatalError("partitioning: octree leaf flags do not match its keys");
  level = std::clamp(level, 0, kMaxLevel);
  // Partition ids are single bytes and 0xFF marks an unused byte.
  max_partitions = std::min(max_partitions, 255);

  const bool partial = !grid.owned.empty();
  const VoxelCounts vc = countVoxels(octree, level, partial);
  const std::size_t root = keys.size() - 1;
  const std::uint64_t total_size = vc.at(root);

  struct Record {
    std::uint64_t key;
    std::uint32_t count;
  };
  std::vector<Record> records{{1, vc.at(root)}};
  const std::uint64_t split_above = 8ull * split_factor;
  while (records.size() + 7 < static_cast<std::size_t>(std::max(max_partitions, 0))) {
    std::size_t largest = 0;
    for (std::size_t r = 1; r < records.size(); ++r)
      if (records[r].count > records[largest].count) largest = r;
    // A count of one is a single vertex (a node of depth `level` or a
    // shallower leaf): there is nothing below it to split.
    if (records[largest].count <= split_above || records[largest].count <= 1) break;
    const std::uint64_t key = records[largest].key;
    const auto children = descendantRange(keys, key, keyLevel(key) + 1);
    if (children.first == children.second) fail(kNoChildren);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(largest));
    if (partial) {
      // All eight children, present or not: a ghost vertex can lie below a
      // child that the share lacks, and must still fall in a partition.
      std::size_t c = children.second;
      for (unsigned child = 0; child < 8; ++child) {
        const std::uint64_t child_key = childKey(key, child);
        const bool present = c > children.first && keys[c - 1] == child_key;
        records.push_back({child_key, present ? vc.at(--c) : 0u});
      }
      continue;
    }
    // Children in ascending key order (the key array runs descending).
    for (std::size_t c = children.second; c-- > children.first;) records.push_back({keys[c], vc.at(c)});
  }

  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.count < b.count; });
  std::uint64_t sum = 0;
  for (const Record& r : records) sum += r.count;
  if (sum != total_size) fail("wrong total_size");

  std::vector<Partition> result(records.size());
  for (std::size_t p = 0; p < records.size(); ++p) {
    result[p].key = records[p].key;
    result[p].vertex_count = records[p].count;
  }
  return result;
}

Partitioning::Partitioning(const DualGrid& grid, int level) {
  partitions = computePartitioning(grid, 255, level, 64);
  level = std::clamp(level, 0, kMaxLevel);

  // Partition id of every node of depth <= level: the descendants of a
  // partition root at each depth form one contiguous run of the key array.
  const Keys& keys = grid.octree->node_data.keys;
  const std::size_t base = level < kMaxLevel ? firstAtMost(keys, levelBeginKey(level + 1) - 1) : 0;
  std::vector<std::uint8_t> node_partition(keys.size() - base, 0xff);
  const int partition_count = static_cast<int>(partitions.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int p = 0; p < partition_count; ++p) {
    const std::uint64_t key = partitions[p].key;
    for (int depth = keyLevel(key); depth <= level; ++depth) {
      const auto run = descendantRange(keys, key, depth);
      std::fill(node_partition.begin() + static_cast<std::ptrdiff_t>(run.first - base),
                node_partition.begin() + static_cast<std::ptrdiff_t>(run.second - base), std::uint8_t(p));
    }
  }

  const std::size_t complex_count = grid.complexes.size();
  if (complex_count > std::size_t(UINT32_MAX))
    throw InputError("partitioning: too many complexes for 32-bit complex indices");
  reserveHuge(complex_indices, complex_count);
  complex_indices.resize(complex_count);

  // Every complex's signature; the complexes are then grouped by signature,
  // units in ascending signature order, by a stable counting pass (each unit
  // keeps its complexes in grid order, for memory locality during the
  // sweeps). Only the signatures are held on top of the result: no pairs
  // and no sort buffers.
  std::vector<std::uint64_t> signatures;
  reserveHuge(signatures, complex_count);
  signatures.resize(complex_count);
  bool orphan_vertex = false;
  const std::int64_t n = static_cast<std::int64_t>(complex_count);
  const std::int64_t node_count = static_cast<std::int64_t>(keys.size());
#pragma omp parallel for schedule(static) reduction(|| : orphan_vertex)
  for (std::int64_t c = 0; c < n; ++c) {
    std::uint8_t ids[8];
    for (int s = 0; s < 8; ++s) {
      const std::int64_t node = grid.complexes[c].vertex[s];
      std::uint8_t id = 0xff;
      if (node >= static_cast<std::int64_t>(base) && node < node_count) id = node_partition[node - base];
      if (id == 0xff) {
        orphan_vertex = true;
        id = 0;
      }
      ids[s] = id;
    }
    signatures[c] = packSignature(ids);
  }
  if (orphan_vertex) fail("cannot find partition for vertex");
  std::vector<std::uint8_t>().swap(node_partition);

  // Per contiguous part of the complexes: how many of each signature, then
  // where that part's complexes of each signature go.
  const std::int64_t parts = std::max(1, omp_get_max_threads());
  auto partBegin = [&](std::int64_t p) { return n / parts * p + std::min(p, n % parts); };
  std::vector<std::unordered_map<std::uint64_t, std::size_t>> slots(static_cast<std::size_t>(parts));
#pragma omp parallel for schedule(static, 1)
  for (std::int64_t p = 0; p < parts; ++p)
    for (std::int64_t c = partBegin(p); c < partBegin(p + 1); ++c) ++slots[std::size_t(p)][signatures[c]];
  std::vector<std::uint64_t> distinct;
  for (const auto& part : slots)
    for (const auto& entry : part) distinct.push_back(entry.first);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::size_t next = 0;
  for (const std::uint64_t sig : distinct) {
    ComplexIndexPartition unit;
    unit.begin = complex_indices.data() + next;
    for (auto& part : slots) {
      const auto it = part.find(sig);
      if (it == part.end()) continue;
      const std::size_t count = it->second;
      it->second = next;
      next += count;
    }
    unit.end = complex_indices.data() + next;
    for (int b = 0; b < 8; ++b) {
      const std::uint64_t id = (sig >> (8 * b)) & 0xff;
      if (id == 0xff) break;
      unit.partition_ids[b] = static_cast<std::int32_t>(id);
    }
    units.push_back(unit);
  }
#pragma omp parallel for schedule(static, 1)
  for (std::int64_t p = 0; p < parts; ++p) {
    auto& slot = slots[std::size_t(p)];
    for (std::int64_t c = partBegin(p); c < partBegin(p + 1); ++c)
      complex_indices[slot[signatures[c]]++] = static_cast<std::uint32_t>(c);
  }
  queue.reserve(units.size());
}

void Partitioning::beginNewIteration() {
  std::lock_guard<std::mutex> guard(queue_lock);
  queue.clear();
  for (ComplexIndexPartition& unit : units) queue.push_back(&unit);
}

bool Partitioning::tryLockComplexPartition(ComplexIndexPartition& unit) {
  for (int k = 0; k < 8; ++k) {
    const std::int32_t id = unit.partition_ids[k];
    if (id < 0) break;
    if (!partitions[id].lock.try_lock()) {
      while (k-- > 0) partitions[unit.partition_ids[k]].lock.unlock();
      return false;
    }
  }
  return true;
}

ComplexIndexPartition* Partitioning::getComplexIndexPartition() {
  std::lock_guard<std::mutex> guard(queue_lock);
  for (;;) {
    if (queue.empty()) return nullptr;
    for (std::size_t i = queue.size(); i-- > 0;) {
      ComplexIndexPartition* unit = queue[i];
      if (tryLockComplexPartition(*unit)) {
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
        return unit;
      }
    }
    // Every queued unit touches a partition that another thread is working
    // on; those threads return their locks without the queue lock.
    std::this_thread::yield();
  }
}

void Partitioning::returnComplexIndexPartition(ComplexIndexPartition* unit) {
  for (int k = 0; k < 8; ++k) {
    const std::int32_t id = unit->partition_ids[k];
    if (id < 0) break;
    partitions[id].lock.unlock();
  }
}

}  // namespace vorlax
