/*
 * Loads from an octree file the nodes that one Morton interval of the finest level needs, and
 * marks which nodes an interval owns. loadIntervalShare works in two passes: the interval becomes
 * one key range per level, a ShareSelector filters the file's nodes by them, neighbours of the
 * owned nodes that lie outside become ghost keys, and a second load fetches those for
 * addGhostNodes to merge in. The per-node arrays run in parallel and histogram_idx points into the
 * histograms of the same object, so code that copies nodes has to renumber it.
 */
#include "octree_share.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "errors.h"
#include "logging.h"
#include "octree_base.h"
#include "octree_io.h"
#include "octree_segments.h"

// Shifting a finest code right by three bits per level gives the coarser cell that holds it. For
// [8, 17) the finest level gets codes 8 to 16, the next coarser one 1 to 2, and the one above that
// just 0. An interval that is empty after clamping gives no ranges, not even the root's.
std::vector<KeyRange> levelRangesOfInterval(std::uint64_t begin, std::uint64_t end) {
  std::vector<KeyRange> ranges;
  const std::uint64_t limit = std::uint64_t(1) << (3 * kMaxLevel);
  end = std::min(end, limit);
  if (begin >= end) return ranges;
  for (int level = 0; level <= kMaxLevel; ++level) {
    const int shift = 3 * (kMaxLevel - level);
    const std::uint64_t first = begin >> shift;
    // Shifting `end` itself would take a cell too many on a cell border: with end = 16 and shift
    // 3, 15 >> 3 is 1 but 16 >> 3 is 2.
    const std::uint64_t last = (end - 1) >> shift;  // the cell holding the interval's last code
    ranges.push_back({levelBeginKey(level) + first, levelBeginKey(level) + last + 1});
  }
  return ranges;
}

namespace octree_io_internal {

ShareSelector::ShareSelector(const OctreeShareRequest& request) : ghosts_(request.ghost_keys) {
  std::vector<KeyRange> ranges;
  for (const KeyRange& r : request.ranges)
    if (r.begin < r.end) ranges.push_back(r);
  std::sort(ranges.begin(), ranges.end(), [](const KeyRange& a, const KeyRange& b) { return a.begin < b.begin; });
  // Ranges that overlap or just touch become one: [2, 5) and [5, 9) give [2, 9). Afterwards the
  // ends ascend like the begins, which the binary search in touches() relies on.
  for (const KeyRange& r : ranges) {
    if (!ranges_.empty() && r.begin <= ranges_.back().end)
      ranges_.back().end = std::max(ranges_.back().end, r.end);
    else
      ranges_.push_back(r);
  }
  std::sort(ghosts_.begin(), ghosts_.end());
  ghosts_.erase(std::unique(ghosts_.begin(), ghosts_.end()), ghosts_.end());
}

bool ShareSelector::takes(std::uint64_t key) const { return touches(key, key); }

bool ShareSelector::touches(std::uint64_t low, std::uint64_t high) const {
  // The first range that ends above `low`.
  const auto r = std::upper_bound(ranges_.begin(), ranges_.end(), low,
                                  [](std::uint64_t k, const KeyRange& range) { return k < range.end; });
  // With ranges [4, 8) and [12, 20), low = 8 finds the second; high = 11 misses it, high = 12 hits
  // it.
  if (r != ranges_.end() && r->begin <= high) return true;
  const auto g = std::lower_bound(ghosts_.begin(), ghosts_.end(), low);
  return g != ghosts_.end() && *g <= high;
}

void appendSelectedNodes(const Octree::NodeData& source, std::size_t first, std::size_t count,
                         std::int64_t record_base, const ShareSelector& selector, Octree::NodeData& share) {
  for (std::size_t i = first; i < first + count; ++i) {
    if (!selector.takes(source.keys[i])) continue;
    share.keys.push_back(source.keys[i]);
    share.scale.push_back(source.scale[i]);
    share.is_leaf.push_back(source.is_leaf[i]);
    share.manhattan_distance.push_back(source.manhattan_distance[i]);
    // A negative index marks a node without a record. Otherwise the new index is the share's
    // record count before the push: with record_base 100, h = 103 reads source.histograms[3] and
    // becomes 7 if the share holds seven records.
    const std::int32_t h = source.histogram_idx[i];
    if (h < 0) {
      share.histogram_idx.push_back(-1);
    } else {
      share.histogram_idx.push_back(static_cast<std::int32_t>(share.histograms.size()));
      share.histograms.push_back(source.histograms[static_cast<std::size_t>(h - record_base)]);
    }
  }
}

}  // namespace octree_io_internal

