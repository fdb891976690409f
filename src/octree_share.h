// The part of an octree that one process of a run reads: for every level,
// the nodes whose keys fall in some key ranges, plus single nodes named by
// key (the ghost layer around those ranges).
//
// Keys of different levels never share a value (octree_base.h), so one list
// of ranges can name ranges of several levels at once; the ranges of one
// Morton interval of the finest level over all levels are
// `levelRangesOfInterval`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "octree.h"

// Keys k with begin <= k < end.
struct KeyRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct OctreeShareRequest {
  std::vector<KeyRange> ranges;
  std::vector<std::uint64_t> ghost_keys;  // in any order; keys absent from the tree are ignored
};

// For every level 0..21, the keys of the cells that overlap the Morton
// interval [begin, end) of the finest level (codes without the marker bit,
// at most 2^63). Coarse cells at the interval's ends overlap the
// neighbouring intervals too: intervals that cover [0, 2^63) between them
// give shares whose union is the whole tree.
std::vector<KeyRange> levelRangesOfInterval(std::uint64_t begin, std::uint64_t end);

// Reads the share of `request` from an octree file: an octree whose node
// data holds only the requested nodes, in the file's order (keys strictly
// descending), each node's histogram record with it (histogram_idx numbers
// the share's own records), and the whole tree's geometry and bin tables.
// From a file with a segment index (format version 3) only the segments
// that hold requested nodes are read; an older file is read whole and
// filtered, which an INFO log record says. Errors as loadOctree
// (octree_io.h).
std::unique_ptr<Octree> loadOctreeShare(const std::string& filename, const OctreeShareRequest& request);

namespace octree_io_internal {

// Which nodes a request takes: ranges sorted and merged, ghost keys sorted.
class ShareSelector {
 public:
  explicit ShareSelector(const OctreeShareRequest& request);
  bool takes(std::uint64_t key) const;
  // True when some requested key k satisfies low <= k <= high.
  bool touches(std::uint64_t low, std::uint64_t high) const;

 private:
  std::vector<KeyRange> ranges_;
  std::vector<std::uint64_t> ghosts_;
};

// Appends to `share` the nodes of `source` that `selector` takes:
// `count` nodes from `first` on, whose records are source.histograms[idx -
// record_base].
void appendSelectedNodes(const Octree::NodeData& source, std::size_t first, std::size_t count,
                         std::int64_t record_base, const ShareSelector& selector, Octree::NodeData& share);

}  // namespace octree_io_internal
