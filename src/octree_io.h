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
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <cereal/cereal.hpp>

#include "octree.h"

CEREAL_CLASS_VERSION(Octree, 1);

// Writes `octree` to `filename` (created or truncated). Throws
// std::runtime_error naming the file when the octree has no nodes or
// inconsistent node data (no file is left behind then) and when the file
// cannot be written (a partly written file is removed).
void saveOctree(const std::string& filename, const Octree& octree);

// Reads an octree file. The returned octree has an empty hashmap. The
// process-wide Voxel bin tables are replaced by the stored ones. Throws
// std::runtime_error naming the file and saying what is wrong when the file
// cannot be opened, is not an LZ4 frame, is truncated or holds inconsistent
// data.
std::unique_ptr<Octree> loadOctree(const std::string& filename);

namespace octree_io_internal {

// What the octree serialisation may know about its stream when the archive
// is a ContextArchive. With it,
// histogram records move as whole blocks instead of field by field, and
// element counts are checked against what the stream can hold before memory
// is reserved for them.
struct ArchiveContext {
  // The archive byte-reverses multi-byte values (stream order differs from
  // the machine's).
  bool swap_bytes = false;
  // Upper bound of the archive's size in bytes.
  std::uint64_t max_stream_bytes = std::numeric_limits<std::uint64_t>::max();
};

// A cereal archive that carries an ArchiveContext; Octree::save / load find
// it by a dynamic_cast of the archive they are given.
template <class Archive>
class ContextArchive : public Archive {
 public:
  template <class... Args>
  explicit ContextArchive(const ArchiveContext& ctx, Args&&... args)
      : Archive(std::forward<Args>(args)...), context(ctx) {}
  const ArchiveContext context;
};

}  // namespace octree_io_internal
