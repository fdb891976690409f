#include "octree_file/segments.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "util/errors.h"
#include "util/huge_pages.h"
#include "octree_file/frames.h"
#include "octree_file/format.h"
#include "util/temporary_file.h"

namespace vorlax {

namespace octree_io_internal {
namespace {

constexpr char kMagic[8] = {'v', 'o', 'r', 'l', 'a', 'x', 'O', 'T'};
// Version 3 and 4: the magic, the version and the segment size, then the
// segments; the footer holds the index's place and the magic.
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kFooterBytes = 24;
// Version 5: the same header and footer, each a skippable frame.
constexpr std::size_t kFramedHeaderBytes = kSkippableHeaderBytes + kHeaderBytes;
constexpr std::size_t kFramedFooterBytes = kSkippableHeaderBytes + kFooterBytes;
constexpr int kColumns = 6;  // keys, scales, histogram indices, leaf flags, Manhattan distances, records
constexpr std::size_t kColumnItemBytes[kColumns] = {8, 4, 4, 1, 4, sizeof(Voxel)};
const char* const kColumnNames[kColumns] = {"keys", "scales", "histogram indices", "leaf flags",
                                            "Manhattan distances", "histogram records"};
// The order of the columns in the archive (keys, scales, histogram indices,
// records, leaf flags, Manhattan distances). Before each of them the archive
// holds a few bytes of its own (the endianness byte, the version, counts,
// coord_offset), and after the last one the geometry and bin tables: the
// archive's glue, one small frame per piece.
constexpr int kArchiveColumns[kColumns] = {0, 1, 2, 5, 3, 4};
constexpr int kGluePieces = kColumns + 1;
// Segments are compressed in batches of this many, in parallel, and written
// in order: memory stays bounded, the bytes do not depend on the threads.
constexpr std::size_t kWriteBatchSegments = 64;

enum class Layout {
  kNone,
  kPerSegment,     // versions 3 and 4: the six columns of each segment together
  kArchiveOrder,   // version 5: column by column, as the archive holds them
  kDamagedHeader,  // starts with a skippable frame that is not our header
};

// What the archive's small frames hold, for messages.
const char* const kGlueNames[kGluePieces] = {"the archive's head",
                                             "coord_offset and the count of scales",
                                             "the count of histogram indices",
                                             "the count of records",
                                             "the count of leaf flags",
                                             "the count of Manhattan distances",
                                             "the geometry and bin tables"};

Layout layoutOf(int fd) {
  char head[kFramedHeaderBytes];
  const std::size_t n = readUpTo(fd, head, sizeof(head), 0);
  if (n >= sizeof(kMagic) && std::memcmp(head, kMagic, sizeof(kMagic)) == 0) return Layout::kPerSegment;
  if (n < kFramedHeaderBytes) return Layout::kNone;
  ByteReader frame(head, kSkippableHeaderBytes);
  const std::uint32_t magic = frame.get<std::uint32_t>(), size = frame.get<std::uint32_t>();
  if (magic == kLz4SkippableMagic && size == kHeaderBytes &&
      std::memcmp(head + kSkippableHeaderBytes, kMagic, sizeof(kMagic)) == 0)
    return Layout::kArchiveOrder;
  // Only this program's files start with a skippable frame.
  return (magic & 0xFFFFFFF0u) == kLz4SkippableMagic ? Layout::kDamagedHeader : Layout::kNone;
}

struct ColumnPlace {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct SegmentEntry {
  std::uint64_t first_key = 0;
  std::uint64_t first_record = 0;
  std::uint32_t nodes = 0;
  std::uint32_t records = 0;
  ColumnPlace columns[kColumns];
};

// Everything the index frame holds.
struct SegmentIndex {
  Layout layout = Layout::kNone;
  // 3 or 4 in the per-segment layout; in archive order the archive's own
  // version, kOctreeFormatFramed or (for histograms along the normals)
  // kOctreeFormatChecksummed.
  std::uint32_t version = 0;
  std::uint64_t nodes = 0;
  std::uint64_t records = 0;
  std::uint32_t segment_nodes = 0;
  std::vector<SegmentEntry> segments;
  ColumnPlace glue[kGluePieces];  // archive order only
  bool bisector() const { return version == kOctreeFormatBisector || version == kOctreeFormatFramed; }
};

// The geometry and bin tables, as the index stores them.
struct Geometry {
  std::int32_t coord_offset[3];
  float bbox_min[3], bbox_max[3];
  float voxel_size[kMaxLevel + 1], inv_voxel_size[kMaxLevel + 1];
  float levels[9], centers[8], weights[8];

