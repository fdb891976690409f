// The octree file: round trips, the exact inner byte layout, big-endian
// archives, the outer LZ4 frame with its checksums, format versions, memory
// bounded by the file's content, and the handling of broken files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <lz4frame.h>
#include <omp.h>

#include "dualgrid/balance_check.h"
#include "util/errors.h"
#include "octree_file/lz4_filter.h"
#include "octree_file/octree_file.h"
#include "support/thread_count.h"

using namespace vorlax;

// The largest single allocation made through operator new, to check that a
// count the file cannot back costs no memory.
static std::atomic<std::size_t> largest_allocation{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (n > seen && !largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n > 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "these tests build little-endian streams by hand");

using Bytes = std::vector<std::uint8_t>;

// Appends values to a byte stream in either byte order.
struct StreamWriter {
  bool big_endian = false;
  Bytes bytes;

  template <class T>
  StreamWriter& put(T value) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    if (big_endian) std::reverse(b, b + sizeof(T));
    bytes.insert(bytes.end(), b, b + sizeof(T));
    return *this;
  }
  template <class T>
  StreamWriter& putAll(const T* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(values[i]);
    return *this;
  }
};

Voxel sampleRecord(int seed) {
  FatVoxel f;
  f.orientations[0] = {Eigen::Vector3f(0.f, 0.6f, 0.8f), 3.5f + seed};
  f.orientations[1] = {Eigen::Vector3f(-1.f, 0.f, 0.f), 1.25f};
  for (int k = 0; k < 8; ++k) f.distance_hist[k] = 0.5f * k + seed;
  f.r = 0.25f;
  f.g = 0.5f + seed;
  f.b = 0.75f;
  f.hist_sum = 17.f + seed;
  return f;
}

void setGeometry(Octree& o) {
  o.coord_offset[0] = -5;
  o.coord_offset[1] = 7;
  o.coord_offset[2] = -2147483647;
  o.bbox_min = Eigen::Vector3f(-1.5f, 2.f, 0.25f);
  o.bbox_max = Eigen::Vector3f(3.f, 4.5f, 8.f);
  for (int l = 0; l <= kMaxLevel; ++l) {
    o.voxel_size[l] = 9.f / float(1 << l);
    o.inv_voxel_size[l] = 1.f / o.voxel_size[l];
  }
}

// Root only, with one histogram record.
void makeOneNodeTree(Octree& o) {
  setGeometry(o);
  o.node_data.keys = {1};
  o.node_data.scale = {0.125f};
  o.node_data.histogram_idx = {0};
  o.node_data.histograms = {sampleRecord(0)};
  o.node_data.is_leaf = {true};
  o.node_data.manhattan_distance = {std::numeric_limits<float>::max()};
}

// Root with eight leaf children; three records, one node without.
void makeNineNodeTree(Octree& o) {
  setGeometry(o);
  auto& d = o.node_data;
  for (std::uint64_t k = 15; k >= 8; --k) d.keys.push_back(k);
  d.keys.push_back(1);
  for (int i = 0; i < 9; ++i) {
    d.scale.push_back(0.5f + i);
    d.histogram_idx.push_back(i < 3 ? 2 - i : (i == 8 ? -1 : i - 3 + 3));
    d.is_leaf.push_back(i < 8);
    d.manhattan_distance.push_back(i == 4 ? std::numeric_limits<float>::max() : float(i));
  }
  for (int r = 0; r < 8; ++r) d.histograms.push_back(sampleRecord(r));
}

