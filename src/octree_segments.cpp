/*
 * Writes and reads octree files cut into fixed-size runs of nodes, each run stored as separately
 * compressed columns. A 16-byte header comes first, then the column frames end to end, an index
 * frame that says where each one lies, and a 24-byte footer that locates the index. Saving counts
 * records per segment, compresses batches in parallel, writes them in order and adds the index
 * last, when the offsets are known. Readers go the other way: readIndex checks footer and index,
 * then readSegment, or the loop in readSegmentedKeys, fetches the chosen frames. Both directions
 * share Geometry::fields and swapToFileOrder, so field order and byte order are set in one place.
 */
#include "octree_segments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lz4frame.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "errors.h"
#include "huge_pages.h"
#include "octree_io.h"
#include "temporary_file.h"

namespace octree_io_internal {
namespace {

constexpr char kMagic[8] = {'v', 'o', 'r', 'l', 'a', 'x', 'O', 'T'};
// 8 bytes of magic, 4 of format version and 4 of nodes per segment. The first column frame starts
// right behind them, at offset 16.
constexpr std::size_t kHeaderBytes = 16;
// 8 bytes for the index offset, 8 for the index length and 8 for the magic again, whose presence
// at the end shows that writing got that far.
constexpr std::size_t kFooterBytes = 24;
// The column number is used as a bare index throughout: 3 is the leaf flags, and 5 is the records,
// the one column sized by the record count instead of the node count. A new order would change the
// file format and has to be made in compressSegment and readSegment alike.
constexpr int kColumns = 6;  // keys, scales, histogram indices, leaf flags, Manhattan distances, records
// Must match the element sizes of the NodeData arrays, because readSegment decodes straight into
// them. Leaf flags take one byte each in the file.
constexpr std::size_t kColumnItemBytes[kColumns] = {8, 4, 4, 1, 4, sizeof(Voxel)};
const char* const kColumnNames[kColumns] = {"keys", "scales", "histogram indices", "leaf flags",
                                            "Manhattan distances", "histogram records"};
// An LZ4 frame holds at most about 255 times its own size; with the frame
// header and end mark a small frame may hold a little more.
constexpr std::uint64_t kMaxLz4Expansion = 256;
// Added to the expansion bound so that very small frames pass: a 20-byte frame may claim up to 20
// * 256 + 64 = 5184 bytes.
constexpr std::uint64_t kFrameSlackBytes = 64;
// Segments are compressed in batches of this many, in parallel, and written
// in order: memory stays bounded, the bytes do not depend on the threads.
constexpr std::size_t kWriteBatchSegments = 64;

constexpr bool kLittleEndianMachine = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <class T>
void reverseBytes(T& v) {
  auto* b = reinterpret_cast<unsigned char*>(&v);
  std::reverse(b, b + sizeof(T));
}

// Files are little-endian: a big-endian machine turns every value around on
// the way in and out.
template <class T>
void swapToFileOrder(T* values, std::size_t n) {
  // Reversing twice gives the value back, so the same call serves for writing and for reading.
  if (kLittleEndianMachine) return;
  if constexpr (std::is_same<T, Voxel>::value) {
    // A record consists of many small fields, so reversing its 64 bytes as one block would also
    // reverse the order of the fields. Only the bytes within each half change places.
    std::for_each(values, values + n, swapRecordHalves);
  } else {
    std::for_each(values, values + n, reverseBytes<T>);
  }
}

// Little-endian numbers appended to a byte vector, and read back with
// bounds checks.
class ByteWriter {
 public:
  template <class T>
  void put(T v) {
    // `v` is the function's own copy, so the caller's value keeps the machine's byte order.
    swapToFileOrder(&v, 1);
    const auto* b = reinterpret_cast<const char*>(&v);
    bytes_.insert(bytes_.end(), b, b + sizeof(T));
  }
  template <class T, std::size_t N>
  void putAll(const T (&values)[N]) {
    // No element count is stored. ByteReader::getAll has to be given an array of the same length,
    // which holds as long as both sides go through Geometry::fields.
    for (const T& v : values) put(v);
  }
  std::vector<char>& bytes() { return bytes_; }

