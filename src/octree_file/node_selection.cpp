#include "octree_file/node_selection.h"

#include <algorithm>
#include <utility>

#include "octree/octree_base.h"

namespace vorlax {

std::vector<KeyRange> levelRangesOfInterval(std::uint64_t begin, std::uint64_t end) {
  std::vector<KeyRange> ranges;
  const std::uint64_t limit = std::uint64_t(1) << (3 * kMaxLevel);
  end = std::min(end, limit);
  if (begin >= end) return ranges;
  for (int level = 0; level <= kMaxLevel; ++level) {
    const int shift = 3 * (kMaxLevel - level);
    const std::uint64_t first = begin >> shift;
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
  if (r != ranges_.end() && r->begin <= high) return true;
  const auto g = std::lower_bound(ghosts_.begin(), ghosts_.end(), low);
  return g != ghosts_.end() && *g <= high;
}

namespace {

// Frees the room of a vector that is mostly unused (a copy of what is left
// is made, so a nearly full vector is left as it is).
template <typename V>
void shrinkIfMostlyUnused(V& v) {
  if (v.size() < v.capacity() / 2) v.shrink_to_fit();
}

}  // namespace

void keepSelectedNodes(Octree::NodeData& data, const std::vector<std::size_t>& begins,
                       const std::vector<std::int64_t>& record_bases, const ShareSelector& selector) {
  std::size_t node_out = 0, record_out = 0;
  for (std::size_t k = 0; k + 1 < begins.size(); ++k) {
    for (std::size_t i = begins[k]; i < begins[k + 1]; ++i) {
      if (!selector.takes(data.keys[i])) continue;
      const std::int32_t h = data.histogram_idx[i];
      forEachNodeColumn(data, [&](auto& column) { column[node_out] = column[i]; });
      if (h < 0) {
        data.histogram_idx[node_out] = -1;
      } else {
        data.histograms[record_out] = data.histograms[static_cast<std::size_t>(h - record_bases[k])];
        data.histogram_idx[node_out] = static_cast<std::int32_t>(record_out++);
      }
      ++node_out;
    }
  }
  forEachNodeColumn(data, [&](auto& column) {
    column.resize(node_out);
    shrinkIfMostlyUnused(column);
  });
  data.histograms.resize(record_out);
  shrinkIfMostlyUnused(data.histograms);
}

}  // namespace octree_io_internal

std::uint64_t mortonStart(std::uint64_t key) {
  const int depth = keyLevel(key);
  return (key - levelBeginKey(depth)) << (3 * (kMaxLevel - depth));
}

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

// True when the cells of depth c.level around the cell `key` at `c` all lie
// inside the interval: the cell is away from the sides of some ancestor whose
// whole range the interval holds. Most own nodes are, and need no look at
// their neighbours.
bool neighboursInside(std::uint64_t key, const Octree::Coord& c, const MortonInterval& interval) {
  // Along an axis, a cell touches the sides of its ancestor k levels up
  // while its k lowest coordinate bits are all equal.
  auto equalLowBits = [](std::uint32_t v) { return v & 1u ? __builtin_ctz(~v) : (v ? __builtin_ctz(v) : 32); };
  const int k = 1 + std::max({equalLowBits(std::uint32_t(c.x)), equalLowBits(std::uint32_t(c.y)),
                              equalLowBits(std::uint32_t(c.z))});
  if (k > c.level) return false;
  const std::uint64_t ancestor = key >> (3 * k);
  const std::uint64_t start = mortonStart(ancestor);
  const std::uint64_t length = std::uint64_t(1) << (3 * (kMaxLevel - keyLevel(ancestor)));
  return start >= interval.begin && start + length <= interval.end;
}

}  // namespace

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
      if (b == 0 || neighboursInside(key, c, interval)) continue;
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
            if (!overlaps(parentKey(cell), interval)) mine.push_back(parentKey(cell));
          }
    }
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
#pragma omp critical(ghost_keys)
    ghosts.insert(ghosts.end(), mine.begin(), mine.end());
  }
  std::sort(ghosts.begin(), ghosts.end());
  ghosts.erase(std::unique(ghosts.begin(), ghosts.end()), ghosts.end());
  return ghosts;
}

void addGhostNodes(Octree& share, const Octree& ghosts) {
  Octree::NodeData& a = share.node_data;
  const Octree::NodeData& g = ghosts.node_data;
  // The ghosts the share lacks, and their records.
  std::vector<std::size_t> added;
  std::size_t added_records = 0;
  for (std::size_t j = 0, i = 0; j < g.keys.size(); ++j) {
    while (i < a.keys.size() && a.keys[i] > g.keys[j]) ++i;
    if (i < a.keys.size() && a.keys[i] == g.keys[j]) continue;
    added.push_back(j);
    added_records += g.histogram_idx[j] >= 0;
  }
  if (added.empty()) return;
  // Merged in place from the back (keys descend in both), records kept in
  // node order: the share's arrays grow once, and no second copy is made.
  std::size_t node_in = a.keys.size(), record_in = a.histograms.size();
  const std::size_t nodes = node_in + added.size(), records = record_in + added_records;
  octree_io_internal::forEachNodeColumn(a, [&](auto& column) { column.resize(nodes); });
  a.histograms.resize(records);
  std::size_t ghost_in = added.size(), record_out = records;
  for (std::size_t out = nodes; out-- > 0;) {
    // The smallest key left goes last.
    const bool from_ghost = ghost_in > 0 && (node_in == 0 || g.keys[added[ghost_in - 1]] < a.keys[node_in - 1]);
    const Octree::NodeData& from = from_ghost ? g : a;
    const std::size_t i = from_ghost ? added[--ghost_in] : --node_in;
    const std::int32_t h = from.histogram_idx[i];
    octree_io_internal::forEachNodeColumn(a, from, [&](auto& to_column, const auto& from_column) { to_column[out] = from_column[i]; });
    if (h >= 0) a.histograms[--record_out] = from.histograms[std::size_t(h)];
    a.histogram_idx[out] = h >= 0 ? std::int32_t(record_out) : -1;
  }
}

}  // namespace vorlax