// The inner stream of a file, built field by field from the format's table.
Bytes expectedStream(const Octree& o, bool big_endian, std::uint32_t version = kOctreeFormatChecksummed) {
  StreamWriter w;
  w.bytes.push_back(big_endian ? 0 : 1);
  w.big_endian = big_endian;
  const auto& d = o.node_data;
  w.put(version);
  w.put<std::uint64_t>(d.keys.size()).putAll(d.keys.data(), d.keys.size());
  w.putAll(o.coord_offset, 3);
  w.put<std::uint64_t>(d.scale.size()).putAll(d.scale.data(), d.scale.size());
  w.put<std::uint64_t>(d.histogram_idx.size()).putAll(d.histogram_idx.data(), d.histogram_idx.size());
  w.put<std::uint64_t>(d.histograms.size());
  for (const Voxel& v : d.histograms) {
    for (const PackedOrientation& p : v.orientations) w.put(p.theta).put(p.phi).put(p.weight.bits);
    for (const Half& h : v.distance_hist) w.put(h.bits);
    w.put(v.r.bits).put(v.g.bits).put(v.b.bits).put(v.hist_sum.bits);
  }
  w.put<std::uint64_t>(d.is_leaf.size());
  for (bool b : d.is_leaf) w.put<std::uint8_t>(b ? 1 : 0);
  w.put<std::uint64_t>(d.manhattan_distance.size()).putAll(d.manhattan_distance.data(), d.manhattan_distance.size());
  w.putAll(o.bbox_min.data(), 3).putAll(o.bbox_max.data(), 3);
  w.putAll(o.voxel_size, 22).putAll(o.inv_voxel_size, 22);
  w.putAll(Voxel::distance_hist_bin_levels, 9);
  w.putAll(Voxel::distance_hist_bin_center, 8);
  w.putAll(Voxel::distance_hist_bin_weight, 8);
  return w.bytes;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An LZ4 frame around `raw` made by the library: default preferences (no
// content size) with or without the content checksum.
Bytes lz4Frame(const Bytes& raw, bool content_checksum = true) {
  LZ4F_preferences_t prefs;
  std::memset(&prefs, 0, sizeof(prefs));
  if (content_checksum) prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  Bytes out(LZ4F_compressFrameBound(raw.size(), &prefs));
  const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), raw.data(), raw.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

// With `same_record_numbers` false, the records may be numbered otherwise
// (the segmented file numbers them in node order): every node must still
// have the same record.
void expectSameOctree(const Octree& a, const Octree& b, bool same_record_numbers = true) {
  const auto& x = a.node_data;
  const auto& y = b.node_data;
  EXPECT_EQ(x.keys, y.keys);
  EXPECT_EQ(x.scale, y.scale);
  if (same_record_numbers) {
    EXPECT_EQ(x.histogram_idx, y.histogram_idx);
    ASSERT_EQ(x.histograms.size(), y.histograms.size());
    for (std::size_t i = 0; i < x.histograms.size(); ++i)
      EXPECT_EQ(std::memcmp(&x.histograms[i], &y.histograms[i], sizeof(Voxel)), 0) << "record " << i;
  } else {
    ASSERT_EQ(x.histogram_idx.size(), y.histogram_idx.size());
    for (std::size_t i = 0; i < x.histogram_idx.size(); ++i) {
      ASSERT_EQ(x.histogram_idx[i] < 0, y.histogram_idx[i] < 0) << "node " << i;
      if (x.histogram_idx[i] >= 0) {
        EXPECT_EQ(std::memcmp(&x.histograms[x.histogram_idx[i]], &y.histograms[y.histogram_idx[i]], sizeof(Voxel)), 0)
            << "record of node " << i;
      }
    }
  }
  EXPECT_EQ(x.is_leaf, y.is_leaf);
  EXPECT_EQ(x.manhattan_distance, y.manhattan_distance);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.coord_offset[i], b.coord_offset[i]);
  EXPECT_EQ(a.bbox_min, b.bbox_min);
  EXPECT_EQ(a.bbox_max, b.bbox_max);
  EXPECT_TRUE(std::equal(a.voxel_size, a.voxel_size + 22, b.voxel_size));
  EXPECT_TRUE(std::equal(a.inv_voxel_size, a.inv_voxel_size + 22, b.inv_voxel_size));
  EXPECT_EQ(b.hashmap.size(), 0u);
}

struct BinTables {
  float levels[9], centers[8], weights[8];
  static BinTables current() {
    BinTables t;
    std::copy(Voxel::distance_hist_bin_levels, Voxel::distance_hist_bin_levels + 9, t.levels);
    std::copy(Voxel::distance_hist_bin_center, Voxel::distance_hist_bin_center + 8, t.centers);
    std::copy(Voxel::distance_hist_bin_weight, Voxel::distance_hist_bin_weight + 8, t.weights);
    return t;
  }
  void install() const {
    std::copy(levels, levels + 9, Voxel::distance_hist_bin_levels);
    std::copy(centers, centers + 8, Voxel::distance_hist_bin_center);
    std::copy(weights, weights + 8, Voxel::distance_hist_bin_weight);
  }
  bool operator==(const BinTables& o) const {
    return std::equal(levels, levels + 9, o.levels) && std::equal(centers, centers + 8, o.centers) &&
           std::equal(weights, weights + 8, o.weights);
  }
};

BinTables builderBins() {
  BinTables t;
  for (int i = 0; i < 9; ++i) t.levels[i] = -3.f + 0.75f * i;
  for (int i = 0; i < 8; ++i) {
    t.centers[i] = -2.625f + 0.75f * i;
    t.weights[i] = 1.f + 0.125f * i;
  }
  return t;
}

// The filters against the library's one-shot frame functions, on random,
// highly compressible and empty data, read through small and large buffers.
TEST(Lz4Filters, RoundTripAgainstTheLibrary) {
  std::mt19937 rng(3);
  std::vector<std::string> inputs(5);
  for (int i = 0; i < 300000; ++i) inputs[0].push_back(static_cast<char>(rng()));
  inputs[1].assign(8 << 20, '\0');  // expands by about 255 per compressed byte
  for (int i = 0; i < 200000; ++i) inputs[2].push_back(static_cast<char>(i % 97 == 0 ? rng() : i / 1000));
  // Several rounds of parallel segments, with matches across their ends.
  for (int i = 0; i < 19000000; ++i) inputs[4].push_back(static_cast<char>(i % 61 == 0 ? rng() % 4 : (i / 7) % 251));
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    auto compress = [&input]() {
      std::string compressed;
      boost::iostreams::filtering_ostream out;
      out.push(lz4_compressor());
      out.push(boost::iostreams::back_inserter(compressed));
      out.write(input.data(), static_cast<std::streamsize>(input.size()));
      out.reset();
      return compressed;
    };
    auto compressWith = [&](int threads) {
      const test_support::ThreadCount count(threads);
      return compress();
    };
    const std::string compressed = compressWith(1);
    EXPECT_TRUE(compressWith(2) == compressed) << "the frame depends on the number of threads";
    // Any frame decoder reads what the compressor wrote.
    std::string decoded(input.size() + 1, 'x');
    LZ4F_dctx* dctx = nullptr;
    ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)));
    std::size_t dst = decoded.size(), src = compressed.size();
    const std::size_t hint = LZ4F_decompress(dctx, &decoded[0], &dst, compressed.data(), &src, nullptr);
    LZ4F_freeDecompressionContext(dctx);
    EXPECT_EQ(hint, 0u);
    EXPECT_EQ(src, compressed.size());
    EXPECT_EQ(decoded.substr(0, dst), input);

    // The decompressor reads a frame of the library's own making.
    Bytes raw(input.begin(), input.end());
    const Bytes frame = lz4Frame(raw);
    for (std::size_t chunk : {std::size_t(7), std::size_t(65536)}) {
      boost::iostreams::filtering_istream in;
      in.push(lz4_decompressor());
      in.push(boost::iostreams::array_source(reinterpret_cast<const char*>(frame.data()), frame.size()));
      std::string got;
      std::vector<char> buf(chunk);
      while (in.read(buf.data(), static_cast<std::streamsize>(chunk)) || in.gcount() > 0)
        got.append(buf.data(), static_cast<std::size_t>(in.gcount()));
      EXPECT_TRUE(got == input) << "read in pieces of " << chunk;
    }
  }
}

class OctreeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_bins_ = BinTables::current();
    char tmpl[] = "/tmp/octree_io_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    saved_bins_.install();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Expects loadOctree to fail with a message naming the file and
  // containing `what`.
  void expectLoadError(const std::string& file, const std::string& what) {
    try {
      loadOctree(file);
      ADD_FAILURE() << "no error for " << file;
    } catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("'" + file + "'"), std::string::npos) << msg;
      EXPECT_NE(msg.find(what), std::string::npos) << msg;
    }
  }

  BinTables saved_bins_;
  std::string dir_;
};

TEST_F(OctreeFileTest, RoundTripKeepsEveryItemAndTheBinTables) {
  for (std::uint32_t version : {kOctreeFormatChecksummed, kOctreeFormatSegmented, kOctreeFormatFramed}) {
    for (bool one_node : {true, false}) {
      SCOPED_TRACE(std::string(one_node ? "root only" : "nine nodes") + ", version " + std::to_string(version));
      Octree tree;
      one_node ? makeOneNodeTree(tree) : makeNineNodeTree(tree);
      builderBins().install();
      const std::string file = path("tree.oct");
      saveOctree(file, tree, version);

      saved_bins_.install();  // the surface program starts with other bins
      const std::unique_ptr<Octree> loaded = loadOctree(file);
      expectSameOctree(tree, *loaded, version == kOctreeFormatChecksummed);
      EXPECT_TRUE(BinTables::current() == builderBins());
    }
  }
}