  template <class F>
  void fields(F&& f) {
    f(coord_offset), f(bbox_min), f(bbox_max), f(voxel_size), f(inv_voxel_size), f(levels), f(centers), f(weights);
  }
  static Geometry of(const Octree& tree) {
    Geometry g;
    std::copy(tree.coord_offset, tree.coord_offset + 3, g.coord_offset);
    for (int i = 0; i < 3; ++i) g.bbox_min[i] = tree.bbox_min[i], g.bbox_max[i] = tree.bbox_max[i];
    std::copy(tree.voxel_size, tree.voxel_size + kMaxLevel + 1, g.voxel_size);
    std::copy(tree.inv_voxel_size, tree.inv_voxel_size + kMaxLevel + 1, g.inv_voxel_size);
    std::copy(Voxel::distance_hist_bin_levels, Voxel::distance_hist_bin_levels + 9, g.levels);
    std::copy(Voxel::distance_hist_bin_center, Voxel::distance_hist_bin_center + 8, g.centers);
    std::copy(Voxel::distance_hist_bin_weight, Voxel::distance_hist_bin_weight + 8, g.weights);
    return g;
  }
  // The tree's geometry; the process-wide bin tables too (as loading an
  // octree file does).
  void applyTo(Octree& tree) const {
    std::copy(coord_offset, coord_offset + 3, tree.coord_offset);
    for (int i = 0; i < 3; ++i) tree.bbox_min[i] = bbox_min[i], tree.bbox_max[i] = bbox_max[i];
    std::copy(voxel_size, voxel_size + kMaxLevel + 1, tree.voxel_size);
    std::copy(inv_voxel_size, inv_voxel_size + kMaxLevel + 1, tree.inv_voxel_size);
    std::copy(levels, levels + 9, Voxel::distance_hist_bin_levels);
    std::copy(centers, centers + 8, Voxel::distance_hist_bin_center);
    std::copy(weights, weights + 8, Voxel::distance_hist_bin_weight);
  }
};

// The archive's bytes between its columns (see kArchiveColumns): piece k
// precedes column kArchiveColumns[k], the last piece ends the archive.
std::vector<char> archiveGlue(int piece, std::uint32_t version, std::uint64_t nodes, std::uint64_t records,
                              Geometry g) {
  ByteWriter w;
  switch (piece) {
    case 0:
      w.put<std::uint8_t>(1);  // little-endian
      w.put(version);
      w.put(nodes);
      break;
    case 1:
      w.putAll(g.coord_offset);
      w.put(nodes);
      break;
    case 3:
      w.put(records);
      break;
    case 2:
    case 4:
    case 5:
      w.put(nodes);
      break;
    default:
      w.putAll(g.bbox_min), w.putAll(g.bbox_max), w.putAll(g.voxel_size), w.putAll(g.inv_voxel_size);
      w.putAll(g.levels), w.putAll(g.centers), w.putAll(g.weights);
  }
  return std::move(w.bytes());
}

// Where each segment's records start in the file (its nodes' records
// follow those of the segments before it), and whether the tree numbers
// them so already: then they are compressed where they lie.
struct SegmentRecords {
  std::vector<std::uint64_t> first;   // one more entry than segments
  std::vector<std::uint8_t> in_place;  // per segment

