// The segmented octree files: every per-node array cut into segments of a
// fixed number of nodes, each segment compressed on its own as one LZ4 frame
// with its content size and checksum, and an index at the end that says
// where each frame lies, so that a reader can take the segments it needs
// and skip the others. Every number is little-endian.
//
// Version 5 (kOctreeFormatFramed) keeps the archive of versions 1 and 2:
// its frames, concatenated, decode to exactly that archive, and what only
// this program reads lies in LZ4 skippable frames, which every conforming
// decoder skips (`lz4 -dc scene.oct` gives the archive):
//
//   header   skippable frame: "vorlaxOT" (8 bytes), the archive's version
//            (uint32: 5, or 2 for histograms along the samples' normals),
//            segment size S in nodes (uint32)
//   archive  the endianness byte 1, the version and the node count N (one
//            frame); the keys, a frame per segment; coord_offset and N (one
//            frame); the scales per segment; N; the histogram indices per
//            segment; the record count H; the records per segment (those of
//            its nodes, in node order; no frame for a segment without
//            records); N; the leaf flags per segment; N; the Manhattan
//            distances per segment; the geometry and bin tables (one frame)
//   index    skippable frame around one LZ4 frame: N, H, S, segment count,
//            the geometry and bin tables, per segment its first key (the
//            largest), first record, node and record counts and the offset
//            and length of each column's frame, then the offset and length
//            of the archive's seven small frames
//   footer   skippable frame: offset and length of the index's skippable
//            frame (uint64 each), "vorlaxOT"
//
// Versions 3 and 4 (still read, and written when asked) have the same
// index without the small frames, and no archive:
//
//   header   "vorlaxOT", format version (uint32, 3 or 4), S (uint32)
//   segments for segment i = 0, 1, ...: its keys, scales, histogram
//            indices, leaf flags, Manhattan distances and records, each one
//            frame
//   index    one LZ4 frame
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

#include "octree/octree.h"
#include "octree_file/node_selection.h"

namespace vorlax {

constexpr std::uint32_t kOctreeSegmentNodes = 1u << 16;

namespace octree_io_internal {

// True when the file starts as a segmented octree file (version 3, 4 or 5)
// does (it may still be damaged). Throws IoError when it cannot be read.
bool isSegmentedOctreeFile(const std::string& filename);

// Writes `octree` segmented, `segment_nodes` nodes per segment (a multiple
// of 64), whole or not at all: in archive order for kOctreeFormatFramed,
// else in the layout of versions 3 and 4. Errors as saveOctree.
void saveSegmentedOctree(const std::string& filename, const Octree& octree, std::uint32_t version,
                         std::uint32_t segment_nodes);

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

}  // namespace vorlax
