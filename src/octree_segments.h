// The segmented octree file (format version 3): every per-node array cut
// into segments of a fixed number of nodes, each segment compressed on its
// own, and an index at the end that says where each segment lies, so that a
// reader can take the segments it needs and skip the others.
//
// Layout (every number little-endian):
//
//   header   "vorlaxOT" (8 bytes), format version (uint32, 3), segment
//            size S in nodes (uint32)
//   segments for segment i = 0, 1, ...: its nodes' keys (uint64), scales
//            (float), histogram indices (int32), leaf flags (uint8), Manhattan
//            distances (float) and histogram records (64 bytes each, those
//            of its nodes in node order); each column one LZ4 frame with
//            its content size and checksum (none for a segment without
//            records)
//   index    one LZ4 frame with its content size and checksum: node count
//            N, record count H, S, segment count, the geometry and bin
//            tables, then per segment its first key (the largest), first
//            record, node and record counts and the offset and length of
//            each column's frame
//   footer   offset and length of the index (uint64 each), "vorlaxOT"
//
// Nodes are in the order of the tree (keys strictly descending), segment i
// holds nodes [i S, (i + 1) S); records follow their nodes, so a node's
// histogram index is its record's position in the file. The bytes depend on
// the octree alone, not on the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "octree.h"
#include "octree_share.h"

constexpr std::uint32_t kOctreeSegmentNodes = 1u << 16;

namespace octree_io_internal {

// True when the file starts as a segmented octree file does (it may still
// be damaged). Throws IoError when it cannot be read.
bool isSegmentedOctreeFile(const std::string& filename);

// Writes `octree` segmented, `segment_nodes` nodes per segment (a multiple
// of 64), whole or not at all. Errors as saveOctree.
void saveSegmentedOctree(const std::string& filename, const Octree& octree, std::uint32_t segment_nodes);

// Reads the nodes of a segmented file that `selector` takes, or all of
// them without one. Errors as loadOctree; messages do not name the file
// (the caller adds it).
std::unique_ptr<Octree> loadSegmentedOctree(const std::string& filename, const ShareSelector* selector);

// The node keys of a part of a segmented file, for planning which process
// reads which nodes: of `parts` equal runs of its segments, part `part`
// (keys descending). Reads the index and that part's key columns only, and
// with `leaf` its leaf flags too (one per key, 0 or 1). Errors as
// loadSegmentedOctree.
std::vector<std::uint64_t> readSegmentedKeys(const std::string& filename, std::size_t part, std::size_t parts,
                                             std::vector<std::uint8_t>* leaf = nullptr);

}  // namespace octree_io_internal