// The decompressed file, as any LZ4 frame decoder sees it, is exactly the
// byte sequence of the format table; the frame declares its content size and
// carries block and content checksums.
TEST_F(OctreeFileTest, FileIsAStandardLz4FrameAroundTheDocumentedLayout) {
  if (std::system("lz4 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "lz4 command-line tool not available";
  for (int variant = 0; variant < 2; ++variant) {
    Octree tree;
    makeOneNodeTree(tree);
    if (variant == 1) {  // zero histogram records: count 0 and no records
      tree.node_data.histograms.clear();
      tree.node_data.histogram_idx = {-1};
    }
    builderBins().install();
    const std::string file = path("layout.oct");
    const std::string raw = path("layout.raw");
    saveOctree(file, tree, kOctreeFormatChecksummed);

    const Bytes frame = readFile(file);
    ASSERT_GE(frame.size(), 7u);
    // Magic number, then FLG (version 1, linked blocks, block checksums,
    // content size, content checksum) and BD (64 KB blocks), then the
    // content size (little-endian 64 bits).
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x04, 0x22, 0x4d, 0x18, 0x5c, 0x40}));
    std::uint64_t declared = 0;
    for (int i = 7; i >= 0; --i) declared = (declared << 8) | frame[6 + i];

    ASSERT_EQ(std::system(("lz4 -d -q -f '" + file + "' '" + raw + "'").c_str()), 0);
    const Bytes inner = readFile(raw);
    const Bytes expected = expectedStream(tree, false);
    EXPECT_EQ(inner, expected);
    EXPECT_EQ(inner.size(), variant == 0 ? 450u : 386u);
    EXPECT_EQ(declared, inner.size());
  }
}

// The records of `o` renumbered in node order, as the segmented files hold
// them.
std::unique_ptr<Octree> inNodeOrder(const Octree& o) {
  auto t = std::make_unique<Octree>();
  setGeometry(*t);
  t->node_data = o.node_data;
  t->node_data.histograms.clear();
  for (std::int32_t& h : t->node_data.histogram_idx) {
    if (h < 0) continue;
    t->node_data.histograms.push_back(o.node_data.histograms[static_cast<std::size_t>(h)]);
    h = static_cast<std::int32_t>(t->node_data.histograms.size() - 1);
  }
  return t;
}

// Decodes a sequence of LZ4 frames the way any conforming decoder does,
// with the library's frame decoder alone: skippable frames are skipped,
// the others' contents are concatenated.
Bytes decodeLz4Frames(const Bytes& file) {
  Bytes out;
  LZ4F_dctx* dctx = nullptr;
  EXPECT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)));
  std::size_t at = 0;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (at < file.size()) {
    std::size_t src = file.size() - at, dst = buffer.size();
    const std::size_t code = LZ4F_decompress(dctx, buffer.data(), &dst, file.data() + at, &src, nullptr);
    if (LZ4F_isError(code)) {
      ADD_FAILURE() << "LZ4 error at byte " << at << ": " << LZ4F_getErrorName(code);
      break;
    }
    at += src;
    out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(dst));
    if (src == 0 && dst == 0) {
      ADD_FAILURE() << "no progress at byte " << at;
      break;
    }
  }
  LZ4F_freeDecompressionContext(dctx);
  return out;
}

