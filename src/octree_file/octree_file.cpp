#include "octree_file/octree_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <cereal/archives/portable_binary.hpp>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "util/errors.h"
#include "util/huge_pages.h"
#include "octree_file/lz4_filter.h"
#include "octree_file/frames.h"
#include "octree_file/segments.h"
#include "util/progress.h"
#include "util/temporary_file.h"

namespace vorlax {

namespace octree_io_internal {
namespace {

// Buffers of the streams between archive, filter and file, and of the
// compression filters themselves.
constexpr std::streamsize kStreamBufferSize = 32768;
constexpr std::streamsize kFilterBufferSize = 4096;
// Reading goes through larger buffers: hundreds of megabytes pass the chain,
// and every buffer refill is a round of calls through its layers.
constexpr std::streamsize kReadStreamBufferSize = std::streamsize(1) << 20;
constexpr std::streamsize kReadFilterBufferSize = std::streamsize(1) << 18;
// Large arrays are read in pieces of this many bytes, so that a corrupt count
// ends in a short read instead of one huge allocation.
constexpr std::uint64_t kReadChunkBytes = std::uint64_t(1) << 22;
// LZ4 cannot expand data by more than a factor of about 255
// (kMaxLz4Expansion); this bounds the decompressed size of a file from its
// compressed size.
constexpr std::uint64_t kLz4SlackBytes = std::uint64_t(1) << 20;

static_assert(sizeof(Voxel) == 64 && std::is_trivially_copyable<Voxel>::value,
              "histogram records are moved as raw 64-byte blocks");
static_assert(offsetof(Voxel, distance_hist) == 40, "Voxel layout");

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string errnoText(int err) { return std::strerror(err); }

// Stream ends over a C file that report every failure as an exception (a
// short write that the stream layers would silently retry or drop, a read
// error that would look like the end of the file).
//
// The stream layers swallow exceptions thrown while they flush on closing,
// so a write error is also recorded in `*error` (errno value) for the
// caller to check after the chain has been closed.
class FileSink {
 public:
  typedef char char_type;
  typedef boost::iostreams::sink_tag category;
  FileSink(std::FILE* f, int* error) : f_(f), error_(error) {}
  std::streamsize write(const char* s, std::streamsize n) {
    if (*error_ != 0) throw IoError("write error: " + errnoText(*error_));
    if (n > 0 && std::fwrite(s, 1, static_cast<std::size_t>(n), f_) != static_cast<std::size_t>(n)) {
      *error_ = errno != 0 ? errno : EIO;
      throw IoError("write error: " + errnoText(*error_));
    }
    return n;
  }

 private:
  std::FILE* f_;
  int* error_;
};

class FileSource {
 public:
  typedef char char_type;
  typedef boost::iostreams::source_tag category;
  explicit FileSource(std::FILE* f) : f_(f) {}
  std::streamsize read(char* s, std::streamsize n) {
    const std::size_t got = std::fread(s, 1, static_cast<std::size_t>(n), f_);
    if (got == 0) {
      if (std::ferror(f_)) throw IoError("read error: " + errnoText(errno));
      return -1;
    }
    return static_cast<std::streamsize>(got);
  }

 private:
  std::FILE* f_;
};

// A stream buffer that only counts the bytes written into it.
class CountingBuffer : public std::streambuf {
 public:
  std::uint64_t count() const { return count_; }

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count_ += static_cast<std::uint64_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++count_;
    return traits_type::not_eof(c);
  }

 private:
  std::uint64_t count_ = 0;
};

template <class Archive>
const ArchiveContext* findContext(Archive& ar) {
  const auto* wrapped = dynamic_cast<const ContextArchive<Archive>*>(&ar);
  return wrapped ? &wrapped->context : nullptr;
}

template <class Archive>
void writeCount(Archive& ar, std::uint64_t n) {
  cereal::size_type v = n;
  ar(cereal::make_size_tag(v));
}

// What the rest of the stream can still hold, in bytes. Every count is
// checked against it before memory is taken for its array, and every item
// read is taken off it.
class StreamBudget {
 public:
  // The endianness flag and the format version precede the octree.
  static constexpr std::uint64_t kPreamble = 1 + sizeof(std::uint32_t);

  explicit StreamBudget(const ArchiveContext* ctx)
      : left_(ctx ? ctx->max_stream_bytes : std::numeric_limits<std::uint64_t>::max()),
        declared_(ctx && ctx->declared_size) {
    take(kPreamble);
  }