  SegmentRecords(const Octree::NodeData& d, std::size_t segment_nodes) {
    const std::size_t n = d.keys.size(), segments = (n + segment_nodes - 1) / segment_nodes;
    first.assign(segments + 1, 0);
    in_place.assign(segments, kLittleEndianMachine);
    for (std::size_t s = 0; s < segments; ++s) {
      const std::size_t end = std::min(n, (s + 1) * segment_nodes);
      std::uint64_t records = 0;
      for (std::size_t i = s * segment_nodes; i < end; ++i) {
        const std::int32_t h = d.histogram_idx[i];
        if (h < 0) continue;
        in_place[s] = in_place[s] && static_cast<std::uint64_t>(h) == first[s] + records;
        ++records;
      }
      first[s + 1] = first[s] + records;
    }
  }
};

// Column `c` of the nodes [first, first + count) of segment `s` as the file
// holds it, compressed into one frame (empty for a segment without
// records). The records are those of the segment's nodes in node order,
// numbered from the segment's first record.
std::vector<char> compressColumn(const Octree::NodeData& d, int c, std::size_t first, std::size_t count,
                                 const SegmentRecords& plan, std::size_t s) {
  const std::uint64_t first_record = plan.first[s];
  const std::size_t records = plan.first[s + 1] - first_record;
  const bool in_place = plan.in_place[s] != 0;
  auto frameOf = [](auto values) {  // a copy, in file order
    swapToFileOrder(values.data(), values.size());
    return compressFrame(values.data(), values.size() * sizeof(values[0]));
  };
  auto range = [&](const auto& column) {
    using T = typename std::decay_t<decltype(column)>::value_type;
    return std::vector<T>(column.begin() + std::ptrdiff_t(first), column.begin() + std::ptrdiff_t(first + count));
  };
  // Keys, scales and distances lie as the file holds them on a
  // little-endian machine, whatever the records' order.
  switch (c) {
    case 0:
      return kLittleEndianMachine ? compressFrame(d.keys.data() + first, count * 8) : frameOf(range(d.keys));
    case 1:
      return kLittleEndianMachine ? compressFrame(d.scale.data() + first, count * 4) : frameOf(range(d.scale));
    case 4:
      return kLittleEndianMachine ? compressFrame(d.manhattan_distance.data() + first, count * 4)
                                  : frameOf(range(d.manhattan_distance));
    case 3: {
      std::vector<std::uint8_t> leaf(count);
      for (std::size_t i = 0; i < count; ++i) leaf[i] = d.is_leaf[first + i] ? 1 : 0;
      return compressFrame(leaf.data(), count);
    }
    default:
      break;
  }
  if (c == 5 && records == 0) return {};
  if (in_place) {
    return c == 2 ? compressFrame(d.histogram_idx.data() + first, count * 4)
                  : compressFrame(d.histograms.data() + first_record, records * sizeof(Voxel));
  }
  std::vector<std::int32_t> index(count);
  std::vector<Voxel> copies;
  copies.reserve(c == 5 ? records : 0);
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t h = d.histogram_idx[first + i];
    index[i] = h < 0 ? -1 : static_cast<std::int32_t>(first_record + next++);
    if (h >= 0 && c == 5) copies.push_back(d.histograms[static_cast<std::size_t>(h)]);
  }
  return c == 2 ? frameOf(std::move(index)) : frameOf(std::move(copies));
}

// Checks that the places of the index's frames follow each other from
// `offset` on without a gap, in the file's order, up to the index itself, and
// that each frame's length fits what it holds.
void checkFramePlaces(const SegmentIndex& index, std::uint64_t offset, std::uint64_t index_offset) {
  auto take = [&](const ColumnPlace& p, std::uint64_t bytes_held, const std::string& what) {
    if (p.offset != offset || p.length > index_offset - p.offset ||
        bytes_held > p.length * kMaxLz4Expansion + kFrameSlackBytes || (bytes_held == 0) != (p.length == 0))
      throw InputError("the segment index is inconsistent at " + what);
    offset += p.length;
  };
  auto column = [&](std::size_t s, int c) {
    const SegmentEntry& e = index.segments[s];
    take(e.columns[c], (c == 5 ? e.records : e.nodes) * kColumnItemBytes[c],
         "segment " + std::to_string(s) + " (" + kColumnNames[c] + ")");
  };
  if (index.layout == Layout::kPerSegment) {
    for (std::size_t s = 0; s < index.segments.size(); ++s)
      for (int c = 0; c < kColumns; ++c) column(s, c);
  } else {
    for (int k = 0; k < kGluePieces; ++k) {
      take(index.glue[k], 1, kGlueNames[k]);
      if (k == kColumns) break;
      for (std::size_t s = 0; s < index.segments.size(); ++s) column(s, kArchiveColumns[k]);
    }
  }
  if (offset != index_offset) throw InputError("the segment index is inconsistent with the segments");
}

// The archive's glue pieces must hold what the index says (the same counts,
// version and geometry), so that the frames decode to the archive the index
// describes.
void checkArchiveGlue(int fd, const SegmentIndex& index, const Geometry& geometry) {
  std::vector<char> frame, held;
  for (int k = 0; k < kGluePieces; ++k) {
    const std::vector<char> expected = archiveGlue(k, index.version, index.nodes, index.records, geometry);
    const std::string what = kGlueNames[k];
    frame.resize(index.glue[k].length);
    readAt(fd, frame.data(), frame.size(), index.glue[k].offset);
    held.resize(expected.size());
    decompressFrame(frame.data(), frame.size(), held.data(), held.size(), what);
    if (held != expected) throw InputError(what + " differs from the segment index");
  }
}

// The index's place from the footer, and the version and segment size from
// the header.
struct FileEnds {
  std::uint32_t version = 0;
  std::uint32_t segment_nodes = 0;
  std::uint64_t index_offset = 0;  // where the index frame (without its skippable header) starts
  std::uint64_t index_length = 0;
  std::uint64_t first_frame = 0;   // where the first frame after the header starts
};

FileEnds readFileEnds(int fd, std::uint64_t file_size, Layout layout) {
  const bool framed = layout == Layout::kArchiveOrder;
  const std::size_t header_bytes = framed ? kFramedHeaderBytes : kHeaderBytes;
  const std::size_t footer_bytes = framed ? kFramedFooterBytes : kFooterBytes;
  // The index's own skippable header, in archive order.
  const std::size_t index_skip = framed ? kSkippableHeaderBytes : 0;
  if (file_size < header_bytes + footer_bytes + index_skip)
    throw InputError("the file is too short for a segmented octree");
  char header[kFramedHeaderBytes], footer[kFramedFooterBytes];
  readAt(fd, header, header_bytes, 0);
  readAt(fd, footer, footer_bytes, file_size - footer_bytes);
  const char* foot_body = footer + (framed ? kSkippableHeaderBytes : 0);
  if (std::memcmp(foot_body + 16, kMagic, 8) != 0)
    throw InputError("the file's end is not that of a segmented octree file (truncated?)");
  if (framed) {
    ByteReader skip(footer, kSkippableHeaderBytes, "the footer");
    if (skip.get<std::uint32_t>() != kLz4SkippableMagic || skip.get<std::uint32_t>() != kFooterBytes)
      throw InputError("the file's end is not that of a segmented octree file (truncated?)");
  }
  FileEnds ends;
  ends.first_frame = header_bytes;
  ByteReader head(header + header_bytes - 8, 8);
  ends.version = head.get<std::uint32_t>();
  const bool known = framed ? ends.version == kOctreeFormatFramed || ends.version == kOctreeFormatChecksummed
                            : ends.version == kOctreeFormatSegmented || ends.version == kOctreeFormatBisector;
  if (!known)
    throw InputError("unknown octree file format version " + std::to_string(ends.version) +
                     " (this program reads 1 to " + std::to_string(kOctreeFormatVersion) +
                     "; was it written by a newer vorlax_octree?)");
  ends.segment_nodes = head.get<std::uint32_t>();
  ByteReader foot(foot_body, 16);
  const std::uint64_t index_frame = foot.get<std::uint64_t>(), index_frame_length = foot.get<std::uint64_t>();
  const std::uint64_t index_end = file_size - footer_bytes;
  if (index_frame < header_bytes || index_frame > index_end || index_frame_length != index_end - index_frame ||
      index_frame_length < index_skip)
    throw InputError("the segment index lies outside the file");
  ends.index_offset = index_frame + index_skip;
  ends.index_length = index_frame_length - index_skip;
  if (framed) {
    char skip_bytes[kSkippableHeaderBytes];
    readAt(fd, skip_bytes, sizeof(skip_bytes), index_frame);
    ByteReader skip(skip_bytes, sizeof(skip_bytes));
    if (skip.get<std::uint32_t>() != kLz4SkippableMagic || skip.get<std::uint32_t>() != ends.index_length)
      throw InputError("the segment index lies outside the file");
  }
  return ends;
}

SegmentIndex readIndex(int fd, std::uint64_t file_size, Geometry& geometry) {
  const Layout layout = layoutOf(fd);
  if (layout == Layout::kNone) throw InputError("the file is not a segmented octree file");
  if (layout == Layout::kDamagedHeader) throw InputError("the header of the segmented octree file is damaged");
  const FileEnds ends = readFileEnds(fd, file_size, layout);

  std::vector<char> frame(ends.index_length);
  readAt(fd, frame.data(), frame.size(), ends.index_offset);
  std::vector<char> bytes(frameContentSize(frame.data(), frame.size(), "the segment index"));
  decompressFrame(frame.data(), frame.size(), bytes.data(), bytes.size(), "the segment index");

  ByteReader in(bytes.data(), bytes.size());
  SegmentIndex index;
  index.layout = layout;
  index.version = ends.version;
  index.nodes = in.get<std::uint64_t>();
  index.records = in.get<std::uint64_t>();
  index.segment_nodes = in.get<std::uint32_t>();
  const std::uint64_t segments = in.get<std::uint64_t>();
  geometry.fields([&](auto& values) { in.getAll(values); });
  const std::uint32_t segment_nodes = ends.segment_nodes;
  if (index.nodes == 0) throw InputError("the octree has no nodes");
  if (index.segment_nodes != segment_nodes || segment_nodes == 0 || segment_nodes % 64 != 0)
    throw InputError("invalid segment size " + std::to_string(segment_nodes));
  if (segments != (index.nodes + segment_nodes - 1) / segment_nodes ||
      segments > in.left() / (24 + 16 * kColumns))
    throw InputError("the segment index does not match the node count " + std::to_string(index.nodes));
  index.segments.resize(segments);
  std::uint64_t record = 0;
  for (std::uint64_t i = 0; i < segments; ++i) {
    SegmentEntry& e = index.segments[i];
    e.first_key = in.get<std::uint64_t>();
    e.first_record = in.get<std::uint64_t>();
    e.nodes = in.get<std::uint32_t>();
    e.records = in.get<std::uint32_t>();
    const std::uint64_t expected_nodes = std::min<std::uint64_t>(segment_nodes, index.nodes - i * segment_nodes);
    if (e.nodes != expected_nodes || e.first_record != record || e.records > e.nodes)
      throw InputError("the segment index is inconsistent at segment " + std::to_string(i));
    record += e.records;
    for (ColumnPlace& p : e.columns) {
      p.offset = in.get<std::uint64_t>();
      p.length = in.get<std::uint64_t>();
    }
  }
  if (layout == Layout::kArchiveOrder) {
    for (ColumnPlace& p : index.glue) {
      p.offset = in.get<std::uint64_t>();
      p.length = in.get<std::uint64_t>();
    }
  }
  if (record != index.records || in.left() != 0)
    throw InputError("the segment index is inconsistent with the segments");
  checkFramePlaces(index, ends.first_frame, ends.index_offset - (layout == Layout::kArchiveOrder ? kSkippableHeaderBytes : 0));
  if (layout == Layout::kArchiveOrder) checkArchiveGlue(fd, index, geometry);
  return index;
}

// One segment's columns, decoded into `d` from node `first` and record
// `first_record` on (arrays sized by the caller; leaf flags into `leaf`).
void readSegment(int fd, const SegmentEntry& e, std::size_t segment, Octree::NodeData& d, std::size_t first,
                 std::size_t first_record, std::uint8_t* leaf) {
  void* outs[kColumns] = {d.keys.data() + first, d.scale.data() + first, d.histogram_idx.data() + first, leaf,
                          d.manhattan_distance.data() + first, d.histograms.data() + first_record};
  std::vector<char> frame;
  for (int c = 0; c < kColumns; ++c) {
    const ColumnPlace& p = e.columns[c];
    if (p.length == 0) continue;
    frame.resize(p.length);
    readAt(fd, frame.data(), frame.size(), p.offset);
    decompressFrame(frame.data(), frame.size(), outs[c], (c == 5 ? e.records : e.nodes) * kColumnItemBytes[c],
                    std::string("segment ") + std::to_string(segment) + " (" + kColumnNames[c] + ")");
  }
  swapToFileOrder(d.keys.data() + first, e.nodes);
  swapToFileOrder(d.scale.data() + first, e.nodes);
  swapToFileOrder(d.histogram_idx.data() + first, e.nodes);
  swapToFileOrder(d.manhattan_distance.data() + first, e.nodes);
  swapToFileOrder(d.histograms.data() + first_record, e.records);
  // What the index says of the segment must be what it holds: its first key,
  // and its nodes' records in order.
  const std::string where = "segment " + std::to_string(segment) + ": ";
  if (d.keys[first] != e.first_key) throw InputError(where + "its first key differs from the index's");
  std::int64_t next = static_cast<std::int64_t>(e.first_record);
  for (std::size_t i = 0; i < e.nodes; ++i) {
    const std::int32_t h = d.histogram_idx[first + i];
    if (leaf[i] > 1) throw InputError(where + "leaf flag " + std::to_string(leaf[i]) + " is neither 0 nor 1");
    if (h == -1) continue;
    if (h != next) throw InputError(where + "histogram index " + std::to_string(h) + " out of order");
    ++next;
  }
  if (next != static_cast<std::int64_t>(e.first_record + e.records))
    throw InputError(where + "holds other records than its nodes name");
}

// Nodes of a share read per batch of segments.
constexpr std::size_t kShareBatchNodes = std::size_t(1) << 18;

// Reads and decodes the segments `segments` (ascending) in parallel, each
// at its own place: node_at / record_at receive where each one starts (one
// more entry than segments).
Octree::NodeData readSegments(int fd, const SegmentIndex& index, const std::vector<std::size_t>& segments,
                              std::vector<std::size_t>& node_at, std::vector<std::size_t>& record_at) {
  node_at.assign(segments.size() + 1, 0);
  record_at.assign(segments.size() + 1, 0);
  for (std::size_t k = 0; k < segments.size(); ++k) {
    node_at[k + 1] = node_at[k] + index.segments[segments[k]].nodes;
    record_at[k + 1] = record_at[k] + index.segments[segments[k]].records;
  }
  Octree::NodeData all;
  std::vector<std::uint8_t> leaf;
  try {
    resizePrefaulted(all.keys, node_at.back());
    resizePrefaulted(all.scale, node_at.back());
    resizePrefaulted(all.histogram_idx, node_at.back());
    resizePrefaulted(all.manhattan_distance, node_at.back());
    resizePrefaulted(all.histograms, record_at.back());
    leaf.resize(node_at.back());
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError("out of memory while reading the node data");
  }
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (errors.failed()) continue;
    errors.capture([&] {
      readSegment(fd, index.segments[segments[k]], segments[k], all, node_at[k], record_at[k], leaf.data() + node_at[k]);
    });
  }
  errors.rethrow();
  all.is_leaf.assign(leaf.begin(), leaf.end());
  return all;
}

// Writes frames one after the other and knows where each one lies.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  ColumnPlace write(const std::vector<char>& bytes) {
    writeAll(fd_, bytes.data(), bytes.size());
    const ColumnPlace place{offset_, bytes.size()};
    offset_ += bytes.size();
    return place;
  }
  std::uint64_t offset() const { return offset_; }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
};