// The default file, decoded as a stream of LZ4 frames by a decoder that
// knows nothing of this program, is exactly the archive of the format
// table (version 5 for bisector histograms, 2 for histograms along the
// normals), whatever the tree: one node, segments without records, records
// out of node order, many segments with a short last one. The lz4
// command-line tool gives the same bytes.
TEST_F(OctreeFileTest, DefaultFileDecodesToTheDocumentedArchive) {
  struct Tree {
    const char* name;
    Octree tree;
  };
  Tree trees[4];
  trees[0].name = "root only";
  makeOneNodeTree(trees[0].tree);
  trees[1].name = "root without a record";
  makeOneNodeTree(trees[1].tree);
  trees[1].tree.node_data.histograms.clear();
  trees[1].tree.node_data.histogram_idx = {-1};
  trees[2].name = "nine nodes, records out of node order";
  makeNineNodeTree(trees[2].tree);
  trees[3].name = "1000 nodes in 16 segments, one without records";
  {
    Octree& t = trees[3].tree;
    setGeometry(t);
    auto& d = t.node_data;
    for (int i = 0; i < 1000; ++i) {
      d.keys.push_back(std::uint64_t(5000 - 3 * i));
      d.scale.push_back(0.25f * float(i));
      const bool record = i % 3 != 0 && (i < 128 || i >= 192);
      d.histogram_idx.push_back(record ? std::int32_t(d.histograms.size()) : -1);
      if (record) d.histograms.push_back(sampleRecord(i % 40));
      d.is_leaf.push_back(i % 5 != 0);
      d.manhattan_distance.push_back(float(i % 7));
    }
  }
  const bool have_cli = std::system("lz4 --version >/dev/null 2>&1") == 0;
  builderBins().install();
  for (Tree& t : trees) {
    for (bool bisector : {true, false}) {
      SCOPED_TRACE(std::string(t.name) + (bisector ? ", bisector histograms" : ", histograms along normals"));
      t.tree.bisector_distances = bisector;
      const std::string file = path("default.oct");
      saveOctree(file, t.tree, kOctreeFormatVersion, 64);
      const Bytes expected =
          expectedStream(*inNodeOrder(t.tree), false, bisector ? kOctreeFormatFramed : kOctreeFormatChecksummed);
      EXPECT_TRUE(decodeLz4Frames(readFile(file)) == expected);
      if (!have_cli) continue;
      const std::string raw = path("default.raw");
      ASSERT_EQ(std::system(("lz4 -d -q -f '" + file + "' '" + raw + "'").c_str()), 0);
      EXPECT_TRUE(readFile(raw) == expected);
    }
  }
  if (!have_cli) GTEST_SKIP() << "lz4 command-line tool not available: decoded with the library only";
}

// Streams written on a big-endian machine (first byte 0) load correctly.
TEST_F(OctreeFileTest, BigEndianArchiveLoads) {
  Octree tree;
  makeNineNodeTree(tree);
  builderBins().install();
  const Bytes big = expectedStream(tree, true);
  ASSERT_EQ(big[0], 0);

  // Octree::save through a big-endian archive writes the same bytes, field
  // by field.
  {
    std::ostringstream os;
    {
      cereal::PortableBinaryOutputArchive ar(os, cereal::PortableBinaryOutputArchive::Options::BigEndian());
      ar(tree);
    }
    const std::string s = os.str();
    EXPECT_EQ(Bytes(s.begin(), s.end()), big);
  }

  const std::string file = path("big.oct");
  writeFile(file, lz4Frame(big));
  saved_bins_.install();
  const std::unique_ptr<Octree> loaded = loadOctree(file);
  expectSameOctree(tree, *loaded);
  EXPECT_TRUE(BinTables::current() == builderBins());

  // A plain archive without the file's context reads records field by field.
  saved_bins_.install();
  std::istringstream is(std::string(big.begin(), big.end()));
  cereal::PortableBinaryInputArchive ar(is);
  Octree plain;
  ar(plain);
  expectSameOctree(tree, plain);
  EXPECT_TRUE(BinTables::current() == builderBins());
}

// Enough records and keys to span several read chunks.
TEST_F(OctreeFileTest, LargeTreeRoundTrips) {
  Octree tree;
  setGeometry(tree);
  const int n = 70000;
  auto& d = tree.node_data;
  for (int i = 0; i < n; ++i) {
    d.keys.push_back(std::uint64_t(n - i) * 977);
    d.scale.push_back(float(i) * 0.5f);
    d.histogram_idx.push_back(i);
    d.is_leaf.push_back(i % 3 == 0);
    d.manhattan_distance.push_back(float(i % 11));
    Voxel v = sampleRecord(i % 50);
    v.orientations[9].theta = static_cast<std::uint8_t>(i);
    v.orientations[9].weight.bits = static_cast<std::uint16_t>(i);
    d.histograms.push_back(v);
  }
  // The segmented files in many segments, the last one short.
  for (std::uint32_t version : {kOctreeFormatChecksummed, kOctreeFormatSegmented, kOctreeFormatFramed}) {
    SCOPED_TRACE(version);
    const std::string file = path("large.oct");
    saveOctree(file, tree, version, 4096);
    const std::unique_ptr<Octree> loaded = loadOctree(file);
    expectSameOctree(tree, *loaded);
  }
}