 private:
  std::vector<char> bytes_;
};

class ByteReader {
 public:
  ByteReader(const char* data, std::size_t size) : data_(data), size_(size) {}
  template <class T>
  T get() {
    // at_ moves only after this check and so never passes size_; the subtraction cannot wrap
    // around.
    if (size_ - at_ < sizeof(T)) throw InputError("the segment index ends early");
    T v;
    // Copied instead of read through a cast pointer because values may be unaligned: in the index
    // the 8-byte segment count starts at byte 20, after two 8-byte numbers and one 4-byte number.
    std::memcpy(&v, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    swapToFileOrder(&v, 1);
    return v;
  }
  template <class T, std::size_t N>
  void getAll(T (&values)[N]) {
    for (T& v : values) v = get<T>();
  }
  // Used by readIndex to bound the segment count before memory is taken for it, and to notice
  // bytes left over at the end.
  std::size_t left() const { return size_ - at_; }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One LZ4 frame with its content size and checksum. The frame is made in a
// scratch buffer of the thread, which stays allocated between calls; the
// result is an exact copy.
std::vector<char> compressFrame(const void* data, std::size_t bytes) {
  LZ4F_preferences_t prefs;
  // Fields not set below stay zero, which the LZ4 frame API takes as its defaults.
  std::memset(&prefs, 0, sizeof(prefs));
  prefs.frameInfo.blockSizeID = LZ4F_max256KB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  // decompressFrame and readIndex both rely on this size being in the frame header.
  prefs.frameInfo.contentSize = bytes;
  // One buffer per thread lets compressSegment run on several threads at once without locking. It
  // grows to the largest bound seen and does not shrink.
  thread_local std::vector<char> scratch;
  const std::size_t bound = LZ4F_compressFrameBound(bytes, &prefs);
  if (scratch.size() < bound) scratch.resize(bound);
  const std::size_t n = LZ4F_compressFrame(scratch.data(), bound, data, bytes, &prefs);
  if (LZ4F_isError(n)) throw std::runtime_error(std::string("LZ4 error: ") + LZ4F_getErrorName(n));
  return std::vector<char>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
}

// Decodes one frame of exactly `bytes` bytes into `out`; the frame must
// carry its content checksum and end where its stored length ends.
void decompressFrame(const char* frame, std::size_t length, void* out, std::size_t bytes, const std::string& what) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) throw std::bad_alloc();
  // Frees the context on every way out, including the throws below.
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> owner(ctx, LZ4F_freeDecompressionContext);
  LZ4F_frameInfo_t info;
  // In: the number of bytes available. Out: the number the frame header took up, which is where
  // decoding has to continue.
  std::size_t header = length;
  std::size_t code = LZ4F_getFrameInfo(ctx, &info, frame, &header);
  if (LZ4F_isError(code)) throw InputError(what + " is damaged (" + LZ4F_getErrorName(code) + ")");
  // Tested before decoding, so a frame that announces another size is turned down before anything
  // is written to `out`.
  if (info.contentChecksumFlag != LZ4F_contentChecksumEnabled || info.contentSize != bytes)
    throw InputError(what + " does not hold what the index says");
  std::size_t in_at = header, out_at = 0;
  do {
    // The output room is capped at what is left of `bytes`. A frame that decodes to more than its
    // header declares therefore cannot write past the caller's array.
    std::size_t src = length - in_at, dst = bytes - out_at;
    code = LZ4F_decompress(ctx, static_cast<char*>(out) + out_at, &dst, frame + in_at, &src, nullptr);
    if (LZ4F_isError(code)) throw InputError(what + " is damaged (" + LZ4F_getErrorName(code) + ")");
    in_at += src;
    out_at += dst;
    // No progress on either side means that the input ran out, or the output filled up, before the
    // frame's end. Without this test the loop would never finish.
    if (src == 0 && dst == 0 && code != 0) throw InputError(what + " ends early");
  } while (code != 0);
  // The frame is complete here, but it may have ended before its stored length did, for instance
  // with stray bytes behind it.
  if (in_at != length || out_at != bytes) throw InputError(what + " does not hold what the index says");
}

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    // The result of close is dropped here. That is enough for reading; saveSegmentedOctree closes
    // its file itself to see errors and sets fd to -1 first.
    if (fd >= 0) ::close(fd);
  }
};