// Compresses the columns `columns` of each segment in [begin, end) in
// parallel, a batch at a time, and writes them segment by segment in that
// order, noting their places in `entries`.
void writeSegmentColumns(FrameWriter& out, const Octree::NodeData& d, std::vector<SegmentEntry>& entries,
                         const SegmentRecords& plan, std::size_t segment_nodes, const std::vector<int>& columns) {
  const std::size_t n = d.keys.size(), segments = entries.size(), per = columns.size();
  std::vector<std::vector<char>> frames;
  for (std::size_t begin = 0; begin < segments; begin += kWriteBatchSegments) {
    const std::size_t count = std::min(kWriteBatchSegments, segments - begin);
    frames.assign(count * per, {});
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
    for (std::size_t t = 0; t < count * per; ++t) {
      const std::size_t s = begin + t / per, first = s * segment_nodes;
      errors.capture([&] {
        frames[t] = compressColumn(d, columns[t % per], first, std::min(segment_nodes, n - first), plan, s);
      });
    }
    errors.rethrow();
    for (std::size_t t = 0; t < count * per; ++t)
      entries[begin + t / per].columns[columns[t % per]] = out.write(frames[t]);
  }
}

}  // namespace

bool isSegmentedOctreeFile(const std::string& filename) {
  const FileDescriptor f = FileDescriptor::openForReading(filename);
  return layoutOf(f.fd) != Layout::kNone;
}