TEST_F(OctreeFileTest, SavingRefusesIncompleteOrInconsistentNodeData) {
  const std::string file = path("refused.oct");
  Octree empty;
  try {
    saveOctree(file, empty);
    ADD_FAILURE() << "empty octree saved";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot save octree. node_data is incomplete.");
  }
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "incomplete file left behind";

  struct Case {
    const char* what;
    void (*spoil)(Octree::NodeData&);
  };
  const Case cases[] = {
      {"scale", [](Octree::NodeData& d) { d.scale.pop_back(); }},
      {"is_leaf", [](Octree::NodeData& d) { d.is_leaf.push_back(false); }},
      {"histogram_idx 8", [](Octree::NodeData& d) { d.histogram_idx[0] = 8; }},
      {"strictly descending", [](Octree::NodeData& d) { std::swap(d.keys[0], d.keys[1]); }},
  };
  for (const Case& c : cases) {
    Octree tree;
    makeNineNodeTree(tree);
    c.spoil(tree.node_data);
    try {
      saveOctree(file, tree);
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
    EXPECT_NE(access(file.c_str(), F_OK), 0) << c.what;
  }
}

TEST_F(OctreeFileTest, UnwritableOutputNamesTheFile) {
  Octree tree;
  makeOneNodeTree(tree);
  for (const std::string& file : {path("missing_dir/tree.oct"), std::string("/dev/full")}) {
    try {
      saveOctree(file, tree);
      ADD_FAILURE() << file;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'" + file + "'"), std::string::npos) << e.what();
    }
  }
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);  // a device is never removed
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(OctreeFileTest, BrokenFilesFailWithAClearMessage) {
  Octree tree;
  makeNineNodeTree(tree);
  const Bytes good = expectedStream(tree, false);
  const std::size_t n = tree.node_data.keys.size();
  // Offsets into the inner stream.
  const std::size_t count_offset = 1 + 4;
  const std::size_t scale_count_offset = count_offset + 8 + 8 * n + 12;
  const std::size_t hidx_offset = scale_count_offset + 8 + 4 * n + 8;
  const std::size_t records_offset = hidx_offset + 4 * n + 8;
  const std::size_t leaf_offset = records_offset + 64 * tree.node_data.histograms.size() + 8;

  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"text.oct", Bytes{'n', 'o', 't', ' ', 'l', 'z', '4', '\n'}, "LZ4"});
  cases.push_back({"empty.oct", Bytes{}, "input is empty"});
  cases.push_back({"short.oct", Bytes{'h', 'i', '\n'}, "not an LZ4 frame"});
  {
    const Bytes frame = lz4Frame(good);
    cases.push_back({"cut_in_records.oct", Bytes(frame.begin(), frame.begin() + frame.size() / 2), "truncated"});
    cases.push_back({"cut_end_mark.oct", Bytes(frame.begin(), frame.end() - 2), "truncated"});
    Bytes corrupt = frame;
    corrupt[4] ^= 0x30;  // frame descriptor (FLG) spoiled
    cases.push_back({"bad_header.oct", corrupt, "LZ4"});
  }
  auto spoiled = [&](std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return lz4Frame(b);
  };
  cases.push_back({"flag.oct", spoiled(0, {7}), "endianness"});
  cases.push_back({"huge_count.oct", spoiled(count_offset, {0, 0, 0, 0, 0, 0, 0, 0x10}), "larger than the file"});
  cases.push_back({"scale_count.oct", spoiled(scale_count_offset, {10}), "differs from the number of nodes"});
  cases.push_back({"hidx.oct", spoiled(hidx_offset, {8}), "histogram_idx 8"});
  cases.push_back({"records_count.oct", spoiled(records_offset - 8, {0, 1}), "larger than the number of nodes"});
  cases.push_back({"leaf.oct", spoiled(leaf_offset, {2}), "neither 0 nor 1"});
  {
    Bytes longer = good;
    longer.push_back(0);
    cases.push_back({"trailing.oct", lz4Frame(longer), "unexpected data"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    writeFile(file, c.file);
    expectLoadError(file, c.message);
  }
  expectLoadError(path("does_not_exist.oct"), "No such file");
  expectLoadError(dir_, "Is a directory");
  // A failed load leaves the bin tables alone.
  EXPECT_TRUE(BinTables::current() == saved_bins_);
}

// Today's files and the files of format version 1 load; unknown versions,
// and a version-2 file whose frame cannot prove its integrity, do not.
TEST_F(OctreeFileTest, FormatVersions) {
  Octree tree;
  makeNineNodeTree(tree);
  struct Case {
    const char* name;
    std::uint32_t version;
    bool content_checksum;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {"v1_unchecked.oct", kOctreeFormatUnchecked, false, nullptr},
      {"v1_checked.oct", kOctreeFormatUnchecked, true, nullptr},
      {"v2.oct", kOctreeFormatChecksummed, true, nullptr},
      {"v2_unchecked.oct", kOctreeFormatChecksummed, false, "must carry a content checksum"},
      {"v0.oct", 0, true, "unknown octree file format version 0 (this program reads 1 to 5"},
      {"v3.oct", 3, true, "a version 3 octree file is not one LZ4 frame"},
      {"v4.oct", 4, true, "a version 4 octree file is not one LZ4 frame"},
      {"v5.oct", 5, true, nullptr},  // the archive of the default file, in one frame
      {"v6.oct", 6, true, "unknown octree file format version 6"},
      {"vmax.oct", 0xFFFFFFFFu, true, "unknown octree file format version 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    writeFile(file, lz4Frame(expectedStream(tree, false, c.version), c.content_checksum));
    if (!c.error) {
      const std::unique_ptr<Octree> loaded = loadOctree(file);
      expectSameOctree(tree, *loaded);
      EXPECT_EQ(loaded->bisector_distances, c.version == kOctreeFormatFramed);
      continue;
    }
    EXPECT_THROW(loadOctree(file), InputError);
    expectLoadError(file, c.error);
  }

  // The archive says in its version what the histograms hold: 2 distances
  // along the samples' normals, 5 along bisectors; so does the layout of 3
  // (normals) and 4 (bisectors). Version 2 in one frame is not written for
  // bisector histograms.
  for (bool bisector : {false, true}) {
    tree.bisector_distances = bisector;
    const std::string file = path(bisector ? "v5_framed.oct" : "v2_framed.oct");
    saveOctree(file, tree);
    EXPECT_EQ(std::uint8_t(readFile(file)[16]), bisector ? 5u : 2u);  // after the skippable header and the magic
    EXPECT_EQ(loadOctree(file)->bisector_distances, bisector);
    const std::string older = path(bisector ? "v4_segmented.oct" : "v3_segmented.oct");
    saveOctree(older, tree, kOctreeFormatSegmented);
    EXPECT_EQ(std::uint8_t(readFile(older)[8]), bisector ? 4u : 3u);  // the version after the 8-byte magic
    const std::unique_ptr<Octree> loaded = loadOctree(older);
    EXPECT_EQ(loaded->bisector_distances, bisector);
    expectSameOctree(tree, *loaded, false);
  }
  EXPECT_THROW(saveOctree(path("v2_bisector.oct"), tree, kOctreeFormatChecksummed), std::logic_error);
  tree.bisector_distances = false;

  // Segmented files of later versions.
  struct Later {
    std::uint32_t version;
    std::size_t at;
  };
  for (const Later& later : {Later{kOctreeFormatSegmented, 8}, Later{kOctreeFormatFramed, 16}}) {
    const std::string segmented = path("v6_segmented.oct");
    saveOctree(segmented, tree, later.version);
    Bytes bytes = readFile(segmented);
    bytes[later.at] = 6;
    writeFile(segmented, bytes);
    expectLoadError(segmented, "unknown octree file format version 6 (this program reads 1 to 5");
  }

  // A file written by the first release (format version 1, a sphere of 150
  // samples) still loads as a complete, balanced tree.
  const std::unique_ptr<Octree> old = loadOctree(std::string(VORLAX_SOURCE_DIR) + "/tests/data/sphere_v1.oct");
  EXPECT_GT(old->node_data.keys.size(), 100u);
  EXPECT_EQ(octreeBalanceProblem(*old), "");
}

// A bit flipped in any byte of a file is caught (the flipped bit cycles
// through the eight positions from byte to byte): the frame header has its
// own checksum, every block one, and the content one more. (A flip in the
// header passes its one-byte checksum with odds of 1 in 256; such a file
// must then still decode to the same octree.)
// The segmented file: every segment's frames and the index carry their own
// header and content checksums, and the index is checked against the
// header, the footer and the segments.
TEST_F(OctreeFileTest, AFlipInAnyByteIsCaught) {
  for (std::uint32_t version : {kOctreeFormatChecksummed, kOctreeFormatSegmented, kOctreeFormatFramed}) {
    SCOPED_TRACE(version);
    Octree tree;
    makeNineNodeTree(tree);
    const std::string good = path("good.oct");
    saveOctree(good, tree, version, 64);
    const Bytes bytes = readFile(good);
    const std::string file = path("flipped.oct");
    int caught = 0, same = 0;
    testing::internal::CaptureStderr();  // a progress line per load
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      Bytes flipped = bytes;
      flipped[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
      writeFile(file, flipped);
      try {
        const std::unique_ptr<Octree> loaded = loadOctree(file);
        expectSameOctree(tree, *loaded, version == kOctreeFormatChecksummed);
        ++same;
      } catch (const InputError& e) {
        ++caught;
        EXPECT_NE(std::string(e.what()).find("'" + file + "'"), std::string::npos) << e.what();
      }
    }
    testing::internal::GetCapturedStderr();
    std::cerr << "version " << version << ": " << caught << " of " << bytes.size() << " bit flips caught, " << same
              << " harmless\n";
    // One header checksum byte per frame: 1 frame, 7 (6 columns and the
    // index), 14 (7 more for the archive's small pieces).
    EXPECT_LE(same, version == kOctreeFormatChecksummed ? 2 : version == kOctreeFormatSegmented ? 9 : 16);
  }
}

// A count the file cannot back costs no memory. A file of 1.6 MB whose
// first count claims 400 MB of keys (what 1.6 MB of LZ4 data could at most
// expand to): version 1 declares no content size, so the keys grow with the
// data that really arrives; a version-2 file declares its size and a larger
// count is refused before anything is allocated.
TEST_F(OctreeFileTest, MemoryFollowsTheFileContent) {
  std::mt19937_64 random(7);
  const std::size_t data_bytes = 1600000;  // incompressible: the file is as large
  for (std::uint32_t version : {kOctreeFormatUnchecked, kOctreeFormatChecksummed}) {
    SCOPED_TRACE(version);
    StreamWriter w;
    w.bytes.push_back(1);
    w.put(version);
    w.put<std::uint64_t>(50000000);  // 400 MB of keys
    for (std::size_t i = 0; i < data_bytes / 8; ++i) w.put<std::uint64_t>(random());
    Bytes frame;
    if (version == kOctreeFormatUnchecked) {
      frame = lz4Frame(w.bytes);
    } else {
      LZ4F_preferences_t prefs;
      std::memset(&prefs, 0, sizeof(prefs));
      prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
      prefs.frameInfo.contentSize = w.bytes.size();
      frame.resize(LZ4F_compressFrameBound(w.bytes.size(), &prefs));
      frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), w.bytes.data(), w.bytes.size(), &prefs));
    }
    const std::string file = path("claims_400mb.oct");
    writeFile(file, frame);
    largest_allocation = 0;
    expectLoadError(file, version == kOctreeFormatUnchecked ? "Failed to read" : "larger than the file can hold");
    std::cerr << "file of " << frame.size() << " bytes: largest allocation " << largest_allocation << " bytes\n";
    EXPECT_LT(largest_allocation.load(), std::size_t(16) << 20);
  }
}