void readAt(int fd, char* out, std::size_t bytes, std::uint64_t offset) {
  while (bytes > 0) {
    // pread takes its own offset and leaves the file position alone, so threads can share one
    // descriptor. It may return fewer bytes than asked for, hence the loop.
    const ssize_t n = ::pread(fd, out, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError(std::string("read error: ") + std::strerror(errno));
    if (n == 0) throw InputError("the file ends early");
    out += n;
    bytes -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

void writeAll(int fd, const char* data, std::size_t bytes) {
  while (bytes > 0) {
    // write may accept only part of the data, so the loop goes on with the rest. It appends at the
    // file position, which is why column frames are written by one thread, in order.
    const ssize_t n = ::write(fd, data, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError(std::string("write error: ") + std::strerror(errno));
    data += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

struct ColumnPlace {
  // Counted from the start of the file. A length of 0 means that no frame was written, as for the
  // records of a segment in which no node has any.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct SegmentEntry {
  // The largest key of the segment, since keys descend through the file. loadSegmentedOctree picks
  // segments by it without decoding them.
  std::uint64_t first_key = 0;
  // Number of records in all the segments before this one. Histogram indices in the file count
  // from the file's first record, not from the segment's.
  std::uint64_t first_record = 0;
  std::uint32_t nodes = 0;
  std::uint32_t records = 0;
  ColumnPlace columns[kColumns];
};

// Everything the index frame holds.
struct SegmentIndex {
  std::uint32_t version = 0;  // kOctreeFormatSegmented or kOctreeFormatBisector
  std::uint64_t nodes = 0;
  std::uint64_t records = 0;
  // Every segment but the last has exactly this many nodes; the last takes what remains.
  std::uint32_t segment_nodes = 0;
  std::vector<SegmentEntry> segments;
};

// The geometry and bin tables, as the index stores them.
struct Geometry {
  std::int32_t coord_offset[3];
  float bbox_min[3], bbox_max[3];
  float voxel_size[kMaxLevel + 1], inv_voxel_size[kMaxLevel + 1];
  float levels[9], centers[8], weights[8];

  template <class F>
  void fields(F&& f) {
    // The order here is the order in the file. Writer and reader both pass through this line, so
    // moving or adding an array changes the format for both.
    f(coord_offset), f(bbox_min), f(bbox_max), f(voxel_size), f(inv_voxel_size), f(levels), f(centers), f(weights);
  }
  static Geometry of(const Octree& tree) {
    Geometry g;
    std::copy(tree.coord_offset, tree.coord_offset + 3, g.coord_offset);
    for (int i = 0; i < 3; ++i) g.bbox_min[i] = tree.bbox_min[i], g.bbox_max[i] = tree.bbox_max[i];
    std::copy(tree.voxel_size, tree.voxel_size + kMaxLevel + 1, g.voxel_size);
    std::copy(tree.inv_voxel_size, tree.inv_voxel_size + kMaxLevel + 1, g.inv_voxel_size);
    // The bin tables come from the process-wide Voxel statics, not from `tree`: what gets stored
    // is whatever is in force at the time of saving.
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
    // These assignments affect every octree in the process, so loadSegmentedOctree makes them only
    // after the node data has passed its checks.
    std::copy(levels, levels + 9, Voxel::distance_hist_bin_levels);
    std::copy(centers, centers + 8, Voxel::distance_hist_bin_center);
    std::copy(weights, weights + 8, Voxel::distance_hist_bin_weight);
  }
};

// One segment's six columns, compressed.
struct CompressedSegment {
  SegmentEntry entry;
  std::vector<char> frames[kColumns];
};

// Compresses `count` nodes from node `first` on. The arrays are compressed where they lie if the
// records already have their file numbers, else from renumbered copies. Column offsets stay unset,
// because they depend on the sizes of all earlier frames; saveSegmentedOctree fills them in.
CompressedSegment compressSegment(const Octree::NodeData& d, std::size_t first, std::size_t count,
                                  std::uint64_t first_record) {
  CompressedSegment s;
  s.entry.first_key = d.keys[first];
  s.entry.first_record = first_record;
  s.entry.nodes = static_cast<std::uint32_t>(count);
  std::vector<std::uint8_t> leaf(count);
  // The records of the segment's nodes in node order: when the tree numbers
  // them so already (as the builder does), they lie in one piece.
  std::size_t records = 0;
  // A big-endian machine always takes the copying path, since the bytes must be turned around and
  // the tree itself is const.
  bool in_place = kLittleEndianMachine;
  for (std::size_t i = 0; i < count; ++i) {
    leaf[i] = d.is_leaf[first + i] ? 1 : 0;
    const std::int32_t h = d.histogram_idx[first + i];
    if (h < 0) continue;
    // With first_record 100, the indices 100, -1, 101 keep this true; 101, 100 make it false at
    // the first node, as 101 is not 100 + 0.
    in_place = in_place && static_cast<std::uint64_t>(h) == first_record + records;
    ++records;
  }
  s.entry.records = static_cast<std::uint32_t>(records);
  // is_leaf is a bit-packed vector<bool> with no byte array to hand to LZ4, so its flags go
  // through `leaf` on both paths.
  s.frames[3] = compressFrame(leaf.data(), count);
  if (in_place) {
    s.frames[0] = compressFrame(d.keys.data() + first, count * 8);
    s.frames[1] = compressFrame(d.scale.data() + first, count * 4);
    s.frames[2] = compressFrame(d.histogram_idx.data() + first, count * 4);
    s.frames[4] = compressFrame(d.manhattan_distance.data() + first, count * 4);
    // With no records the frame stays an empty vector and its length becomes 0, the form readIndex
    // requires for an empty column.
    if (records > 0) s.frames[5] = compressFrame(d.histograms.data() + first_record, records * sizeof(Voxel));
    return s;
  }
  std::vector<std::uint64_t> keys(d.keys.begin() + first, d.keys.begin() + first + count);
  std::vector<float> scale(d.scale.begin() + first, d.scale.begin() + first + count);
  std::vector<float> manhattan(d.manhattan_distance.begin() + first, d.manhattan_distance.begin() + first + count);
  std::vector<std::int32_t> index(count);
  std::vector<Voxel> copies;
  copies.reserve(records);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t h = d.histogram_idx[first + i];
    if (h < 0) {
      index[i] = -1;
    } else {
      // The record's new number in the file. With first_record 100, indices 7, -1, 3 are stored as
      // 100, -1, 101, and records 7 and 3 are copied in that order. A record named by two nodes is
      // stored twice, once for each.
      index[i] = static_cast<std::int32_t>(first_record + copies.size());
      copies.push_back(d.histograms[static_cast<std::size_t>(h)]);
    }
  }
  swapToFileOrder(keys.data(), count);
  swapToFileOrder(scale.data(), count);
  swapToFileOrder(index.data(), count);
  swapToFileOrder(manhattan.data(), count);
  swapToFileOrder(copies.data(), copies.size());
  s.frames[0] = compressFrame(keys.data(), count * 8);
  s.frames[1] = compressFrame(scale.data(), count * 4);
  s.frames[2] = compressFrame(index.data(), count * 4);
  s.frames[4] = compressFrame(manhattan.data(), count * 4);
  if (records > 0) s.frames[5] = compressFrame(copies.data(), records * sizeof(Voxel));
  return s;
}

// Reads header, footer and index, and checks that they fit each other and the file size, so that
// callers can size arrays and compute file positions from the result. The frames of the segments
// are not opened here.
SegmentIndex readIndex(int fd, std::uint64_t file_size, Geometry& geometry) {
  // Keeps the subtraction of the footer size below from wrapping around.
  if (file_size < kHeaderBytes + kFooterBytes) throw InputError("the file is too short for a segmented octree");
  char header[kHeaderBytes], footer[kFooterBytes];
  readAt(fd, header, kHeaderBytes, 0);
  readAt(fd, footer, kFooterBytes, file_size - kFooterBytes);
  if (std::memcmp(footer + 16, kMagic, 8) != 0)
    throw InputError("the file's end is not that of a segmented octree file (truncated?)");
  ByteReader head(header + 8, 8);
  const std::uint32_t version = head.get<std::uint32_t>();
  if (version != kOctreeFormatSegmented && version != kOctreeFormatBisector)
    throw InputError("unknown octree file format version " + std::to_string(version) + " (this program reads 1 to " +
                     std::to_string(kOctreeFormatVersion) + "; was it written by a newer vorlax_octree?)");
  const std::uint32_t segment_nodes = head.get<std::uint32_t>();
  ByteReader foot(footer, 16);
  const std::uint64_t index_offset = foot.get<std::uint64_t>(), index_length = foot.get<std::uint64_t>();
  const std::uint64_t index_end = file_size - kFooterBytes;
  // The index has to fill the space up to the footer exactly. In a file of 1000 bytes it ends at
  // 976, so an offset of 900 demands a length of 76. The offset is compared first so that the
  // subtraction cannot wrap.
  if (index_offset < kHeaderBytes || index_offset > index_end || index_length != index_end - index_offset)
    throw InputError("the segment index lies outside the file");

  std::vector<char> frame(index_length);
  readAt(fd, frame.data(), frame.size(), index_offset);
  // This context only serves to learn the content size, which is needed to allocate the output;
  // decompressFrame then decodes from the start with a context of its own.
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) throw std::bad_alloc();
  LZ4F_frameInfo_t info;
  std::size_t header_size = frame.size();
  const std::size_t code = LZ4F_getFrameInfo(ctx, &info, frame.data(), &header_size);
  // Freed before the result is examined, so the throws below leak nothing. `info` is a plain
  // struct of ours and stays valid.
  LZ4F_freeDecompressionContext(ctx);
  if (LZ4F_isError(code)) throw InputError(std::string("the segment index is damaged (") + LZ4F_getErrorName(code) + ")");
  // Checked before the allocation it guards: an index frame of 100 bytes may declare at most 25664
  // bytes.
  if (info.contentSize > index_length * kMaxLz4Expansion + kFrameSlackBytes)
    throw InputError("the segment index declares more data than it can hold");
  std::vector<char> bytes(info.contentSize);
  decompressFrame(frame.data(), frame.size(), bytes.data(), bytes.size(), "the segment index");

  ByteReader in(bytes.data(), bytes.size());
  SegmentIndex index;
  index.version = version;
  index.nodes = in.get<std::uint64_t>();
  index.records = in.get<std::uint64_t>();
  index.segment_nodes = in.get<std::uint32_t>();
  const std::uint64_t segments = in.get<std::uint64_t>();
  // The arrays lie between the segment count and the segment entries, and must be read at this
  // point for the entries to start at the right byte.
  geometry.fields([&](auto& values) { in.getAll(values); });
  if (index.nodes == 0) throw InputError("the octree has no nodes");
  if (index.segment_nodes != segment_nodes || segment_nodes == 0 || segment_nodes % 64 != 0)
    throw InputError("invalid segment size " + std::to_string(segment_nodes));
  // The node count divided by the segment size, rounded up: 150000 nodes in segments of 65536 make
  // 3. Each entry takes 24 + 16 * 6 = 120 bytes, so the second test keeps a wrong count from
  // causing a huge resize.
  if (segments != (index.nodes + segment_nodes - 1) / segment_nodes ||
      segments > in.left() / (24 + 16 * kColumns))
    throw InputError("the segment index does not match the node count " + std::to_string(index.nodes));
  index.segments.resize(segments);
  // Running totals of what the earlier segments took up. Frames must follow each other without gap
  // or overlap, the first one right behind the header.
  std::uint64_t next_offset = kHeaderBytes, record = 0;
  for (std::uint64_t i = 0; i < segments; ++i) {
    SegmentEntry& e = index.segments[i];
    e.first_key = in.get<std::uint64_t>();
    e.first_record = in.get<std::uint64_t>();
    e.nodes = in.get<std::uint32_t>();
    e.records = in.get<std::uint32_t>();
    // For 150000 nodes in segments of 65536, segments 0 and 1 have 65536 nodes and segment 2 has
    // the remaining 18928.
    const std::uint64_t expected_nodes = std::min<std::uint64_t>(segment_nodes, index.nodes - i * segment_nodes);
    // A node names at most one record, and each stored record belongs to one node, so a segment
    // cannot have more records than nodes.
    if (e.nodes != expected_nodes || e.first_record != record || e.records > e.nodes)
      throw InputError("the segment index is inconsistent at segment " + std::to_string(i));
    record += e.records;
    for (int c = 0; c < kColumns; ++c) {
      ColumnPlace& p = e.columns[c];
      p.offset = in.get<std::uint64_t>();
      p.length = in.get<std::uint64_t>();
      const std::uint64_t bytes_held = (c == 5 ? e.records : e.nodes) * kColumnItemBytes[c];
      // Once the offset equals next_offset it is known not to exceed index_offset, so the
      // subtraction in the second test cannot wrap. The last test ties an empty column to a
      // missing frame and a non-empty one to a present frame.
      if (p.offset != next_offset || p.length > index_offset - p.offset ||
          bytes_held > p.length * kMaxLz4Expansion + kFrameSlackBytes || (bytes_held == 0) != (p.length == 0))
        throw InputError("the segment index is inconsistent at segment " + std::to_string(i) + " (" +
                         kColumnNames[c] + ")");
      next_offset += p.length;
    }
  }
  // Together with the checks in the loop this accounts for every byte between the header and the
  // index, and for every byte of the index.
  if (record != index.records || next_offset != index_offset || in.left() != 0)
    throw InputError("the segment index is inconsistent with the segments");
  return index;
}

// One segment's columns, decoded into `d` from node `first` and record
// `first_record` on (arrays sized by the caller; leaf flags into `leaf`).
void readSegment(int fd, const SegmentEntry& e, std::size_t segment, Octree::NodeData& d, std::size_t first,
                 std::size_t first_record, std::uint8_t* leaf) {
  // Same order as kColumnItemBytes and kColumnNames. Each segment writes only to its own ranges of
  // these arrays, which lets readSegments decode several at once.
  void* outs[kColumns] = {d.keys.data() + first, d.scale.data() + first, d.histogram_idx.data() + first, leaf,
                          d.manhattan_distance.data() + first, d.histograms.data() + first_record};
  std::vector<char> frame;
  for (int c = 0; c < kColumns; ++c) {
    const ColumnPlace& p = e.columns[c];
    // Only the records column can be empty, as readIndex admits no segment without nodes.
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
  // The index expected at the next node that has a record. For first_record 10 and 2 records, the
  // indices 10, -1, 11 pass and end at 12; 11, 10 fail at once.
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
  // Running sums give each segment its place before any is decoded: segments of 65536 and 18928
  // nodes yield 0, 65536 and 84464, the last being the total.
  for (std::size_t k = 0; k < segments.size(); ++k) {
    node_at[k + 1] = node_at[k] + index.segments[segments[k]].nodes;
    record_at[k + 1] = record_at[k] + index.segments[segments[k]].records;
  }
  Octree::NodeData all;
  std::vector<std::uint8_t> leaf;
  // All arrays get their final size before the parallel loop, because the threads hold pointers
  // into them and a later resize could move them.
  try {
    resizePrefaulted(all.keys, node_at.back());
    resizePrefaulted(all.scale, node_at.back());
    resizePrefaulted(all.histogram_idx, node_at.back());
    resizePrefaulted(all.manhattan_distance, node_at.back());
    resizePrefaulted(all.histograms, record_at.back());
    leaf.resize(node_at.back());
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("out of memory while reading the node data");
  }
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (std::size_t k = 0; k < segments.size(); ++k) {
    // An OpenMP loop cannot be left early, so the remaining rounds are skipped one by one after a
    // failure.
    if (errors.failed()) continue;
    // An exception must not leave an OpenMP region. It is caught inside the loop and thrown again
    // behind it by rethrow().
    errors.capture([&] {
      readSegment(fd, index.segments[segments[k]], segments[k], all, node_at[k], record_at[k], leaf.data() + node_at[k]);
    });
  }
  errors.rethrow();
  // Flags are decoded as bytes and packed only now: neighbours in a vector<bool> share a word, so
  // threads writing next to each other would disturb one another. histogram_idx still holds
  // file-wide record numbers here, which are positions in `all.histograms` only if every segment
  // was read.
  all.is_leaf.assign(leaf.begin(), leaf.end());
  return all;
}

}  // namespace

bool isSegmentedOctreeFile(const std::string& filename) {
  FileDescriptor f;
  f.fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw IoError(std::strerror(errno));
  char magic[sizeof(kMagic)];
  ssize_t n;
  do n = ::pread(f.fd, magic, sizeof(magic), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw IoError(std::string("read error: ") + std::strerror(errno));
  // A file shorter than the magic is no error but simply not segmented; loadOctree then goes on to
  // try it as one LZ4 frame.
  return n == static_cast<ssize_t>(sizeof(magic)) && std::memcmp(magic, kMagic, sizeof(magic)) == 0;
}

void saveSegmentedOctree(const std::string& filename, const Octree& octree, std::uint32_t segment_nodes) {
  const Octree::NodeData& d = octree.node_data;
  // Refused before any file is created.
  if (segment_nodes == 0 || segment_nodes % 64 != 0) throw std::logic_error("segment size must be a multiple of 64");
  AtomicFile output(filename);
  FileDescriptor f;
  f.fd = ::open(output.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.fd < 0) throw IoError("cannot write octree file '" + filename + "': " + std::strerror(errno));
  try {
    ByteWriter header;
    for (char c : kMagic) header.put(c);
    // The version follows from the tree itself, so the file says correctly which kind of distances
    // its histograms hold.
    header.put(octree.bisector_distances ? kOctreeFormatBisector : kOctreeFormatSegmented);
    header.put(segment_nodes);
    writeAll(f.fd, header.bytes().data(), header.bytes().size());

    const std::size_t n = d.keys.size();
    const std::size_t segments = (n + segment_nodes - 1) / segment_nodes;
    // Where each segment's records start: its nodes' records follow those
    // of the segments before it.
    std::vector<std::uint64_t> first_record(segments + 1, 0);
    for (std::size_t s = 0; s < segments; ++s) {
      const std::size_t end = std::min(n, (s + 1) * segment_nodes);
      std::uint64_t records = 0;
      // Adds 1 for each node that has a record. The test must agree with the one in
      // compressSegment, or the record numbers of later segments would be off.
      for (std::size_t i = s * segment_nodes; i < end; ++i) records += d.histogram_idx[i] >= 0;
      // Segments with 3, 0 and 5 records get the starts 0, 3 and 3, with 8 as the total. Knowing
      // them beforehand makes the segments independent, so they can be compressed in any order.
      first_record[s + 1] = first_record[s] + records;
    }
    std::vector<SegmentEntry> entries(segments);
    std::uint64_t offset = kHeaderBytes;
    std::vector<CompressedSegment> batch;
    for (std::size_t begin = 0; begin < segments; begin += kWriteBatchSegments) {
      const std::size_t count = std::min(kWriteBatchSegments, segments - begin);
      batch.assign(count, CompressedSegment());
      RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1)
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t s = begin + k, first = s * segment_nodes;
        errors.capture([&] {
          batch[k] = compressSegment(d, first, std::min<std::size_t>(segment_nodes, n - first), first_record[s]);
        });
      }
      // Errors surface before anything of this batch is written.
      errors.rethrow();
      for (std::size_t k = 0; k < count; ++k) {
        SegmentEntry& e = entries[begin + k];
        e = batch[k].entry;
        for (int c = 0; c < kColumns; ++c) {
          // Offsets are given out in writing order, segment by segment and column by column, which
          // is the order readIndex insists on. An empty frame gets the current offset and length
          // 0.
          e.columns[c] = {offset, batch[k].frames[c].size()};
          offset += batch[k].frames[c].size();
          writeAll(f.fd, batch[k].frames[c].data(), batch[k].frames[c].size());
        }
      }
    }

    ByteWriter index;
    // This sequence of fields is mirrored in readIndex; a change on one side needs the same change
    // on the other.
    index.put<std::uint64_t>(n);
    index.put<std::uint64_t>(first_record[segments]);
    index.put(segment_nodes);
    index.put<std::uint64_t>(segments);
    Geometry::of(octree).fields([&](const auto& values) { index.putAll(values); });
    for (const SegmentEntry& e : entries) {
      index.put(e.first_key);
      index.put(e.first_record);
      index.put(e.nodes);
      index.put(e.records);
      for (const ColumnPlace& p : e.columns) {
        index.put(p.offset);
        index.put(p.length);
      }
    }
    const std::vector<char> index_frame = compressFrame(index.bytes().data(), index.bytes().size());
    writeAll(f.fd, index_frame.data(), index_frame.size());
    ByteWriter footer;
    // After the last column `offset` points just behind it, which is where the index frame was
    // written.
    footer.put<std::uint64_t>(offset);
    footer.put<std::uint64_t>(index_frame.size());
    for (char c : kMagic) footer.put(c);
    writeAll(f.fd, footer.bytes().data(), footer.bytes().size());
    const int fd = f.fd;
    // Given up before closing, so the destructor does not close the same descriptor again if the
    // next line throws.
    f.fd = -1;
    // Some write errors are reported only by close, so it has to succeed before the file is
    // committed.
    if (::close(fd) != 0) throw IoError(std::string("close failed: ") + std::strerror(errno));
  } catch (const std::bad_alloc&) {
    // Passed on unchanged: running out of memory is not a failure to write the file.
    throw;
  } catch (const std::exception& e) {
    throw IoError("cannot write octree file '" + filename + "': " + e.what());
  }
  // Reached only when every write and the close have succeeded; until then the data is under the
  // temporary path alone.
  output.commit();
}

// Returns the keys of one of `parts` contiguous runs of segments, in file order, and the matching
// leaf flags if `leaf` is given. Only these columns are read, so the cost is far below that of
// loading the nodes.
std::vector<std::uint64_t> readSegmentedKeys(const std::string& filename, std::size_t part, std::size_t parts,
                                             std::vector<std::uint8_t>* leaf) {
  FileDescriptor f;
  f.fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw IoError(std::strerror(errno));
  struct stat st;
  if (fstat(f.fd, &st) != 0) throw IoError(std::strerror(errno));
  Geometry geometry;
  const SegmentIndex index = readIndex(f.fd, static_cast<std::uint64_t>(st.st_size), geometry);
  if (parts == 0 || part >= parts) throw std::invalid_argument("readSegmentedKeys: no such part");
  const std::size_t count = index.segments.size();
  // The end of one part is the start of the next, so the parts cover each segment once: 10
  // segments in 3 parts give 0-3, 3-6 and 6-10, ends excluded. With more parts than segments some
  // parts are empty.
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
      // Leaves the lambda only, which ends the work on this segment; the loop goes on.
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

// Loads the whole tree when `selector` is null, else the nodes it selects. The tree's geometry and
// version flag are set last, after the node data has been checked.
std::unique_ptr<Octree> loadSegmentedOctree(const std::string& filename, const ShareSelector* selector) {
  FileDescriptor f;
  f.fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw IoError(std::strerror(errno));
  struct stat st;
  if (fstat(f.fd, &st) != 0) throw IoError(std::strerror(errno));
  auto tree = std::make_unique<Octree>();
  Geometry geometry;
  const SegmentIndex index = readIndex(f.fd, static_cast<std::uint64_t>(st.st_size), geometry);

  // The segments to read: all, or those whose key span (between its first
  // key and the next segment's) holds a requested key.
  std::vector<std::size_t> wanted;
  for (std::size_t s = 0; s < index.segments.size(); ++s) {
    const std::uint64_t high = index.segments[s].first_key;
    // Keys descend, so the segment's keys lie above the next segment's first key. With first keys
    // 900 and 500, segment 0 is searched for 501 to 900. The last segment reaches down to 0.
    const std::uint64_t low = s + 1 < index.segments.size() ? index.segments[s + 1].first_key + 1 : 0;
    // The test low <= high passes over segments whose first keys do not descend. A hit says only
    // that the span holds a requested key, not that the segment does.
    if (!selector || (low <= high && selector->touches(low, high))) wanted.push_back(s);
  }
  if (!selector) {
    std::vector<std::size_t> node_at, record_at;
    // With every segment read in order, file-wide record numbers equal positions in the array, so
    // nothing has to be renumbered.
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
      // The first segment is taken whatever its size, otherwise one larger than the limit would
      // keep the loop from advancing. Segments of 65536 nodes go four to a batch.
      while (end < wanted.size() && (end == first || nodes + index.segments[wanted[end]].nodes <= kShareBatchNodes))
        nodes += index.segments[wanted[end++]].nodes;
      const std::vector<std::size_t> batch(wanted.begin() + std::ptrdiff_t(first), wanted.begin() + std::ptrdiff_t(end));
      std::vector<std::size_t> node_at, record_at;
      Octree::NodeData part = readSegments(f.fd, index, batch, node_at, record_at);
      std::vector<std::int64_t> record_bases(batch.size());
      // The difference between a record's number in the file and its position in this batch. A
      // segment with first_record 5000 placed at 300 has base 4700, so record 5002 lies at 302.
      for (std::size_t b = 0; b < batch.size(); ++b)
        record_bases[b] = static_cast<std::int64_t>(index.segments[batch[b]].first_record) -
                          static_cast<std::int64_t>(record_at[b]);
      keepSelectedNodes(part, node_at, record_bases, *selector);
      // Taken before this batch's records are appended: its indices count from the batch's own
      // first record and must move up by what the share already holds.
      const std::int32_t record_base = static_cast<std::int32_t>(share.histograms.size());
      for (std::int32_t& h : part.histogram_idx)
        if (h >= 0) h += record_base;
      // Batches are appended in file order, which keeps the keys of the share descending as
      // nodeDataProblem demands.
      forEachNodeColumn(share, part, [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); });
      share.histograms.insert(share.histograms.end(), part.histograms.begin(), part.histograms.end());
      first = end;
    }
    // A share may rightly end up with no nodes, which nodeDataProblem would report as incomplete,
    // so it is not asked then.
    const std::string problem = share.keys.empty() ? "" : nodeDataProblem(share);
    if (!problem.empty()) throw InputError(problem);
  }
  // Nothing after this point reports bad data, so a file that fails its checks leaves the
  // process-wide bin tables as they were.
  geometry.applyTo(*tree);
  tree->bisector_distances = index.version == kOctreeFormatBisector;
  return tree;
}

}  // namespace octree_io_internal