  // Checks that `count` elements of `elem_size` bytes can follow and
  // returns how many to make room for now: all of them when the stream
  // declares its size, else one chunk (the vector then grows as data
  // actually arrives, so a count the stream cannot back costs no memory).
  std::uint64_t room(std::uint64_t count, std::size_t elem_size, const char* what) const {
    if (count > left_ / elem_size)
      throw InputError(std::string("count of ") + what + " (" + std::to_string(count) +
                       ") is larger than the file can hold");
    return declared_ ? count : std::min<std::uint64_t>(count, std::max<std::uint64_t>(1, kReadChunkBytes / elem_size));
  }

  void take(std::uint64_t bytes) { left_ = bytes < left_ ? left_ - bytes : 0; }

 private:
  std::uint64_t left_;
  bool declared_;
};

template <class Archive>
std::uint64_t readCount(Archive& ar, StreamBudget& budget) {
  cereal::size_type n = 0;
  ar(cereal::make_size_tag(n));
  budget.take(sizeof(n));
  return n;
}

template <class T, class Vec>
void reserveFor(Vec& v, std::uint64_t count, const StreamBudget& budget, const char* what) {
  reserveHuge(v, budget.room(count, sizeof(T), what));
}

struct AnyValues {
  template <class T>
  void operator()(const std::vector<T>&, std::size_t, std::size_t) const {}
};

// Reads `count` numbers in chunks; `check(v, begin, end)` sees each chunk as
// it arrives and throws on a value that cannot be, so that an invalid array
// is refused before the rest of it takes memory.
template <class Archive, class T, class Check = AnyValues>
void readArray(Archive& ar, std::vector<T>& v, std::uint64_t count, StreamBudget& budget, const char* what,
               const Check& check = Check()) {
  static_assert(std::is_arithmetic<T>::value, "arrays of numbers only");
  v.clear();
  reserveFor<T>(v, count, budget, what);
  const std::uint64_t chunk = std::max<std::uint64_t>(1, kReadChunkBytes / sizeof(T));
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t n = std::min(chunk, count - done);
    v.resize(done + n);
    ar(cereal::binary_data(v.data() + done, n * sizeof(T)));
    check(v, done, done + n);
    done += n;
  }
  budget.take(count * sizeof(T));
}

// Keys must be nonzero and strictly descending.
struct DescendingKeys {
  void operator()(const std::vector<std::uint64_t>& keys, std::size_t begin, std::size_t end) const {
    const std::string problem = keyOrderProblem(keys, begin, end);
    if (!problem.empty()) throw InputError(problem);
  }
};

// A histogram index names no record (-1) or one of at most `nodes` records.
struct RecordIndices {
  std::uint64_t nodes;
  void operator()(const std::vector<std::int32_t>& index, std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i)
      if (index[i] < -1 || static_cast<std::uint64_t>(std::max(index[i], 0)) >= nodes)
        throw InputError("node_data is inconsistent: histogram_idx " + std::to_string(index[i]) + " of node " +
                         std::to_string(i) + " names no record of a tree of " + std::to_string(nodes) + " nodes.");
  }
};

template <class Archive, class T>
void writeArray(Archive& ar, const std::vector<T>& v) {
  static_assert(std::is_arithmetic<T>::value, "arrays of numbers only");
  writeCount(ar, v.size());
  if (!v.empty()) ar(cereal::binary_data(v.data(), v.size() * sizeof(T)));
}

template <class Archive>
void serializeRecordFields(Archive& ar, Voxel& v) {
  for (PackedOrientation& o : v.orientations) ar(o.theta, o.phi, o.weight.bits);
  for (Half& h : v.distance_hist) ar(h.bits);
  ar(v.r.bits, v.g.bits, v.b.bits, v.hist_sum.bits);
}

template <class Archive>
void readRecords(Archive& ar, std::vector<Voxel>& v, std::uint64_t count, const ArchiveContext* ctx,
                 StreamBudget& budget) {
  v.clear();
  reserveFor<Voxel>(v, count, budget, "histogram records");
  const std::uint64_t chunk = kReadChunkBytes / sizeof(Voxel);
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t n = std::min(chunk, count - done);
    v.resize(done + n);
    Voxel* first = v.data() + done;
    if (ctx) {
      // The record layout in memory is the stream layout: copy the bytes
      // and fix the byte order of the halves afterwards.
      ar(cereal::binary_data(reinterpret_cast<std::uint8_t*>(first), n * sizeof(Voxel)));
      if (ctx->swap_bytes) std::for_each(first, first + n, swapRecordHalves);
    } else {
      std::for_each(first, first + n, [&](Voxel& rec) { serializeRecordFields(ar, rec); });
    }
    done += n;
  }
  budget.take(count * sizeof(Voxel));
}