// A small file cannot make the loader hold much memory: keys that break the
// strict order and counts that no tree can have are refused as they arrive.
// A 1.6 MB version-1 file whose 20 million keys are zeros (they compress
// 255:1) is refused within its first chunk of keys, and one that claims
// more records than nodes (128 MB of zeros) before any record is read.
TEST_F(OctreeFileTest, CompressedZerosAreRefusedAsTheyArrive) {
  struct Case {
    const char* name;
    bool zero_keys;
    const char* message;
  };
  const Case cases[] = {{"zero_keys.oct", true, "key 0 at index 0"},
                        {"zero_records.oct", false, "number of histogram records (2000000) is larger"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.zero_keys ? 20000000 : 1;
    StreamWriter w;
    w.bytes.push_back(1);
    w.put(kOctreeFormatUnchecked);
    w.put<std::uint64_t>(n);
    if (c.zero_keys) {
      w.bytes.resize(w.bytes.size() + 8 * n, 0);
    } else {
      w.put<std::uint64_t>(1);
      w.putAll(std::vector<std::int32_t>{0, 0, 0}.data(), 3);
      w.put<std::uint64_t>(1).put(0.5f);
      w.put<std::uint64_t>(1).put<std::int32_t>(0);
      w.put<std::uint64_t>(2000000);
      w.bytes.resize(w.bytes.size() + 64 * std::size_t(2000000), 0);
    }
    const std::string file = path(c.name);
    writeFile(file, lz4Frame(w.bytes, false));
    w.bytes = Bytes();
    largest_allocation = 0;
    expectLoadError(file, c.message);
    EXPECT_LT(largest_allocation.load(), std::size_t(16) << 20);
  }
}

}  // namespace
