#include "octree_share.h"

#include <algorithm>
#include <iostream>

#include "errors.h"
#include "logging.h"
#include "octree_base.h"
#include "octree_io.h"
#include "octree_segments.h"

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

void appendSelectedNodes(const Octree::NodeData& source, std::size_t first, std::size_t count,
                         std::int64_t record_base, const ShareSelector& selector, Octree::NodeData& share) {
  for (std::size_t i = first; i < first + count; ++i) {
    if (!selector.takes(source.keys[i])) continue;
    share.keys.push_back(source.keys[i]);
    share.scale.push_back(source.scale[i]);
    share.is_leaf.push_back(source.is_leaf[i]);
    share.manhattan_distance.push_back(source.manhattan_distance[i]);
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