template <class Archive>
void writeRecords(Archive& ar, const std::vector<Voxel>& v, const ArchiveContext* ctx) {
  writeCount(ar, v.size());
  if (v.empty()) return;
  if (ctx && !ctx->swap_bytes) {
    ar(cereal::binary_data(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(Voxel)));
  } else {
    for (Voxel rec : v) serializeRecordFields(ar, rec);
  }
}

template <class Archive>
void readLeafFlags(Archive& ar, std::vector<bool>& v, std::uint64_t count, StreamBudget& budget) {
  v.clear();
  reserveFor<std::uint8_t>(v, count, budget, "leaf flags");
  std::vector<std::uint8_t> buf;
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t n = std::min(kReadChunkBytes, count - done);
    buf.resize(n);
    ar(cereal::binary_data(buf.data(), n));
    for (std::uint8_t b : buf) {
      if (b > 1) throw InputError("leaf flag " + std::to_string(b) + " is neither 0 nor 1");
      v.push_back(b != 0);
    }
    done += n;
  }
  budget.take(count);
}

template <class Archive>
void writeLeafFlags(Archive& ar, const std::vector<bool>& v) {
  writeCount(ar, v.size());
  std::vector<std::uint8_t> buf;
  for (std::size_t done = 0; done < v.size();) {
    const std::size_t n = std::min<std::size_t>(kReadChunkBytes, v.size() - done);
    buf.resize(n);
    for (std::size_t i = 0; i < n; ++i) buf[i] = v[done + i] ? 1 : 0;
    ar(cereal::binary_data(buf.data(), n));
    done += n;
  }
}

void checkCount(std::uint64_t count, std::uint64_t nodes, const char* what) {
  if (count != nodes)
    throw InputError(std::string("number of ") + what + " (" + std::to_string(count) +
                             ") differs from the number of nodes (" + std::to_string(nodes) + ")");
}

}  // namespace

}  // namespace octree_io_internal

template <class Archive>
void Octree::save(Archive& ar, std::uint32_t /*version*/) const {
  using namespace octree_io_internal;
  if (node_data.keys.empty()) throw FatalError("Cannot save octree. node_data is incomplete.");
  const ArchiveContext* ctx = findContext(ar);

  writeArray(ar, node_data.keys);
  ar(coord_offset[0], coord_offset[1], coord_offset[2]);
  writeArray(ar, node_data.scale);
  writeArray(ar, node_data.histogram_idx);
  writeRecords(ar, node_data.histograms, ctx);
  writeLeafFlags(ar, node_data.is_leaf);
  writeArray(ar, node_data.manhattan_distance);
  ar(cereal::binary_data(bbox_min.data(), 3 * sizeof(float)));
  ar(cereal::binary_data(bbox_max.data(), 3 * sizeof(float)));
  ar(cereal::binary_data(&voxel_size[0], sizeof(voxel_size)));
  ar(cereal::binary_data(&inv_voxel_size[0], sizeof(inv_voxel_size)));
  ar(cereal::binary_data(&Voxel::distance_hist_bin_levels[0], sizeof(Voxel::distance_hist_bin_levels)));
  ar(cereal::binary_data(&Voxel::distance_hist_bin_center[0], sizeof(Voxel::distance_hist_bin_center)));
  ar(cereal::binary_data(&Voxel::distance_hist_bin_weight[0], sizeof(Voxel::distance_hist_bin_weight)));
}

