/*
 * Divides the nodes of an octree file among the processes as consecutive intervals of Morton
 * codes. Each process reads its own share of the keys, turns them into sorted start codes, and a
 * bisection on counts summed over all processes finds the cuts, so every process arrives at the
 * same intervals without gathering the keys. Files without a segment index are cut by volume
 * instead. The per-level variant keeps one set of cuts for as many successive levels as stay
 * balanced. The summing calls are collective, so all processes must take the same branches.
 */
#include "distributed/interval_partition.h"

#include <algorithm>

#include "util/errors.h"
#include "util/logging.h"
#include "octree_file/segments.h"

namespace vorlax {

namespace distributed {

namespace {

// Exclusive end of the 63-bit code range.
constexpr std::uint64_t kMortonEnd = std::uint64_t(1) << 63;

// Cuts 10 and 30 give three half-open intervals that meet at 10 and 30; equal cuts give an empty
// one. The outermost bounds keep MortonInterval's defaults.
std::vector<MortonInterval> intervalsFromCuts(const std::vector<std::uint64_t>& cuts) {
  std::vector<MortonInterval> intervals(cuts.size() + 1);
  for (std::size_t p = 0; p < cuts.size(); ++p) {
    intervals[p].end = cuts[p];
    intervals[p + 1].begin = cuts[p];
  }
  return intervals;
}

// The intervals of a file without a segment index: equal volumes.
std::vector<MortonInterval> volumeIntervals(const std::string& filename, int size) {
  LOG(INFO) << "octree file " << filename << " has no segment index (format version 1 or 2): its nodes are "
            << "split over the processes by volume, not by count";
  std::vector<std::uint64_t> cuts;
  // The product needs 128 bits: 2^63 * p already overflows 64 bits at p = 2. Four processes get
  // cuts at 2^61, 2^62 and 3 * 2^61.
  for (int p = 1; p < size; ++p) cuts.push_back(std::uint64_t((unsigned __int128)kMortonEnd * p / size));
  return intervalsFromCuts(cuts);
}

// True when `intervals` give no process more than kLevelCutTolerance times
// the mean of the `total` starts (this process's `starts` sorted).
bool evenEnough(Communicator& processes, const std::vector<std::uint64_t>& starts, std::uint64_t total,
                const std::vector<MortonInterval>& intervals) {
  std::vector<std::uint64_t> counts(intervals.size());
  for (std::size_t p = 0; p < intervals.size(); ++p)
    counts[p] = std::uint64_t(std::lower_bound(starts.begin(), starts.end(), intervals[p].end) -
                              std::lower_bound(starts.begin(), starts.end(), intervals[p].begin));
  // With summed counts every process reaches the same verdict, which the collective calls after it
  // depend on.
  processes.sumInPlace(counts.data(), counts.size());
  const double most = double(*std::max_element(counts.begin(), counts.end()));
  // The extra 1 allows for whole starts: 2 starts over 4 processes have a mean of 0.5, yet some
  // process must hold at least one.
  return most <= kLevelCutTolerance * double(total) / double(intervals.size()) + 1.0;
}

}  // namespace

// `starts` must be sorted and `total` must be their number over all processes. With starts 0, 8,
// 16, 24 and two processes the target is 2, and the cut is 9, the smallest code with two starts
// below it.
std::vector<MortonInterval> intervalsFromStarts(Communicator& processes, const std::vector<std::uint64_t>& starts,
                                                std::uint64_t total) {
  const std::size_t cuts = std::size_t(processes.size() - 1);
  // Cut p is the smallest code c whose count of node starts below c reaches
  // (p + 1) * total / size(); the count only grows with c, so every cut is
  // bisected at once, one summed count vector per step.
  std::vector<std::uint64_t> low(cuts, 0), high(cuts, kMortonEnd), target(cuts);
  // A total of 10 over 4 processes gives targets 2, 5, 7. With fewer starts than processes a
  // target can be 0; its cut is then 0 and the first interval is empty.
  for (std::size_t p = 0; p < cuts; ++p)
    target[p] = std::uint64_t((unsigned __int128)total * (p + 1) / std::uint64_t(processes.size()));
  std::vector<std::uint64_t> counts(cuts);
  // The widest range, 2^63, halves to 1 in 63 steps and closes in the 64th. A cut that has closed
  // earlier stays put, since the count at `high` always meets the target.
  for (int step = 0; step < 64; ++step) {
    for (std::size_t p = 0; p < cuts; ++p) {
      const std::uint64_t mid = low[p] + (high[p] - low[p]) / 2;
      counts[p] = std::uint64_t(std::lower_bound(starts.begin(), starts.end(), mid) - starts.begin());
    }
    if (cuts > 0) processes.sumInPlace(counts.data(), cuts);
    for (std::size_t p = 0; p < cuts; ++p) {
      const std::uint64_t mid = low[p] + (high[p] - low[p]) / 2;
      if (counts[p] >= target[p])
        high[p] = mid;
      else
        low[p] = mid + 1;
    }
  }
  return intervalsFromCuts(high);
}

std::vector<MortonInterval> partitionOctreeFile(Communicator& processes, const std::string& filename) {
  using namespace octree_io_internal;
  const int size = processes.size();
  if (size == 1) return {MortonInterval()};
  if (!isSegmentedOctreeFile(filename)) return volumeIntervals(filename, size);
  std::vector<std::uint64_t> starts = withFileContext("cannot load octree file '" + filename + "': ", [&] {
    return readSegmentedKeys(filename, std::size_t(processes.rank()), std::size_t(size));
  });
  // Keys are not in the order of their starts, and the binary searches need sorted starts.
  for (std::uint64_t& key : starts) key = mortonStart(key);
  std::sort(starts.begin(), starts.end());
  const std::uint64_t total = processes.sum(std::uint64_t(starts.size()));
  return intervalsFromStarts(processes, starts, total);
}

std::vector<LevelCuts> partitionOctreeLevels(Communicator& processes, const std::string& filename, int first_level,
                                             std::uint64_t* node_count) {
  using namespace octree_io_internal;
  const int size = processes.size();
  // Stays 0 on the two early returns below, where no nodes are counted.
  if (node_count) *node_count = 0;
  if (size == 1) return {LevelCuts{0, kMaxLevel, {MortonInterval()}}};
  if (!isSegmentedOctreeFile(filename)) return {LevelCuts{0, kMaxLevel, volumeIntervals(filename, size)}};
  struct NodeStart {
    std::uint64_t start;
    std::uint8_t depth;
    std::uint8_t leaf;
  };
  std::vector<NodeStart> nodes;
  std::uint64_t deepest = 0;
  {
    // This scope frees the keys and leaf flags before the sort.
    std::vector<std::uint8_t> leaf;
    const std::vector<std::uint64_t> keys = withFileContext("cannot load octree file '" + filename + "': ", [&] {
      return readSegmentedKeys(filename, std::size_t(processes.rank()), std::size_t(size), &leaf);
    });
    nodes.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const int depth = keyLevel(keys[i]);
      nodes[i] = NodeStart{mortonStart(keys[i]), std::uint8_t(depth), leaf[i]};
      deepest = std::max(deepest, std::uint64_t(depth));
    }
  }
  // One sort serves all levels: picking a level's nodes in this order leaves `starts` sorted.
  std::sort(nodes.begin(), nodes.end(), [](const NodeStart& a, const NodeStart& b) { return a.start < b.start; });
  const std::uint64_t total_nodes = processes.sum(std::uint64_t(nodes.size()));
  if (node_count) *node_count = total_nodes;
  // The maximum over all processes, as one share may lack the deepest nodes; each must run the
  // same number of rounds of the collective loop below.
  const int max_level = int(processes.max(deepest));
  std::vector<LevelCuts> levels;
  std::vector<std::uint64_t> starts;
  // The min() ensures at least one round: first_level 9 in a tree of depth 7 yields cuts for level
  // 7.
  for (int level = std::min(first_level, max_level); level <= max_level; ++level) {
    // The level's vertices, in the order of their starts.
    starts.clear();
    for (const NodeStart& n : nodes)
      if (n.depth == level || (n.leaf && n.depth < level)) starts.push_back(n.start);
    const std::uint64_t total = processes.sum(std::uint64_t(starts.size()));
    // If the cuts made for level 5 are still even at 6 and 7 but not at 8, the result is one group
    // for 5 to 7 and a new one starting at 8.
    if (!levels.empty() && evenEnough(processes, starts, total, levels.back().intervals)) {
      levels.back().last_level = level;
      continue;
    }
    levels.push_back(LevelCuts{level, level, intervalsFromStarts(processes, starts, total)});
  }
  return levels;
}

}  // namespace distributed

}  // namespace vorlax