void saveSegmentedOctree(const std::string& filename, const Octree& octree, std::uint32_t version,
                         std::uint32_t segment_nodes) {
  const Octree::NodeData& d = octree.node_data;
  if (segment_nodes == 0 || segment_nodes % 64 != 0) throw std::logic_error("segment size must be a multiple of 64");
  const bool archive_order = version == kOctreeFormatFramed;
  const std::uint32_t file_version = archive_order ? (octree.bisector_distances ? kOctreeFormatFramed
                                                                                : kOctreeFormatChecksummed)
                                                   : (octree.bisector_distances ? kOctreeFormatBisector
                                                                                : kOctreeFormatSegmented);
  AtomicFile output(filename);
  FileDescriptor f;
  f.fd = ::open(output.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.fd < 0) throw IoError("cannot write octree file '" + filename + "': " + std::strerror(errno));
  try {
    FrameWriter out(f.fd);
    ByteWriter header;
    for (char c : kMagic) header.put(c);
    header.put(file_version);
    header.put(segment_nodes);
    out.write(archive_order ? skippableFrame(header.bytes()) : header.bytes());

    const std::size_t n = d.keys.size();
    const std::size_t segments = (n + segment_nodes - 1) / segment_nodes;
    const SegmentRecords plan(d, segment_nodes);
    const std::vector<std::uint64_t>& first_record = plan.first;
    std::vector<SegmentEntry> entries(segments);
    for (std::size_t s = 0; s < segments; ++s) {
      SegmentEntry& e = entries[s];
      e.first_key = d.keys[s * segment_nodes];
      e.first_record = first_record[s];
      e.nodes = static_cast<std::uint32_t>(std::min<std::size_t>(segment_nodes, n - s * segment_nodes));
      e.records = static_cast<std::uint32_t>(first_record[s + 1] - first_record[s]);
    }
    const Geometry geometry = Geometry::of(octree);
    ColumnPlace glue[kGluePieces];
    if (archive_order) {
      for (int k = 0; k < kGluePieces; ++k) {
        const std::vector<char> piece = archiveGlue(k, file_version, n, first_record[segments], geometry);
        glue[k] = out.write(compressFrame(piece.data(), piece.size()));
        if (k < kColumns) writeSegmentColumns(out, d, entries, plan, segment_nodes, {kArchiveColumns[k]});
      }
    } else {
      writeSegmentColumns(out, d, entries, plan, segment_nodes, {0, 1, 2, 3, 4, 5});
    }

    ByteWriter index;
    index.put<std::uint64_t>(n);
    index.put<std::uint64_t>(first_record[segments]);
    index.put(segment_nodes);
    index.put<std::uint64_t>(segments);
    Geometry(geometry).fields([&](const auto& values) { index.putAll(values); });
    auto putPlace = [&](const ColumnPlace& p) {
      index.put(p.offset);
      index.put(p.length);
    };
    for (const SegmentEntry& e : entries) {
      index.put(e.first_key);
      index.put(e.first_record);
      index.put(e.nodes);
      index.put(e.records);
      for (const ColumnPlace& p : e.columns) putPlace(p);
    }
    if (archive_order)
      for (const ColumnPlace& p : glue) putPlace(p);
    const std::vector<char> index_frame = compressFrame(index.bytes().data(), index.bytes().size());
    const ColumnPlace index_place = out.write(archive_order ? skippableFrame(index_frame) : index_frame);
    ByteWriter footer;
    footer.put<std::uint64_t>(index_place.offset);
    footer.put<std::uint64_t>(index_place.length);
    for (char c : kMagic) footer.put(c);
    out.write(archive_order ? skippableFrame(footer.bytes()) : footer.bytes());
    f.close();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw IoError("cannot write octree file '" + filename + "': " + e.what());
  }
  output.commit();
}

