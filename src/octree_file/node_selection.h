// Which nodes of an octree a reader takes: ranges of keys over all levels,
// single nodes named by key (the ghost layer around those ranges), the
// Morton interval a process answers for, and the selection of a share's
// nodes in place.
//
// Keys of different levels never share a value (octree_base.h), so one list
// of ranges can name ranges of several levels at once; the ranges of one
// Morton interval of the finest level over all levels are
// `levelRangesOfInterval`.
#pragma once

#include <cstdint>
#include <vector>

#include "octree/octree.h"

namespace vorlax {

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

// An interval [begin, end) of Morton codes of the finest level (codes
// without the marker bit, end at most 2^63): the part of space one process
// of a run answers for. A node is the interval's own when its cell starts in
// it; coarse cells that start before it but reach into it belong to an
// earlier interval. Intervals that cover [0, 2^63) between them own every
// node exactly once.
struct MortonInterval {
  std::uint64_t begin = 0;
  std::uint64_t end = std::uint64_t(1) << 63;
};

// First Morton code of the finest level inside the cell of `key`.
std::uint64_t mortonStart(std::uint64_t key);

// True when the interval owns the node of `key`.
inline bool ownsKey(const MortonInterval& interval, std::uint64_t key) {
  const std::uint64_t start = mortonStart(key);
  return start >= interval.begin && start < interval.end;
}

// One bit per node index of `octree` (bit i & 31 of word i >> 5): the nodes
// the interval owns.
std::vector<std::uint32_t> ownedNodeBits(const Octree& octree, const MortonInterval& interval);

// Keys of the cells outside the interval that the dual grid reads around
// the interval's own nodes of `octree`: for each own node of depth b, the
// cells of depth b that touch it (faces, edges and corners) and do not
// overlap the interval, with their parents. Sorted, unique; some of them
// need not be nodes of the tree.
std::vector<std::uint64_t> ghostKeysOfInterval(const Octree& octree, const MortonInterval& interval);

// Adds the nodes of `ghosts` that `share` lacks to `share`, in key order,
// with their records (histogram indices renumbered). Both hold node data as
// loadOctreeShare returns it (records in node_data.histograms).
void addGhostNodes(Octree& share, const Octree& ghosts);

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

// Calls f(column) for each per-node column of `data` (keys, scales,
// histogram indices, leaf flags, Manhattan distances; not the records).
template <typename F>
void forEachNodeColumn(Octree::NodeData& data, F&& f) {
  f(data.keys);
  f(data.scale);
  f(data.histogram_idx);
  f(data.is_leaf);
  f(data.manhattan_distance);
}

// Calls f(to_column, from_column) for each per-node column of both.
template <typename F>
void forEachNodeColumn(Octree::NodeData& to, const Octree::NodeData& from, F&& f) {
  f(to.keys, from.keys);
  f(to.scale, from.scale);
  f(to.histogram_idx, from.histogram_idx);
  f(to.is_leaf, from.is_leaf);
  f(to.manhattan_distance, from.manhattan_distance);
}

// Keeps, in place and in order, the nodes of `data` that `selector` takes,
// with their records, and frees most of the room of the others. Nodes
// [begins[k], begins[k + 1]) name their records by histogram index
// record_bases[k] + position in data.histograms; the kept nodes' indices are
// renumbered to the kept records. No second copy of the data is made.
void keepSelectedNodes(Octree::NodeData& data, const std::vector<std::size_t>& begins,
                       const std::vector<std::int64_t>& record_bases, const ShareSelector& selector);

}  // namespace octree_io_internal

}  // namespace vorlax
