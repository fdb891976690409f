// The octree file's format: its versions, the checks of node data every
// reader and writer applies, and the context a cereal archive of the octree
// carries (Octree::save / Octree::load, octree_file.cpp).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <cereal/cereal.hpp>

#include "octree/octree.h"

namespace vorlax {

// Versions of the octree file format, stored after the endianness flag of
// the archive (1, 2, 5) and in the segmented file's header (3, 4, 5).
//  1: one LZ4 frame around the archive, without checksum or content size.
//  2: the frame declares the archive's size in its header and carries a
//     checksum after every block and one over the whole archive.
//  3: segmented (segments.h): each array in segments of a fixed
//     number of nodes, each compressed and checksummed on its own, with an
//     index at the end, so that a reader can take only the nodes it needs.
//  4: the layout of 3 whose histograms hold distances along bisectors
//     (Octree::bisector_distances).
//  5: the archive of version 2 whose histograms hold distances along
//     bisectors, written in segmented frames that, concatenated, decode to
//     the archive, with the index in skippable frames (segments.h).
//     Trees whose histograms hold distances along the normals are written
//     in the same frames around a version-2 archive. A version-5 archive in
//     one frame is read too.
constexpr std::uint32_t kOctreeFormatUnchecked = 1;
constexpr std::uint32_t kOctreeFormatChecksummed = 2;
constexpr std::uint32_t kOctreeFormatSegmented = 3;
constexpr std::uint32_t kOctreeFormatBisector = 4;
constexpr std::uint32_t kOctreeFormatFramed = 5;
constexpr std::uint32_t kOctreeFormatVersion = kOctreeFormatFramed;

// The archive of versions 1 and 2 is written as version 2.
}  // namespace vorlax
CEREAL_CLASS_VERSION(vorlax::Octree, vorlax::kOctreeFormatChecksummed);
namespace vorlax {

namespace octree_io_internal {

// Empty when keys [begin, end) are nonzero and strictly descending (each
// also below the one before `begin`); otherwise what is wrong with them.
std::string keyOrderProblem(const std::vector<std::uint64_t>& keys, std::size_t begin, std::size_t end);

// Empty when the node data is complete and consistent; otherwise what is
// wrong with it.
std::string nodeDataProblem(const Octree::NodeData& d);

// Reverses the bytes of every half of a record whose bytes were copied as
// they stand in a stream of the other byte order.
void swapRecordHalves(Voxel& v);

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
  // max_stream_bytes is the size the stream declares: an array that fits in
  // it is given all its room at once. Otherwise an array grows as its data
  // arrives, so that memory follows what the stream really holds.
  bool declared_size = false;
  // The stream proves its integrity (the LZ4 frame's content checksum);
  // required from format version 2 on.
  bool checksummed = false;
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

}  // namespace vorlax