std::unique_ptr<Octree> loadOctreeShare(const std::string& filename, const OctreeShareRequest& request) {
  using namespace octree_io_internal;
  const ShareSelector selector(request);
  bool segmented = false;
  try {
    segmented = isSegmentedOctreeFile(filename);
  } catch (const IoError& e) {
    throw IoError("cannot load octree file '" + filename + "': " + e.what());
  }
  if (segmented) {
    std::cerr << " loading a share of octree file " << filename << " .." << std::flush;
    const std::string prefix = "cannot load octree file '" + filename + "': ";
    std::unique_ptr<Octree> share = withFileContext(prefix, [&] { return loadSegmentedOctree(filename, &selector); });
    std::cerr << " done\n";
    return share;
  }
  // Files without a segment index are one stream: read it all, keep the share.
  LOG(INFO) << "octree file " << filename << " has no segment index (format version 1 or 2): reading it whole to "
            << "keep a share of it";
  std::unique_ptr<Octree> whole = loadOctree(filename);
  auto share = std::make_unique<Octree>();
  appendSelectedNodes(whole->node_data, 0, whole->node_data.keys.size(), 0, selector, share->node_data);
  std::copy(whole->coord_offset, whole->coord_offset + 3, share->coord_offset);
  share->bbox_min = whole->bbox_min;
  share->bbox_max = whole->bbox_max;
  std::copy(whole->voxel_size, whole->voxel_size + kMaxLevel + 1, share->voxel_size);
  std::copy(whole->inv_voxel_size, whole->inv_voxel_size + kMaxLevel + 1, share->inv_voxel_size);
  return share;
}

std::uint64_t mortonStart(std::uint64_t key) {
  const int depth = keyLevel(key);
  // The difference is the cell's code within its level; three zero bits per missing level make it
  // the first finest code inside the cell, so code 5 one level above the finest starts at 40.
  return (key - levelBeginKey(depth)) << (3 * (kMaxLevel - depth));
}

// Bit b of word w stands for node 32 * w + b, so node 70 is bit 6 of word 2. The loop runs over
// words so that no two threads write the same one; spare bits of the last word stay 0.
std::vector<std::uint32_t> ownedNodeBits(const Octree& octree, const MortonInterval& interval) {
  const auto& keys = octree.node_data.keys;
  const std::int64_t words = std::int64_t((keys.size() + 31) / 32);
  std::vector<std::uint32_t> bits(std::size_t(words), 0u);
#pragma omp parallel for schedule(static)
  for (std::int64_t w = 0; w < words; ++w) {
    std::uint32_t word = 0;
    for (std::size_t i = std::size_t(w) * 32, b = 0; b < 32 && i < keys.size(); ++b, ++i)
      if (ownsKey(interval, keys[i])) word |= 1u << b;
    bits[std::size_t(w)] = word;
  }
  return bits;
}

namespace {

// True when the cell of `key` overlaps the interval.
bool overlaps(std::uint64_t key, const MortonInterval& interval) {
  const std::uint64_t start = mortonStart(key);
  const std::uint64_t length = std::uint64_t(1) << (3 * (kMaxLevel - keyLevel(key)));
  return start < interval.end && start + length > interval.begin;
}

}  // namespace