template <class Archive>
void Octree::load(Archive& ar, std::uint32_t version) {
  using namespace octree_io_internal;
  const ArchiveContext* ctx = findContext(ar);
  if (version == kOctreeFormatSegmented || version == kOctreeFormatBisector)
    throw InputError("a version " + std::to_string(version) + " octree file is not one LZ4 frame");
  bisector_distances = version == kOctreeFormatFramed;
  if (version < kOctreeFormatUnchecked || version > kOctreeFormatVersion)
    throw InputError("unknown octree file format version " + std::to_string(version) + " (this program reads " +
                     std::to_string(kOctreeFormatUnchecked) + " to " + std::to_string(kOctreeFormatVersion) +
                     "; was it written by a newer vorlax_octree?)");
  if (version >= kOctreeFormatChecksummed && ctx && !ctx->checksummed)
    throw InputError("the LZ4 frame of a version " + std::to_string(version) +
                     " octree file must carry a content checksum");
  StreamBudget budget(ctx);
  const char* item = "the number of nodes";
  try {
    const std::uint64_t n = readCount(ar, budget);
    if (n == 0) throw InputError("the octree has no nodes");
    item = "keys";
    readArray(ar, node_data.keys, n, budget, "keys", DescendingKeys());
    item = "coord_offset";
    ar(coord_offset[0], coord_offset[1], coord_offset[2]);
    budget.take(sizeof(coord_offset));
    item = "scale";
    std::uint64_t count = readCount(ar, budget);
    checkCount(count, n, "scale entries");
    readArray(ar, node_data.scale, count, budget, "scale entries");
    item = "histogram_idx";
    count = readCount(ar, budget);
    checkCount(count, n, "histogram_idx entries");
    readArray(ar, node_data.histogram_idx, count, budget, "histogram_idx entries", RecordIndices{n});
    item = "histogram records";
    count = readCount(ar, budget);
    // A node has at most one record.
    if (count > n)
      throw InputError("number of histogram records (" + std::to_string(count) + ") is larger than the number of nodes (" +
                       std::to_string(n) + ")");
    readRecords(ar, node_data.histograms, count, ctx, budget);
    item = "is_leaf";
    count = readCount(ar, budget);
    checkCount(count, n, "is_leaf entries");
    readLeafFlags(ar, node_data.is_leaf, count, budget);
    item = "manhattan_distance";
    count = readCount(ar, budget);
    checkCount(count, n, "manhattan_distance entries");
    readArray(ar, node_data.manhattan_distance, count, budget, "manhattan_distance entries");
    item = "the geometry";
    ar(cereal::binary_data(bbox_min.data(), 3 * sizeof(float)));
    ar(cereal::binary_data(bbox_max.data(), 3 * sizeof(float)));
    ar(cereal::binary_data(&voxel_size[0], sizeof(voxel_size)));
    ar(cereal::binary_data(&inv_voxel_size[0], sizeof(inv_voxel_size)));
    item = "the histogram bin tables";
    float levels[9], centers[8], weights[8];
    ar(cereal::binary_data(&levels[0], sizeof(levels)));
    ar(cereal::binary_data(&centers[0], sizeof(centers)));
    ar(cereal::binary_data(&weights[0], sizeof(weights)));

    item = "the node data";
    const std::string problem = nodeDataProblem(node_data);
    if (!problem.empty()) throw InputError(problem);

    // The surface program works with the bins of the builder run that wrote
    // the file.
    std::copy(levels, levels + 9, Voxel::distance_hist_bin_levels);
    std::copy(centers, centers + 8, Voxel::distance_hist_bin_center);
    std::copy(weights, weights + 8, Voxel::distance_hist_bin_weight);
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError(std::string("out of memory while reading ") + item);
  } catch (const IoError& e) {
    throw IoError(std::string(e.what()) + " (while reading " + item + ")");
  } catch (const std::exception& e) {
    throw InputError(std::string(e.what()) + " (while reading " + item + ")");
  }
}

template void Octree::save<cereal::PortableBinaryOutputArchive>(cereal::PortableBinaryOutputArchive&,
                                                                 std::uint32_t) const;
template void Octree::load<cereal::PortableBinaryInputArchive>(cereal::PortableBinaryInputArchive&, std::uint32_t);