std::vector<std::uint64_t> readSegmentedKeys(const std::string& filename, std::size_t part, std::size_t parts,
                                             std::vector<std::uint8_t>* leaf) {
  const FileDescriptor f = FileDescriptor::openForReading(filename);
  Geometry geometry;
  const SegmentIndex index = readIndex(f.fd, f.size(), geometry);
  if (parts == 0 || part >= parts) throw std::invalid_argument("readSegmentedKeys: no such part");
  const std::size_t count = index.segments.size();
  const std::size_t first = count * part / parts, end = count * (part + 1) / parts;
  std::vector<std::size_t> node_at(end - first + 1, 0);
  for (std::size_t s = first; s < end; ++s) node_at[s - first + 1] = node_at[s - first] + index.segments[s].nodes;
  std::vector<std::uint64_t> keys(node_at.back());
  if (leaf) leaf->assign(node_at.back(), 0);
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (std::size_t s = first; s < end; ++s) {
    if (errors.failed()) continue;
    errors.capture([&] {
      const SegmentEntry& e = index.segments[s];
      const ColumnPlace& p = e.columns[0];
      std::vector<char> frame(p.length);
      readAt(f.fd, frame.data(), frame.size(), p.offset);
      std::uint64_t* out = keys.data() + node_at[s - first];
      decompressFrame(frame.data(), frame.size(), out, e.nodes * kColumnItemBytes[0],
                      "segment " + std::to_string(s) + " (" + kColumnNames[0] + ")");
      swapToFileOrder(out, e.nodes);
      if (e.nodes > 0 && out[0] != e.first_key)
        throw InputError("segment " + std::to_string(s) + ": its first key differs from the index's");
      if (!leaf || e.nodes == 0) return;
      const ColumnPlace& q = e.columns[3];
      frame.resize(q.length);
      readAt(f.fd, frame.data(), frame.size(), q.offset);
      std::uint8_t* flags = leaf->data() + node_at[s - first];
      decompressFrame(frame.data(), frame.size(), flags, e.nodes * kColumnItemBytes[3],
                      "segment " + std::to_string(s) + " (" + kColumnNames[3] + ")");
      for (std::size_t i = 0; i < e.nodes; ++i)
        if (flags[i] > 1)
          throw InputError("segment " + std::to_string(s) + ": leaf flag " + std::to_string(flags[i]) +
                           " is neither 0 nor 1");
    });
  }
  errors.rethrow();
  return keys;
}