// Names the same-level neighbours, up to 26, of each owned node where they lie outside the
// interval. The keys are computed and not looked up, so some may have no node in the tree; those
// select nothing when loaded.
std::vector<std::uint64_t> ghostKeysOfInterval(const Octree& octree, const MortonInterval& interval) {
  const auto& keys = octree.node_data.keys;
  const std::int64_t n = std::int64_t(keys.size());
  std::vector<std::uint64_t> ghosts;
#pragma omp parallel
  {
    std::vector<std::uint64_t> mine;
#pragma omp for schedule(dynamic, 4096)
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint64_t key = keys[std::size_t(i)];
      if (!ownsKey(interval, key)) continue;
      const Octree::Coord c = Octree::computeCoord(key);
      const int b = c.level;
      if (b == 0) continue;
      const std::int64_t side = std::int64_t(1) << b;
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dz = -1; dz <= 1; ++dz) {
            const std::int64_t x = c.x + dx, y = c.y + dy, z = c.z + dz;
            if ((dx | dy | dz) == 0 || x < 0 || y < 0 || z < 0 || x >= side || y >= side || z >= side) continue;
            Octree::Coord nc;
            nc.level = b;
            nc.x = std::int32_t(x);
            nc.y = std::int32_t(y);
            nc.z = std::int32_t(z);
            const std::uint64_t cell = Octree::computeKey(nc);
            if (overlaps(cell, interval)) continue;  // in the share already, with its parent
            mine.push_back(cell);
            // A parent that overlaps the interval is already covered by the ranges of
            // levelRangesOfInterval.
            if (!overlaps(parentKey(cell), interval)) mine.push_back(parentKey(cell));
          }
    }
    // Nearby nodes name the same cells many times over; dropping repeats here keeps the merged
    // list and the time in the critical section small.
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
#pragma omp critical(ghost_keys)
    ghosts.insert(ghosts.end(), mine.begin(), mine.end());
  }
  // Two threads can name the same cell, and they append in no fixed order; this sort makes the
  // result independent of both.
  std::sort(ghosts.begin(), ghosts.end());
  ghosts.erase(std::unique(ghosts.begin(), ghosts.end()), ghosts.end());
  return ghosts;
}

void addGhostNodes(Octree& share, const Octree& ghosts) {
  const Octree::NodeData& a = share.node_data;
  const Octree::NodeData& g = ghosts.node_data;
  Octree::NodeData merged;
  const std::size_t total = a.keys.size() + g.keys.size();
  merged.keys.reserve(total);
  merged.scale.reserve(total);
  merged.histogram_idx.reserve(total);
  merged.is_leaf.reserve(total);
  merged.manhattan_distance.reserve(total);
  merged.histograms.reserve(a.histograms.size() + g.histograms.size());
  auto take = [&merged](const Octree::NodeData& from, std::size_t i) {
    merged.keys.push_back(from.keys[i]);
    merged.scale.push_back(from.scale[i]);
    merged.is_leaf.push_back(from.is_leaf[i]);
    merged.manhattan_distance.push_back(from.manhattan_distance[i]);
    const std::int32_t h = from.histogram_idx[i];
    if (h < 0) {
      merged.histogram_idx.push_back(-1);
      return;
    }
    merged.histogram_idx.push_back(std::int32_t(merged.histograms.size()));
    merged.histograms.push_back(from.histograms[std::size_t(h)]);
  };
  // Keys descend in both.
  std::size_t i = 0, j = 0;
  while (i < a.keys.size() || j < g.keys.size()) {
    // A merge from the largest key down; the exhausted side is tested before its key is read. Keys
    // 9, 5, 2 and ghosts 7, 5 give 9, 7, 5, 2, where 5 comes from the share and the ghost copy is
    // dropped.
    if (j == g.keys.size() || (i < a.keys.size() && a.keys[i] > g.keys[j])) {
      take(a, i++);
    } else if (i == a.keys.size() || g.keys[j] > a.keys[i]) {
      take(g, j++);
    } else {
      take(a, i++);
      ++j;
    }
  }
  // `a` refers to share.node_data, so it may be replaced only once the merge is done.
  share.node_data = std::move(merged);
}

std::unique_ptr<Octree> loadIntervalShare(const std::string& filename, const MortonInterval& interval) {
  OctreeShareRequest own;
  own.ranges = levelRangesOfInterval(interval.begin, interval.end);
  std::unique_ptr<Octree> share = loadOctreeShare(filename, own);
  OctreeShareRequest around;
  around.ghost_keys = ghostKeysOfInterval(*share, interval);
  // The ghosts can be named only after the first load has shown which nodes are owned. Without
  // any, as for an interval covering the whole tree, the second read is saved.
  if (!around.ghost_keys.empty()) addGhostNodes(*share, *loadOctreeShare(filename, around));
  return share;
}
