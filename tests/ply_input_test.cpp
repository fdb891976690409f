// PLY point files as other tools write them: sized type names, lists whose
// declared lengths are not backed by data, and ascii numbers beyond the range
// of their column's type. Each case ends with the right points or with one
// clear error, and the builder turns that error into exit status 1.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "build/input_survey.h"
#include "build/point_reader.h"
#include "ply/ply_writer.h"
#include "support/run_command.h"

using namespace vorlax;

namespace {

const float kInf = std::numeric_limits<float>::infinity();

// The process id keeps test binaries that run at the same time off each other's files. Within one
// process the same name gives the same path, so a later case overwrites the file of an earlier
// one.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "ply_input_" + std::to_string(::getpid()) + "_" + name;
}

// Binary mode keeps every byte as given, without newline translation. The stream closes on return,
// so the file is complete before a reader opens it.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Collects the whole file through batches of at most 1000 points; a return of 0 marks the end.
// Read errors pass through as exceptions, which errorOf relies on.
std::vector<Point> readAll(const std::string& path) {
  ReadPoints reader({path}, 1000);
  std::vector<Point> all, batch;
  while (reader.readAsync(batch) > 0) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

// Turns a failed read into its message. A good read gives "(no error)", which contains none of the
// expected texts, so a search in it fails the test. An exception that is not a std::runtime_error
// is not caught here.
std::string errorOf(const std::string& path) {
  try {
    readAll(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Binary values in either byte order, appended to a file's bytes.
struct Bytes {
  bool big_endian = false;
  std::string data;
  // The type of the argument decides how many bytes are added, which is why callers spell out
  // put<std::uint8_t>(3): a plain 3 would be an int and take four bytes. Returning the object lets
  // a row be chained in file order.
  template <typename T>
  Bytes& put(T value) {
    char b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    // The bytes come in host order and are reversed for big_endian, so the flag names the true
    // order on a little-endian host. There the 16-bit value 0x0102 lies in memory as 02 01 and is
    // written as 01 02.
    for (std::size_t k = 0; k < sizeof(T); ++k) data += b[big_endian ? sizeof(T) - 1 - k : k];
    return *this;
  }
};

// Three samples with a "face" element of lists before the vertices and an
// "edge" element of lists after them, written with the classic type names.
void writeMixedFile(const std::string& path, PlyFormat format) {
  PlyWriter ply(path, format);
  ply.addElement("face", 2);
  ply.addListProperty("vertex_indices", PlyType::UChar, PlyType::Int);
  ply.addProperty("flags", PlyType::Short);
  ply.addElement("vertex", 3);
  for (const char* n : {"x", "y", "z", "nx", "ny", "nz"}) ply.addProperty(n, PlyType::Float);
  ply.addProperty("psz", PlyType::Double);
  ply.addListProperty("extra", PlyType::UShort, PlyType::Char);
  ply.addProperty("confidence", PlyType::UShort);
  for (const char* n : {"red", "green", "blue"}) ply.addProperty(n, PlyType::UChar);
  ply.addElement("edge", 2);
  ply.addListProperty("ends", PlyType::UInt, PlyType::Double);
  ply.addProperty("weight", PlyType::Int);
  ply.writeHeader();
  // One list of four entries and one empty list: the two face rows differ in size, so a reader can
  // only reach the vertices by following the length stored in each row.
  const int face[4] = {1, -2, 3, 4};
  ply.writeList(face, 4);
  ply.write(std::int16_t(-7));
  ply.writeList(face, 0);
  ply.write(std::int16_t(8));
  for (int i = 0; i < 3; ++i) {
    // The normal is written as (0, 0, 3) on purpose; the test expects it back with unit length.
    // 1e6f + i is still exact in a float, so positions can be compared without a tolerance.
    for (float v : {1.5f * i, -0.25f, 1e6f + i, 0.f, 0.f, 3.f}) ply.write(v);
    ply.write(0.5 + i);
    const std::int8_t extra[3] = {-1, 2, -3};
    // Sample i carries i extra entries (0, 1, 2), so the vertex rows have different sizes and the
    // confidence behind the list moves from row to row.
    ply.writeList(extra, static_cast<std::size_t>(i));
    ply.write(std::uint16_t(2 + i));
    for (std::uint8_t c : {std::uint8_t(10 * i), std::uint8_t(200), std::uint8_t(7)}) ply.write(c);
  }
  // 1e300 does not fit a float, so it only survives if the list items are really read as doubles.
  const double ends[2] = {1e300, -2.5};
  for (int i = 0; i < 2; ++i) {
    ply.writeList(ends, 2);
    ply.write(std::int32_t(-i));
  }
  ply.close();
}

// The same file with every classic type name of the header replaced by its
// sized name; the data bytes stay the same.
void renameTypes(const std::string& from, const std::string& to) {
  // The whole input is in memory before writeBytes opens the output, so both paths may name the
  // same file, as in the octree test below.
  std::ifstream in(from, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the text before end_header is rewritten. The data after it is copied untouched, even
  // where its bytes happen to spell a type name.
  const std::size_t end = content.find("end_header\n");
  std::string header = content.substr(0, end), renamed;
  const char* classic[8] = {"char", "uchar", "short", "ushort", "int", "uint", "float", "double"};
  const char* sized[8] = {"int8", "uint8", "int16", "uint16", "int32", "uint32", "float32", "float64"};
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t stop = header.find_first_of(" \n", pos);
    if (stop == std::string::npos) stop = header.size();
    std::string word = header.substr(pos, stop - pos);
    // Whole words are compared, so "int" does not match inside "uint". No sized name equals a
    // classic one, so a word replaced early in the loop is not replaced again.
    for (int k = 0; k < 8; ++k)
      if (word == classic[k]) word = sized[k];
    renamed += word;
    // Copies the space or newline that ended the word, so the header keeps its line structure.
    if (stop < header.size()) renamed += header[stop];
    pos = stop + 1;
  }
  writeBytes(to, renamed + content.substr(end));
}

// What a point should look like after reading, with the normal scaled to unit length and defaults
// filled in for absent properties; not the raw columns of the file.
struct Expected {
  Eigen::Vector3f position;
  Eigen::Vector3f normal;
  float confidence;
  float scale;
};

}  // namespace

TEST(PlyInputTest, SizedTypeNamesReadLikeTheClassicNames) {
  for (PlyFormat format : {PlyFormat::ascii, PlyFormat::binary_little_endian, PlyFormat::binary_big_endian}) {
    SCOPED_TRACE(plyFormatName(format));
    const std::string classic = tempPath("classic.ply"), sized = tempPath("sized.ply");
    writeMixedFile(classic, format);
    renameTypes(classic, sized);
    std::ifstream check(sized);
    std::string header((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
    // Makes sure the renaming took place. Otherwise both files would be identical and the
    // comparison below would prove nothing.
    ASSERT_NE(header.find("property list uint8 int32 vertex_indices"), std::string::npos);
    ASSERT_NE(header.find("property float64 psz"), std::string::npos);

    const std::vector<Point> a = readAll(classic), b = readAll(sized);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(b[i].position, Eigen::Vector3f(1.5f * i, -0.25f, 1e6f + i));
      // The file holds (0, 0, 3).
      EXPECT_EQ(b[i].normal, Eigen::Vector3f(0, 0, 1));
      // The scale comes from the psz column, written as 0.5 + i in double; the confidence comes
      // from a ushort column.
      EXPECT_EQ(b[i].scale, 0.5f + i);
      EXPECT_EQ(b[i].confidence, 2.f + i);
      EXPECT_EQ(b[i].color, (Eigen::Matrix<unsigned char, 3, 1>(10 * i, 200, 7)));
      EXPECT_EQ(a[i].position, b[i].position);
      EXPECT_EQ(a[i].color, b[i].color);
    }
    // The element after the vertices is read by its real sizes too.
    PlyReader reader(sized);
    // The element and its properties are known only once the header is read, so callbacks can be
    // attached only after this call.
    reader.readHeader();
    std::vector<double> values;
    for (auto& p : reader.findElement("edge")->properties)
      p.callback = [&values](const std::vector<double>& v, int) { values.insert(values.end(), v.begin(), v.end()); };
    // Up to ten rows are asked for and the two declared ones come back. To get there the reader
    // must pass the face and vertex rows with their varying lengths.
    EXPECT_EQ(reader.readElements("edge", 10), 2u);
    // Each row delivers its two ends and then its weight, 0 for the first row and -1 for the
    // second.
    EXPECT_EQ(values, (std::vector<double>{1e300, -2.5, 0, 1e300, -2.5, -1}));
    std::remove(classic.c_str());
    std::remove(sized.c_str());
  }
}

TEST(PlyInputTest, FilesEndWithTheRightPointsOrOneClearError) {
  const std::string vertex_xyz = "element vertex 2\nproperty float32 x\nproperty float32 y\nproperty float32 z\n";
  const std::string normals = "property float nx\nproperty float ny\nproperty float nz\n";
  const Eigen::Vector3f up(0, 0, 1), none(0, 0, 0);

  // Binary files assembled value by value.
  Bytes le, be;
  be.big_endian = true;
  for (Bytes* b : {&le, &be}) {
    b->data = std::string("ply\nformat ") + (b->big_endian ? "binary_big_endian" : "binary_little_endian") +
              " 1.0\nelement vertex 2\nproperty list uint8 float32 x\nproperty int16 y\nproperty uint32 z\n" +
              normals + "property list uint32 float64 unused\nend_header\n";
    // Here x is a list: its first value, 4, is the expected coordinate, and 5 and 6 must be
    // skipped. 4000000000 exceeds the int32 range, so z comes out right only if read as unsigned.
    b->put<std::uint8_t>(3).put(4.f).put(5.f).put(6.f).put<std::int16_t>(-300).put<std::uint32_t>(4000000000u);
    b->put(0.f).put(0.f).put(2.f).put<std::uint32_t>(2).put(1.0).put(2.0);
    // An empty x list gives the coordinate 0, and the next property follows directly after the
    // length byte.
    b->put<std::uint8_t>(0).put<std::int16_t>(1).put<std::uint32_t>(2).put(0.f).put(0.f).put(2.f);
    b->put<std::uint32_t>(0);
  }
  // A mapped list and an unused one whose declared lengths have no data
  // behind them (the old reader sized a vector to them first).
  Bytes huge_mapped;
  huge_mapped.data = "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty list uint32 float64 x\n"
                     "property float y\nproperty float z\n" + normals + "end_header\n";
  // Declares 4294967295 doubles, about 34 GB, and supplies two. The expected result is an error
  // about missing data, not an attempt to allocate.
  huge_mapped.put<std::uint32_t>(4294967295u).put(1.0).put(2.0);
  Bytes huge_unused;
  huge_unused.data =
      "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n" +
      normals + "property list uint int unused\nend_header\n";
  huge_unused.put(1.f).put(2.f).put(3.f).put(0.f).put(0.f).put(1.f).put<std::uint32_t>(4294967295u).put<std::int32_t>(5);

  // A case with an error text expects failure; otherwise its points must match. In the float range
  // case tiny values become 0 and huge ones infinity. A point with an infinite coordinate is
  // expected with a zero normal and confidence 0, whatever the file says: row two has normal (0,
  // 0, 1) and confidence 1 but yields none and 0. Row four has a finite position, so it keeps its
  // normal, and its infinite scale and confidence stay.
  const struct Case {
    std::string name, content;
    std::vector<Expected> points;  // when no error is expected
    std::string error;             // part of the error message, empty for none
  } cases[] = {
      // Without a scale property the scale is the point size (default 0).
      {"sized types, lists, binary le", le.data, {{{4, -300, 4e9f}, up, 1, 0}, {{0, 1, 2}, up, 1, 0}}, ""},
      {"sized types, lists, binary be", be.data, {{{4, -300, 4e9f}, up, 1, 0}, {{0, 1, 2}, up, 1, 0}}, ""},
      {"sized types, ascii",
       "ply\nformat ascii 1.0\nelement face 1\nproperty list uint8 int32 v\n" + vertex_xyz + normals +
           "property uint8 red\nproperty int8 k\nend_header\n3 1 2 3\n1 2 3 0 0 1 255 -128\n4 5 6 0 1 0 0 127\n",
       {{{1, 2, 3}, up, 1, 0}, {{4, 5, 6}, {0, 1, 0}, 1, 0}},
       ""},
      {"unknown scalar type", "ply\nformat ascii 1.0\nelement vertex 1\nproperty int64 x\nend_header\n1\n", {},
       "unknown data type 'int64'"},
      {"unknown list item type",
       "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar uint64 v\nelement vertex 1\nproperty float x\n"
       "end_header\n0\n1\n",
       {},
       "unknown data type 'uint64'"},
      {"float list length", "ply\nformat ascii 1.0\nelement vertex 1\nproperty list float64 int x\nend_header\n1 1\n",
       {}, "list length type 'float64' is not an integer type"},
      {"huge declared mapped list", huge_mapped.data, {}, "unexpected end of data"},
      {"huge declared unused list", huge_unused.data, {}, "unexpected end of data"},
      {"huge declared ascii list",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty list uint32 float x\nproperty float y\nproperty float z\n" +
           normals + "end_header\n4294967295 1 2\n",
       {},
       "unexpected end of data"},
      {"vertex without properties",
       "ply\nformat binary_little_endian 1.0\nelement vertex 1000000000000000\nend_header\n", {},
       "vertex element has no property 'x'"},
      {"ascii beyond float range",
       "ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\nproperty float y\nproperty float z\n" + normals +
           "property float psz\nproperty float64 confidence\nend_header\n"
           "1e-50 0 0 1e-60 0 1 1 1e-400\n"
           "1e39 0 0 0 0 1 1 1\n"
           "0 -1e39 0 0 0 1 1 1\n"
           "0 0 0 0 0 1 1e39 -1e400\n"
           "-1.5e-46 +12345678901234567890123456789012345678901 0 0 0.0001e-48 1 0.000000000000000000000000001e70 1\n",
       {{{0, 0, 0}, up, 0, 1},
        {{kInf, 0, 0}, none, 0, 1},
        {{0, -kInf, 0}, none, 0, 1},
        {{0, 0, 0}, up, -std::numeric_limits<float>::infinity(), kInf},
        {{-0.f, kInf, 0}, none, 0, kInf}},
       ""},
      {"malformed number beyond range",
       "ply\nformat ascii 1.0\n" + vertex_xyz + normals + "end_header\n1e39x\n", {}, "'1e39x' is not a valid float value"},
  };

  const std::string octree = tempPath("out.oct");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath("case.ply");
    writeBytes(path, c.content);
    if (!c.error.empty()) {
      // The same text is checked twice: as the exception of the reader and in the output of the
      // builder program.
      const std::string message = errorOf(path);
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      // The builder stops with that message and status 1.
      const auto run = test_support::runCommand(test_support::binary("vorlax_octree") + " -o " + octree + " " + path);
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
      continue;
    }
    const std::vector<Point> points = readAll(path);
    // Must stop the test on a mismatch, since the loop below indexes both vectors.
    ASSERT_EQ(points.size(), c.points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE(i);
      // Exact comparison works for the special values too: an infinity equals itself, and -0
      // equals 0, so the sign of an underflowed coordinate is not tested.
      EXPECT_EQ(points[i].position, c.points[i].position);
      EXPECT_EQ(points[i].normal, c.points[i].normal);
      EXPECT_EQ(points[i].confidence, c.points[i].confidence);
      EXPECT_EQ(points[i].scale, c.points[i].scale);
    }
    std::remove(path.c_str());
  }
  std::remove(octree.c_str());
}

TEST(PlyInputTest, DeclaredListLengthsCostNoMemory) {
  // A 100-byte file declaring 30 million values per list: reading it must
  // not raise the peak memory by anything near the 240 MB they would take.
  auto peak_kb = []() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // On Linux this is in kilobytes. It is a high-water mark that does not fall when memory is
    // freed, so a difference shows growth beyond the earlier peak.
    return usage.ru_maxrss;
  };
  const std::string path = tempPath("declared.ply");
  Bytes b;
  const std::string rest = "property float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\n";
  b.data = "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty list uint32 float64 x\n" + rest +
           "end_header\n";
  // One of the 30 million declared values is present, so the read has to end in an error.
  b.put<std::uint32_t>(30000000u).put(1.0);
  writeBytes(path, b.data);
  const long before = peak_kb();
  EXPECT_NE(errorOf(path).find("unexpected end of data"), std::string::npos);
  // The limit is 64 MiB, well below the 240 MB of the declared list but with room for ordinary
  // buffers.
  EXPECT_LT(peak_kb() - before, 64 * 1024);

  // A declared vertex count is no reason to reserve a whole batch either
  // (a batch of 64 Mi points would reserve 2.4 GB).
  b.data = "ply\nformat binary_little_endian 1.0\nelement vertex 1000000000000\nproperty float x\n" + rest + "end_header\n";
  // The data stops after x and y of the first vertex, although the header promises 10^12 of them.
  b.put(1.f).put(2.f);
  writeBytes(path, b.data);
  ReadPoints reader({path}, 67108864);
  std::vector<Point> points;
  // Whether the read throws is not the point here; only the capacity left in the vector is
  // checked.
  try {
    reader.read(points, 67108864);
  } catch (const std::runtime_error&) {
  }
  // A point takes more than one byte in the file, so a reader that grows with the data it finds
  // stays well under this bound.
  EXPECT_LE(points.capacity(), b.data.size());
  std::remove(path.c_str());
}

// The batch bound is what keeps the builder's fixed memory independent of
// the input's size: no batch may exceed it, whatever the count.
TEST(PlyInputTest, BatchesNeverExceedTheBound) {
  // Pairs of point count and bound: an empty input, counts just below, at and above the bound, an
  // exact multiple of it, a bound of 1 and a count of 2^40.
  const std::uint64_t cases[][2] = {{0, 1048576},          {1, 1048576},          {1048575, 1048576},
                                    {1048576, 1048576},    {1048577, 1048576},    {8000000, 16777216},
                                    {100000000, 16777216}, {33554432, 16777216}, {1ull << 40, 16777216},
                                    {5, 1},                {2500, 1000}};
  for (const auto& c : cases) {
    const std::uint64_t total = c[0], bound = c[1];
    const std::uint64_t size = batchSizeFor(total, bound);
    // Holds for a count of 0 as well, so a caller can divide by the size. For 2500 points and a
    // bound of 1000, a size of 834 gives 3 batches, and the limit below is 2500 / 1000 + 1 = 3.
    EXPECT_GE(size, 1u) << total << " / " << bound;
    EXPECT_LE(size, bound) << total << " / " << bound;
    // No more batches than the bound needs, plus one.
    EXPECT_LE((total + size - 1) / size, total / bound + 1) << total << " / " << bound;
  }

  // The reader hands over batches of that size.
  const std::string path = tempPath("batches.ply");
  {
    PlyWriter ply(path);
    ply.addElement("vertex", 2500);
    for (const char* n : {"x", "y", "z", "nx", "ny", "nz"}) ply.addProperty(n, PlyType::Float);
    ply.writeHeader();
    for (int i = 0; i < 2500; ++i)
      for (float v : {float(i), 0.f, 0.f, 0.f, 0.f, 1.f}) ply.write(v);
    ply.close();
  }
  const PointFiles files({path});
  // The input holds a pointer to files, which must therefore outlive it.
  const BuildInput input{&files, batchSizeFor(2500, 1000), {}};
  std::vector<std::size_t> sizes;
  forEachBatch(input, [&](std::vector<Point>& batch) { sizes.push_back(batch.size()); });
  // The points are spread evenly, not as 1000, 1000, 500; the last batch takes the remainder, 2500
  // - 2 * 834 = 832.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{834, 834, 832}));
  std::remove(path.c_str());
}

TEST(PlyInputTest, SizedFloat32SphereBuildsAnOctree) {
  // The builder end to end on a float32 file with a uint8 colour and an
  // element after the vertices.
  const std::string path = tempPath("sphere32.ply"), octree = tempPath("sphere32.oct");
  {
    PlyWriter ply(path);
    const int n = 3000;
    ply.addElement("vertex", n);
    for (const char* name : {"x", "y", "z", "nx", "ny", "nz", "value"}) ply.addProperty(name, PlyType::Float);
    ply.addProperty("red", PlyType::UChar);
    ply.addElement("face", 1);
    ply.addListProperty("vertex_indices", PlyType::UChar, PlyType::Int);
    ply.writeHeader();
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < n; ++i) {
      // The half step keeps z strictly between -1 and 1, so r is never 0 and no sample falls on a
      // pole. For i = 0, z is 1 - 1/3000.
      const double z = 1.0 - 2.0 * (i + 0.5) / n, r = std::sqrt(1.0 - z * z);
      const float x = static_cast<float>(r * std::cos(golden * i)), y = static_cast<float>(r * std::sin(golden * i));
      // On the unit sphere around the origin the outward normal equals the position, so the same
      // three numbers are written twice.
      for (float v : {x, y, float(z), x, y, float(z), 0.1f}) ply.write(v);
      // The cast wraps modulo 256: sample 256 gets colour 0 again.
      ply.write(std::uint8_t(i));
    }
    const int face[3] = {0, 1, 2};
    ply.writeList(face, 3);
    ply.close();
  }
  // Rewrites the file in place, so the builder sees only sized type names.
  renameTypes(path, path);
  const auto run = test_support::runCommand(test_support::binary("vorlax_octree") + " --density-threshold 0.001 -o " +
                                            octree + " " + path);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(std::filesystem::exists(octree));
  std::remove(path.c_str());
  std::remove(octree.c_str());
}
