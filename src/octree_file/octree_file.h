// The octree file: one LZ4 frame around a portable binary cereal archive
// holding the endianness flag, the class version of Octree and then the node
// data, the geometry and the Voxel bin tables (Octree::save / Octree::load).
// The hashmap is not stored: a loaded octree addresses its nodes through
// node_data.keys only.
//
// Octree::save and Octree::load are instantiated for
// cereal::PortableBinaryOutputArchive and cereal::PortableBinaryInputArchive
// (optionally wrapped in octree_io_internal::ContextArchive).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "octree/octree.h"
#include "octree_file/format.h"

namespace vorlax {

// Writes `octree` to `filename` in format `version` (kOctreeFormatChecksummed,
// kOctreeFormatSegmented / kOctreeFormatBisector or kOctreeFormatFramed; the
// segmented files with `segment_nodes` nodes per segment, a multiple of 64). The file appears whole or not at all
// (AtomicFile, temporary_file.h). Throws std::runtime_error naming the file
// when the octree has no nodes or inconsistent node data, and IoError
// (errors.h) naming the file when it cannot be written; the path is then
// left as it was.
void saveOctree(const std::string& filename, const Octree& octree, std::uint32_t version = kOctreeFormatVersion,
                std::uint32_t segment_nodes = std::uint32_t(1) << 16);

// Reads an octree file of any known format version. The returned octree has
// an empty hashmap. The process-wide Voxel bin tables are replaced by the
// stored ones. Throws IoError naming the file when it cannot be opened or
// read, and InputError naming the file and saying what is wrong when it is
// not an LZ4 frame, is truncated, fails a checksum, is of an unknown version
// or holds inconsistent data. Memory is taken only for what the rest of the
// file can hold: a count larger than that fails before anything is
// allocated for it.
std::unique_ptr<Octree> loadOctree(const std::string& filename);

// What tells two octree files apart without reading them whole: a hash of
// the file's size and of its last 64 KiB, which hold the checksum of the
// whole archive (one frame) or the segment index with its checksum
// (segmented files). Two copies of one file have the same identity. Throws
// IoError naming the file when it cannot be read.
std::uint64_t octreeFileIdentity(const std::string& filename);

}  // namespace vorlax