void saveOctree(const std::string& filename, const Octree& octree, std::uint32_t version,
                std::uint32_t segment_nodes) {
  using namespace octree_io_internal;
  progress::out() << " saving octree to file " << filename << " .." << std::flush;

  // Refuse before the file is touched, so that no incomplete file is left.
  const std::string problem = nodeDataProblem(octree.node_data);
  if (!problem.empty()) throw FatalError("Cannot save octree. " + problem);
  if (version == kOctreeFormatSegmented || version == kOctreeFormatBisector || version == kOctreeFormatFramed) {
    saveSegmentedOctree(filename, octree, version, segment_nodes);
    progress::out() << " done\n";
    return;
  }
  if (version != kOctreeFormatChecksummed)
    throw std::logic_error("octree files are written in format version 2, 3, 4 or 5, not " + std::to_string(version));
  if (octree.bisector_distances)
    throw std::logic_error("format version 2 cannot say that the histograms hold distances along bisectors");

  // The frame header declares the archive's size, which the reader uses to
  // bound its memory: a first pass only counts the bytes.
  std::uint64_t archive_bytes = 0;
  {
    CountingBuffer counter;
    std::ostream counting(&counter);
    {
      ArchiveContext ctx;
      ContextArchive<cereal::PortableBinaryOutputArchive> ar(ctx, counting);
      ar(octree);
    }
    archive_bytes = counter.count();
  }

  // The file appears whole or not at all; a failure leaves the path as it was.
  AtomicFile output(filename);
  FilePtr file(std::fopen(output.path().c_str(), "wb"));
  if (!file) throw IoError("cannot write octree file '" + filename + "': " + errnoText(errno));
  // The chain below hands on blocks of kStreamBufferSize bytes already.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);

  int write_error = 0;
  try {
    boost::iostreams::filtering_ostream out;
    out.push(lz4_compressor(kFilterBufferSize, archive_bytes), kStreamBufferSize);
    out.push(FileSink(file.get(), &write_error), kStreamBufferSize);
    {
      ArchiveContext ctx;  // the archive writes in the machine's byte order
      ContextArchive<cereal::PortableBinaryOutputArchive> ar(ctx, out);
      ar(octree);
    }
    out.reset();  // ends the LZ4 frame and flushes everything into the file
    if (write_error != 0) throw IoError("write error: " + errnoText(write_error));
    std::FILE* f = file.release();
    if (std::fclose(f) != 0) throw IoError("close failed: " + errnoText(errno));
  } catch (const std::exception& e) {
    throw IoError("cannot write octree file '" + filename + "': " + e.what());
  }
  output.commit();
  progress::out() << " done\n";
}

std::unique_ptr<Octree> loadOctree(const std::string& filename) {
  using namespace octree_io_internal;
  progress::out() << " loading octree from file " << filename << " .." << std::flush;
  const std::string prefix = "cannot load octree file '" + filename + "': ";

  FilePtr file(std::fopen(filename.c_str(), "rb"));
  if (!file) throw IoError(prefix + errnoText(errno));
  std::unique_ptr<Octree> segmented = withFileContext(prefix, [&]() -> std::unique_ptr<Octree> {
    if (!isSegmentedOctreeFile(filename)) return nullptr;
    return loadSegmentedOctree(filename, nullptr);
  });
  if (segmented) {
    progress::out() << " done\n";
    return segmented;
  }

  ArchiveContext ctx;
  struct stat st;
  if (fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode))
    ctx.max_stream_bytes = static_cast<std::uint64_t>(st.st_size) * kMaxLz4Expansion + kLz4SlackBytes;

  auto octree = std::make_unique<Octree>();
  withFileContext(prefix, [&] {
    boost::iostreams::filtering_istream in;
    in.push(lz4_decompressor(kReadFilterBufferSize), kReadStreamBufferSize);
    in.push(FileSource(file.get()), kReadStreamBufferSize);
    std::streambuf* buf = in.rdbuf();

    const int flag = buf->sgetc();
    if (flag == std::char_traits<char>::eof()) throw InputError("the file holds no data");
    if (flag != 0 && flag != 1)
      throw InputError("invalid endianness flag " + std::to_string(flag) + " (not an octree file?)");
    ctx.swap_bytes = (flag == 1) != kLittleEndianMachine;
    // The frame header has been decoded by now.
    const Lz4FrameFacts& frame = in.component<lz4_decompressor>(0)->filter().frameFacts();
    if (frame.content_size > 0) {
      ctx.max_stream_bytes = std::min(ctx.max_stream_bytes, frame.content_size);
      ctx.declared_size = true;
    }
    ctx.checksummed = frame.content_checksum;

    {
      ContextArchive<cereal::PortableBinaryInputArchive> ar(ctx, in);
      ar(*octree);
    }
    // Reading on to the end also verifies that the LZ4 frame is complete.
    if (buf->sgetc() != std::char_traits<char>::eof()) throw InputError("unexpected data after the octree");
  });
  progress::out() << " done\n";
  return octree;
}

std::uint64_t octreeFileIdentity(const std::string& filename) {
  using namespace octree_io_internal;
  constexpr std::uint64_t kTailBytes = std::uint64_t(1) << 16;
  return withFileContext("cannot read octree file '" + filename + "': ", [&] {
    const FileDescriptor f = FileDescriptor::openForReading(filename);
    const std::uint64_t size = f.size();
    const std::uint64_t tail = std::min(size, kTailBytes);
    std::vector<char> bytes(sizeof(size) + tail);
    std::memcpy(bytes.data(), &size, sizeof(size));
    readAt(f.fd, bytes.data() + sizeof(size), tail, size - tail);
    return std::uint64_t(XXH3_64bits(bytes.data(), bytes.size()));
  });
}

}  // namespace vorlax