std::unique_ptr<Octree> loadSegmentedOctree(const std::string& filename, const ShareSelector* selector) {
  const FileDescriptor f = FileDescriptor::openForReading(filename);
  auto tree = std::make_unique<Octree>();
  Geometry geometry;
  const SegmentIndex index = readIndex(f.fd, f.size(), geometry);

  // The segments to read: all, or those whose key span (between its first
  // key and the next segment's) holds a requested key.
  std::vector<std::size_t> wanted;
  for (std::size_t s = 0; s < index.segments.size(); ++s) {
    const std::uint64_t high = index.segments[s].first_key;
    const std::uint64_t low = s + 1 < index.segments.size() ? index.segments[s + 1].first_key + 1 : 0;
    if (!selector || (low <= high && selector->touches(low, high))) wanted.push_back(s);
  }
  if (!selector) {
    std::vector<std::size_t> node_at, record_at;
    tree->node_data = readSegments(f.fd, index, wanted, node_at, record_at);
    const std::string problem = nodeDataProblem(tree->node_data);
    if (!problem.empty()) throw InputError(problem);
  } else {
    // A share reads its segments a batch at a time and keeps what it asked
    // for of each batch: ghost nodes are scattered over much of the file,
    // and reading all their segments at once would hold most of the tree.
    // The share's arrays are reserved for the most they can receive, and as
    // much again for ghost nodes added later (addGhostNodes) without moving
    // them: untouched room costs no memory.
    std::size_t most_nodes = 0, most_records = 0;
    for (std::size_t s : wanted) {
      most_nodes += 2 * std::size_t(index.segments[s].nodes);
      most_records += 2 * std::size_t(index.segments[s].records);
    }
    Octree::NodeData& share = tree->node_data;
    forEachNodeColumn(share, [&](auto& column) { column.reserve(most_nodes); });
    share.histograms.reserve(most_records);
    for (std::size_t first = 0; first < wanted.size();) {
      std::size_t end = first, nodes = 0;
      while (end < wanted.size() && (end == first || nodes + index.segments[wanted[end]].nodes <= kShareBatchNodes))
        nodes += index.segments[wanted[end++]].nodes;
      const std::vector<std::size_t> batch(wanted.begin() + std::ptrdiff_t(first), wanted.begin() + std::ptrdiff_t(end));
      std::vector<std::size_t> node_at, record_at;
      Octree::NodeData part = readSegments(f.fd, index, batch, node_at, record_at);
      std::vector<std::int64_t> record_bases(batch.size());
      for (std::size_t b = 0; b < batch.size(); ++b)
        record_bases[b] = static_cast<std::int64_t>(index.segments[batch[b]].first_record) -
                          static_cast<std::int64_t>(record_at[b]);
      keepSelectedNodes(part, node_at, record_bases, *selector);
      const std::int32_t record_base = static_cast<std::int32_t>(share.histograms.size());
      for (std::int32_t& h : part.histogram_idx)
        if (h >= 0) h += record_base;
      forEachNodeColumn(share, part, [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); });
      share.histograms.insert(share.histograms.end(), part.histograms.begin(), part.histograms.end());
      first = end;
    }
    const std::string problem = share.keys.empty() ? "" : nodeDataProblem(share);
    if (!problem.empty()) throw InputError(problem);
  }
  geometry.applyTo(*tree);
  tree->bisector_distances = index.bisector();
  return tree;
}

}  // namespace octree_io_internal

}  // namespace vorlax
