/*
 * Loads the part of an octree file that a request or a Morton interval selects. A segmented file
 * is read through a selector, while an older one is decoded whole, filtered and repacked into a
 * new octree. The interval loader builds on this with up to two reads, since the ghost keys are
 * worked out from the nodes the first read returned.
 */
#include "octree_file/shares.h"

#include <algorithm>
#include <utility>

#include "util/errors.h"
#include "util/logging.h"
#include "octree_file/octree_file.h"
#include "octree_file/segments.h"
#include "util/progress.h"

namespace vorlax {

std::unique_ptr<Octree> loadOctreeShare(const std::string& filename, const OctreeShareRequest& request) {
  using namespace octree_io_internal;
  const ShareSelector selector(request);
  bool segmented = false;
  // The probe's error does not carry the file name, so it is rethrown with it.
  try {
    segmented = isSegmentedOctreeFile(filename);
  } catch (const IoError& e) {
    throw IoError("cannot load octree file '" + filename + "': " + e.what());
  }
  if (segmented) {
    progress::out() << " loading a share of octree file " << filename << " .." << std::flush;
    const std::string prefix = "cannot load octree file '" + filename + "': ";
    std::unique_ptr<Octree> share = withFileContext(prefix, [&] { return loadSegmentedOctree(filename, &selector); });
    progress::out() << " done\n";
    return share;
  }
  // Files without a segment index are one stream: read it all, keep the share.
  LOG(INFO) << "octree file " << filename << " has no segment index (format version 1 or 2): reading it whole to "
            << "keep a share of it";
  std::unique_ptr<Octree> whole = loadOctree(filename);
  auto share = std::make_unique<Octree>();
  // Filters the node data in place, so it has to run before the move below.
  keepSelectedNodes(whole->node_data, {0, whole->node_data.keys.size()}, {0}, selector);
  share->node_data = std::move(whole->node_data);
  // Geometry and voxel sizes stay those of the whole tree, however few nodes were kept.
  std::copy(whole->coord_offset, whole->coord_offset + 3, share->coord_offset);
  share->bbox_min = whole->bbox_min;
  share->bbox_max = whole->bbox_max;
  std::copy(whole->voxel_size, whole->voxel_size + kMaxLevel + 1, share->voxel_size);
  std::copy(whole->inv_voxel_size, whole->inv_voxel_size + kMaxLevel + 1, share->inv_voxel_size);
  return share;
}

std::unique_ptr<Octree> loadIntervalShare(const std::string& filename, const MortonInterval& interval,
                                          int max_depth) {
  OctreeShareRequest own;
  // With max_depth 3 and ten entries, 4 < 10 cuts the list to depths 0 to 3; a negative max_depth
  // keeps every entry.
  own.ranges = levelRangesOfInterval(interval.begin, interval.end);
  // Entry d holds the ranges of depth d.
  if (max_depth >= 0 && std::size_t(max_depth) + 1 < own.ranges.size()) own.ranges.resize(std::size_t(max_depth) + 1);
  std::unique_ptr<Octree> share = loadOctreeShare(filename, own);
  OctreeShareRequest around;
  around.ghost_keys = ghostKeysOfInterval(*share, interval);
  // The second request names single keys and no ranges; without ghost keys the file is not read
  // again.
  if (!around.ghost_keys.empty()) addGhostNodes(*share, *loadOctreeShare(filename, around));
  return share;
}

}  // namespace vorlax
