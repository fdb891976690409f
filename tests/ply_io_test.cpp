// Round trips through the PLY writer and the point reader: formats, batches,
// property mapping, header errors and damaged data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "build/point_reader.h"
#include "util/errors.h"
#include "log_capture.h"
#include "ply/ply_writer.h"

using namespace vorlax;

using test_support::errorOf;

namespace {

// The process id in the name keeps test processes that run at the same time out of each other's
// files. Within one process a name maps to the same path, so looped cases overwrite the file of
// the case before.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "ply_io_" + std::to_string(::getpid()) + "_" + name;
}

// Binary mode matters because the cases hold CRLF line ends, NUL bytes and control characters that
// must reach the disk unchanged. The stream closes on return, so the file is complete before a
// reader opens it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Drains the reader: readAsync replaces the contents of batch_points on each call and returns 0 at
// the end of the input. Errors thrown by the reader pass straight through, which lets the tests
// wrap this call in errorOf.
std::vector<Point> readAll(const std::vector<std::string>& files, std::uint64_t batch = 1000,
                           float point_size = 0.f, float scale_factor = 1.f) {
  ReadPoints reader(files, batch);
  reader.point_size = point_size;
  reader.scale_factor = scale_factor;
  std::vector<Point> all, batch_points;
  while (reader.readAsync(batch_points) > 0) all.insert(all.end(), batch_points.begin(), batch_points.end());
  return all;
}


// The properties every point file needs (position and normal), and ascii
// values for them: a point at the origin facing +z.
const std::string kPoseProperties =
    "property float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\n";
// The trailing space lets a test append the values of further properties on the same line.
const std::string kPose = "0 0 0 0 0 1 ";

// Declares x y z nx ny nz as floats, and writes a point at (x, 0, 0) facing +z.
void addPose(PlyWriter& ply) {
  // The order here must match the value order in writePose, since values are written by position
  // and not by name.
  for (const char* n : {"x", "y", "z", "nx", "ny", "nz"}) ply.addProperty(n, PlyType::Float);
}
// Fills the first six values of a record. If the element declares more properties, the caller must
// write those before starting the next record.
void writePose(PlyWriter& ply, float x) {
  for (float v : {x, 0.f, 0.f, 0.f, 0.f, 1.f}) ply.write(v);
}

// One expected vertex. The normal is stored unnormalised and value is what the reader should
// return as the scale.
struct Sample {
  float x, y, z, nx, ny, nz, value;
  std::uint8_t r, g, b;
};

// The normals have lengths 2, sqrt(2) and 5, so a reader that merely copies them fails. Values
// such as 1e-7f and 123456.78f need enough digits in ascii to come back bit for bit.
const std::vector<Sample> kSamples = {
    {0.5f, -1.25f, 3.0f, 0, 0, 2, 0.125f, 10, 20, 30},
    {1e-7f, 123456.78f, -0.1f, 1, 1, 0, 2.5f, 255, 0, 128},
    {-3.5f, 0.f, 7.75f, 0, -3, 4, 1.0f, 1, 2, 3},
};

// Writes kSamples preceded by a "face" element of lists (lengths 3, 0, 5) and,
// optionally, with an unused list property inside every vertex.
void writeSamples(const std::string& path, PlyFormat format, bool vertex_list) {
  PlyWriter ply(path, format);
  ply.addComment("test data");
  // The list element comes before the vertices, so a reader must step over records of varying
  // length to find the first vertex.
  ply.addElement("face", 3);
  ply.addListProperty("vertex_indices", PlyType::UChar, PlyType::Int);
  // A scalar after the list means that skipping a face takes both the list length and the two
  // bytes behind it.
  ply.addProperty("flags", PlyType::Short);
  ply.addElement("vertex", kSamples.size());
  for (const char* n : {"x", "y", "z", "nx", "ny", "nz", "value"}) ply.addProperty(n, PlyType::Float);
  // The list sits between value and the colours. If its real length is not skipped in each vertex,
  // the colours and all later vertices are read from the wrong place.
  if (vertex_list) ply.addListProperty("extra", PlyType::UShort, PlyType::Double);
  for (const char* n : {"red", "green", "blue"}) ply.addProperty(n, PlyType::UChar);
  ply.writeHeader();
  const int face[5] = {7, -8, 9, 10, 11};
  // Each length takes a prefix of face, so 3 writes 7, -8, 9 and 0 writes a bare length with no
  // items.
  for (std::size_t len : {3u, 0u, 5u}) {
    ply.writeList(face, len);
    ply.write(std::int16_t(-2));
  }
  for (const Sample& s : kSamples) {
    for (float v : {s.x, s.y, s.z, s.nx, s.ny, s.nz, s.value}) ply.write(v);
    if (vertex_list) {
      const double extra[2] = {1.5, -2.5};
      // The length varies by vertex: red values 10, 255 and 1 modulo 3 give 1, 0 and 1 items. The
      // empty list in the middle checks that no item is consumed for it.
      ply.writeList(extra, s.r % 3);
    }
    ply.write(s.r);
    ply.write(s.g);
    ply.write(s.b);
  }
  // Closing explicitly lets a missing value or a failed write surface as an exception in the test
  // that called this.
  ply.close();
}

}  // namespace

TEST(PlyReaderTest, FormatsGiveIdenticalPointsAndSkipListElements) {
  const PlyFormat formats[] = {PlyFormat::ascii, PlyFormat::binary_little_endian, PlyFormat::binary_big_endian};
  for (bool vertex_list : {false, true}) {
    for (PlyFormat format : formats) {
      SCOPED_TRACE(std::string(plyFormatName(format)) + (vertex_list ? " with vertex list" : ""));
      const std::string path = tempPath(std::string("fmt_") + plyFormatName(format) + ".ply");
      writeSamples(path, format, vertex_list);
      const std::vector<Point> points = readAll({path});
      ASSERT_EQ(points.size(), kSamples.size());
      for (std::size_t i = 0; i < points.size(); ++i) {
        const Sample& s = kSamples[i];
        const Point& p = points[i];
        // Bitwise equality: ascii must round-trip floats exactly.
        EXPECT_EQ(p.position, Eigen::Vector3f(s.x, s.y, s.z));
        // The expected direction is computed from the raw sample. The tolerance allows for a
        // different order of rounding in the reader.
        const Eigen::Vector3f n = Eigen::Vector3f(s.nx, s.ny, s.nz);
        EXPECT_NEAR((p.normal - n / n.norm()).norm(), 0.f, 1e-6f);
        EXPECT_FLOAT_EQ(p.normal.norm(), 1.f);
        // The scale equals value because readAll uses a scale factor of 1 and the file has no psz
        // property.
        EXPECT_EQ(p.scale, s.value);
        // The file declares no confidence, so the reader has to supply 1.
        EXPECT_EQ(p.confidence, 1.f);
        EXPECT_EQ(p.color, (Eigen::Matrix<unsigned char, 3, 1>(s.r, s.g, s.b)));
      }
      std::remove(path.c_str());
    }
  }
}

TEST(PlyReaderTest, ElementLargerThanTheReadBufferIsSkipped) {
  // 400000 fixed-size records (1.6 MB) before the vertices are skipped by
  // seeking; declaring more records than the file holds is an error.
  for (PlyFormat format : {PlyFormat::binary_little_endian, PlyFormat::binary_big_endian}) {
    // The writer always stores 400000 records. For 900000 the header is altered afterwards,
    // because the writer refuses to close a file whose values do not match its declared counts.
    for (std::uint64_t declared : {400000u, 900000u}) {
      const std::string path = tempPath("large.ply");
      {
        // The inner scope destroys the writer before the file is opened again for patching.
        PlyWriter ply(path, format);
        ply.addElement("edge", 400000);
        ply.addProperty("i", PlyType::Int);
        ply.addElement("vertex", 2);
        addPose(ply);
        ply.writeHeader();
        for (std::int32_t i = 0; i < 400000; ++i) ply.write(i);
        writePose(ply, 5.f);
        writePose(ply, 6.f);
        ply.close();
      }
      if (declared != 400000u) {
        // Patch the count in the header.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // The first 200 bytes reach past the element line that is searched for.
        std::string text(200, '\0');
        f.read(&text[0], 200);
        const auto at = text.find("edge 400000");
        ASSERT_NE(at, std::string::npos);
        f.clear();
        // The text "edge " has five characters, so at + 5 is the digit 4. Replacing it with 9
        // turns 400000 into 900000 with the same number of digits, so the data does not move. The
        // seek is also required between reading and writing the same file stream.
        f.seekp(static_cast<std::streamoff>(at + 5));
        f.put('9');
      }
      if (declared == 400000u) {
        const auto points = readAll({path});
        ASSERT_EQ(points.size(), 2u);
        EXPECT_EQ(points[1].position.x(), 6.f);
      } else {
        // The patched header promises 3.6 MB of edges while the file holds 1.6 MB and two
        // vertices. Seeking past the end of a file can succeed silently, so the reader must detect
        // the shortfall itself and name the element.
        EXPECT_NE(errorOf([&] { readAll({path}); }).find("skipping element 'edge'"), std::string::npos);
      }
      std::remove(path.c_str());
    }
  }
}

// Shows that a batch may span two files and that the last file in the list is read first, with the
// points inside a file kept in order.
TEST(PlyReaderTest, BatchesTakeFilesFromTheBackOfTheList) {
  // Each point's x is base + i, so an x value tells both the file and the record it came from.
  auto write = [](const std::string& path, int n, float base) {
    PlyWriter ply(path);
    ply.addElement("vertex", n);
    addPose(ply);
    ply.writeHeader();
    for (int i = 0; i < n; ++i) writePose(ply, base + i);
    ply.close();
  };
  const std::string three = tempPath("three.ply"), five = tempPath("five.ply");
  write(three, 3, 100.f);
  write(five, 5, 200.f);

  // With a batch size of 4, the file of five fills the first batch and leaves one point, which is
  // then joined by the three points of the other file.
  ReadPoints reader({three, five}, 4);
  EXPECT_EQ(reader.getTotalNumberOfPoints(), 8u);
  std::vector<Point> batch;
  std::vector<std::vector<float>> xs;
  std::uint64_t n;
  while ((n = reader.readAsync(batch)) > 0) {
    ASSERT_EQ(n, batch.size());
    // Every batch gets its own row, so the comparison below checks where the batches split as well
    // as the order of the points.
    xs.emplace_back();
    for (const Point& p : batch) xs.back().push_back(p.position.x());
  }
  EXPECT_EQ(xs, (std::vector<std::vector<float>>{{200, 201, 202, 203}, {204, 100, 101, 102}}));
  // Reading again after the end keeps returning 0 instead of starting over.
  EXPECT_EQ(reader.readAsync(batch), 0u);
  std::remove(three.c_str());
  std::remove(five.c_str());
}

TEST(PlyReaderTest, ScaleComesFromPszThenValueThenPointSize) {
  // The leading factor 2 in each expected value is the scale factor handed to readAll. The other
  // factor is what the chosen source holds.
  struct Case {
    std::vector<std::string> properties;
    float expected;
  } cases[] = {
      {{"psz", "value"}, 2 * 1.f},    // psz wins even before value
      {{"value", "psz"}, 2 * 2.f},    // psz wins even after value
      {{"value"}, 2 * 1.f},
      {{"confidence"}, 2 * 0.75f},   // neither: the point size
  };
  for (const Case& c : cases) {
    const std::string path = tempPath("scale.ply");
    PlyWriter ply(path, PlyFormat::ascii);
    ply.addElement("vertex", 2);
    addPose(ply);
    for (const auto& p : c.properties) ply.addProperty(p, PlyType::Float);
    ply.writeHeader();
    for (int i = 0; i < 2; ++i) {
      writePose(ply, float(i));
      // The first extra property gets 1 and the second gets 2, so the result shows which one was
      // used. For value then psz, psz holds 2 and the scale is 2 * 2 = 4.
      ply.write(1.f);
      if (c.properties.size() > 1) ply.write(2.f);
    }
    ply.close();
    // The point size 0.75 differs from both file values, so it shows up just in the confidence
    // case, as 2 * 0.75 = 1.5.
    const auto points = readAll({path}, 1000, 0.75f, 2.f);
    ASSERT_EQ(points.size(), 2u);
    for (const Point& p : points) EXPECT_EQ(p.scale, c.expected) << c.properties[0];
  }
}

// Floating-point colours of either width are accepted, and diffuse_green is read as green. Each
// channel of each point tests a separate case of the conversion.
TEST(PlyReaderTest, ColoursAreRoundedAndClamped) {
  const std::string path = tempPath("colour.ply");
  writeText(path,
            "ply\nformat ascii 1.0\nelement vertex 3\n" + kPoseProperties +
                "property double red\nproperty float diffuse_green\nproperty float blue\nend_header\n" + kPose +
                "255.6 -3 127.5\n" + kPose + "nan 0.49 254.5\n" + kPose + "1e9 -0.5 2.5\n");
  const auto points = readAll({path});
  ASSERT_EQ(points.size(), 3u);
  using C = Eigen::Matrix<unsigned char, 3, 1>;
  // 255.6 would round to 256 and is held at 255, -3 is raised to 0, and the half in 127.5 goes up
  // to 128.
  EXPECT_EQ(points[0].color, C(255, 0, 128));
  // NaN has no order, so clamping alone need not catch it, and it must become 0. 0.49 rounds down
  // and 254.5 rounds up to 255.
  EXPECT_EQ(points[1].color, C(0, 0, 255));
  // 2.5 becomes 3, so halves round up and not to the nearest even number. 1e9 must be clamped
  // before it is narrowed to a byte, or it would wrap.
  EXPECT_EQ(points[2].color, C(255, 0, 3));
  std::remove(path.c_str());
}

// Messages are compared in full, so the wording, the quoting and the escapes are all fixed by this
// table.
TEST(PlyReaderTest, HeaderErrorsNameTheFileAndEscapeItsBytes) {
  const std::string path = tempPath("header.ply");
  const std::string file = "'" + path + "'";
  // A header that is valid up to an open vertex element. Each case appends the line that should
  // fail.
  const std::string head = "ply\nformat ascii 1.0\nelement vertex 1\n";
  // The line is 308 characters long. The message keeps its first 80 and marks the cut with three
  // dots.
  const std::string long_line = "element " + std::string(300, 'v');
  // In the case with the C1 byte the literal is split in two, because 2 is a hexadecimal digit and
  // would otherwise be taken into the escape before it.
  const struct {
    std::string text, message;
  } cases[] = {
      {head + "\nproperty float x\nend_header\n0\n", file + ": unknown header word ''"},
      // A terminal escape sequence (ESC, a C1 control, DEL) reaches no message raw.
      {head + "\x1b[31mred\nend_header\n", file + ": unknown header word '\\x1b[31mred'"},
      {head + "property fl\x9b" "2J\x7foat x\nend_header\n", file + ": unknown data type 'fl\\x9b2J\\x7foat'"},
      {"ply\nformat \x1b]0;title\x07 1.0\nend_header\n", file + ": unknown file format '\\x1b]0;title\\x07'"},
      {head + "property float a\x1b\nproperty uchar a\x1b\nend_header\n",
       file + ": property 'a\\x1b' of element 'vertex' is declared twice"},
      {head + "property list float int idx\nend_header\n0\n", file + ": list length type 'float' is not an integer type"},
      {head + "property list float32 int idx\nend_header\n0\n",
       file + ": list length type 'float32' is not an integer type"},
      {head + "property list int64 int idx\nend_header\n0\n", file + ": unknown data type 'int64'"},
      {head + "property list uchar float16 idx\nend_header\n0\n", file + ": unknown data type 'float16'"},
      {head + "property int64 w\nend_header\n0\n", file + ": unknown data type 'int64'"},
      {"ply\nformat ascii 1.1\nend_header\n", file + ": unknown version '1.1'"},
      {"ply\nformat binary_middle_endian 1.0\nend_header\n", file + ": unknown file format 'binary_middle_endian'"},
      {"ply\nelement vertex 0\nend_header\n", file + ": the header has no format line"},
      {head + "property float x\n", file + ": the header has no end_header line"},
      {"ply\nformat ascii 1.0\nproperty float x\nend_header\n",
       file + ": property outside of an element: 'property float x'"},
      {"ply\nformat ascii 1.0\nelement vertex -3\nend_header\n", file + ": malformed header line 'element vertex -3'"},
      // Long words are cut.
      {head + long_line + "\nend_header\n", file + ": malformed header line '" + long_line.substr(0, 80) + "...'"},
      {"PLY\nformat ascii 1.0\nend_header\n", file + " is not a PLY file: it does not start with \"ply\""},
      {"", file + " is not a PLY file: it does not start with \"ply\""},
  };
  for (const auto& c : cases) {
    writeText(path, c.text);
    // The reader is built outside errorOf, so for a file that exists, even an empty one, opening
    // must succeed and the error must come from readHeader.
    PlyReader reader(path);
    EXPECT_EQ(errorOf([&] { reader.readHeader(); }), c.message);
    // A fresh reader is needed to check the exception type, because the first one has already
    // consumed part of the file.
    EXPECT_THROW(PlyReader(path).readHeader(), InputError) << c.message;
  }
  const std::string missing = tempPath("missing.ply");
  EXPECT_EQ(errorOf([&] { PlyReader(missing).readHeader(); }), "cannot open file '" + missing + "'");
  // A file that cannot be opened is an IoError, while bad contents are an InputError, so callers
  // can tell the two apart.
  EXPECT_THROW(PlyReader(missing).readHeader(), IoError);
  // obj_info lines are comments.
  writeText(path, "ply\nformat ascii 1.0\nobj_info vpos 3\ncomment x\nelement vertex 1\n" + kPoseProperties +
                      "obj_info made by hand\nend_header\n" + kPose + "\n");
  EXPECT_EQ(readAll({path}).size(), 1u);
  std::remove(path.c_str());
}

TEST(PlyReaderTest, LongHeaderLinesAndCrlfAreRead) {
  // A 1000-character comment, CRLF line ends and an 8-byte scalar between
  // the mapped properties.
  const std::string path = tempPath("unknown.ply");
  // The end_header line ends in a plain newline here, and the first data byte follows it directly.
  std::string text = "ply\r\nformat binary_big_endian 1.0\r\ncomment " + std::string(1000, 'c') +
                     "\r\nelement vertex 2\r\nproperty float x\r\nproperty float64 w\r\nproperty uchar red\r\n"
                     "property float y\r\nproperty float z\r\nproperty float nx\r\nproperty float ny\r\n"
                     "property float nz\r\nend_header\n";
  // Appends the n bytes of a value in reverse, which gives big-endian data on a little-endian
  // host.
  auto put = [&text](const void* p, int n) {
    for (int k = n - 1; k >= 0; --k) text += static_cast<const char*>(p)[k];
  };
  for (int i = 0; i < 2; ++i) {
    const float x = 1.5f + i;
    // No point field takes w, but its eight bytes must still be stepped over, or red and the
    // floats behind it would shift.
    const double w = 99.0;
    put(&x, 4);
    put(&w, 8);
    text += char(40 + i);
    // These are y, z, nx, ny and nz, in the order the header declares them after red.
    for (float v : {0.f, 0.f, 0.f, 0.f, 1.f}) put(&v, 4);
  }
  writeText(path, text);
  const auto points = readAll({path});
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].position.x(), 2.5f);
  EXPECT_EQ(points[1].color[0], 41);
  std::remove(path.c_str());
}

// Drives PlyReader directly, without ReadPoints, to show that successive calls continue where the
// last one stopped.
TEST(PlyReaderTest, ReadElementsResumesAndZeroReadsNothing) {
  const std::string path = tempPath("resume.ply");
  writeSamples(path, PlyFormat::binary_little_endian, true);
  PlyReader reader(path);
  reader.readHeader();
  std::vector<double> xs;
  std::vector<std::uint64_t> indices;
  PlyReader::Element* vertex = reader.findElement("vertex");
  ASSERT_NE(vertex, nullptr);
  // The second argument is the record index within the element. It must keep counting across calls
  // and not restart at 0 for each one.
  vertex->callback = [&](std::uint64_t, std::uint64_t i) { indices.push_back(i); };
  // properties[0] is x, the first property that writeSamples declares. Values arrive as doubles in
  // a vector, so a scalar is found at v[0].
  vertex->properties[0].callback = [&](const std::vector<double>& v, int) { xs.push_back(v[0]); };
  // Asking for zero records must neither call back nor consume one, which the index list below
  // confirms.
  EXPECT_EQ(reader.readElements("vertex", 0), 0u);
  EXPECT_EQ(reader.readElements("vertex", 2), 2u);
  // After two of the three vertices have been read, a request for five returns the one that is
  // left. The next call returns 0.
  EXPECT_EQ(reader.readElements("vertex", 5), 1u);
  EXPECT_EQ(reader.readElements("vertex", 5), 0u);
  EXPECT_EQ(reader.readElements("nothing", 5), 0u);
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_EQ(xs[2], double(kSamples[2].x));
  // An absent element is an error for a stream, whereas readElements just reports 0 records for
  // it.
  EXPECT_EQ(errorOf([&] { reader.createElementStream("nothing"); }), "'" + path + "' has no element 'nothing'");
  std::remove(path.c_str());
}

TEST(PlyReaderTest, DataErrorsNameTheFileElementAndRecord) {
  const std::string path = tempPath("damaged.ply");
  // Record numbers in messages start at 0, so "record 2" is the third vertex.
  const std::string vertex = "'" + path + "', element 'vertex', record ";
  const std::string ascii_head = "ply\nformat ascii 1.0\nelement vertex 3\n" + kPoseProperties;
  // Sizes explain the binary cases. A vertex takes 6 * 4 = 24 bytes, so two full records and 4
  // bytes fail in record 2. In the list case the first face uses 5 bytes, then a length of 5
  // promises 20 bytes and 4 follow. The explicit size of 10 keeps the NUL bytes in that string.
  const struct {
    std::string name, text, message;
  } cases[] = {
      {"truncated binary",
       "ply\nformat binary_little_endian 1.0\nelement vertex 4\n" + kPoseProperties + "end_header\n" +
           std::string(2 * 24 + 4, '\0'),
       vertex + "2: unexpected end of data"},
      {"truncated list element before vertex",
       "ply\nformat binary_little_endian 1.0\nelement face 2\nproperty list uchar int i\nelement vertex 1\n" +
           kPoseProperties + "end_header\n" + std::string("\x01\0\0\0\0\x05\0\0\0\0", 10),
       "'" + path + "', while skipping element 'face': unexpected end of data"},
      {"bad ascii token, escaped", ascii_head + "end_header\n1 2 0 0 0 1\n3 a\x1b[2Jb 0 0 0 1\n",
       vertex + "1: 'a\\x1b[2Jb' is not a valid float value"},
      {"fraction in integer", ascii_head + "property uchar red\nend_header\n" + kPose + "2\n" + kPose + "4.5\n",
       vertex + "1: '4.5' is not a valid uchar value"},
      {"short ascii", ascii_head + "end_header\n" + kPose + kPose, vertex + "2: unexpected end of data"},
      {"negative list length", ascii_head + "property list char float extra\nend_header\n" + kPose + "-1\n",
       vertex + "0: negative list length"},
      {"token longer than the buffer", ascii_head + "end_header\n" + std::string(1 << 21, '7') + "\n",
       vertex + "0: token longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    writeText(path, c.text);
    // Reading goes through ReadPoints here, so these errors also have to survive the path that
    // builds points.
    EXPECT_EQ(errorOf([&] { readAll({path}); }), c.message) << c.name;
    EXPECT_THROW(readAll({path}), InputError) << c.name;
  }
  std::remove(path.c_str());
}

TEST(PlyReaderTest, UnusableSamplesGetZeroConfidenceAndNoNaN) {
  // The capture must exist before the file is read, since the warning is issued during the read.
  LogCapture log;
  const std::string path = tempPath("normals.ply");
  writeText(path,
            "ply\nformat ascii 1.0\nelement vertex 5\n" + kPoseProperties +
                "property float confidence\nend_header\n"
                "0 0 0 0 0 2 0.5\n"    // valid
                "1 0 0 0 0 0 0.5\n"    // zero normal
                "2 0 0 nan 0 1 0.5\n"  // NaN normal
                "inf 0 0 0 0 1 0.5\n"  // infinite position
                "4 0 0 1e30 1e30 0 0.5\n");  // large but valid normal
  const auto points = readAll({path});
  ASSERT_EQ(points.size(), 5u);
  // Bad samples stay in the output with confidence 0, so the number and order of points still
  // match the file. addPointDensity later drops them by that confidence.
  const float expected_confidence[] = {0.5f, 0.f, 0.f, 0.f, 0.5f};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(points[i].confidence, expected_confidence[i]) << i;
    EXPECT_TRUE(points[i].normal.allFinite()) << i;
  }
  EXPECT_EQ(points[0].normal, Eigen::Vector3f(0, 0, 1));
  // The squares of 1e30 overflow a float, so a plain float norm would be infinite and the normal
  // would collapse to zero. The expected direction is (0.7071, 0.7071, 0).
  EXPECT_NEAR(points[4].normal.x(), std::sqrt(0.5f), 1e-6f);
  // One warning for the batch, with the count.
  const auto warnings = log.messages(WARN);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].substr(0, 7), "3 of 5 ");
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------

TEST(PlyWriterTest, MeshHeaderLayout) {
  const std::string path = tempPath("mesh.ply");
  PlyWriter ply(path);
  ply.addElement("vertex", 1);
  for (const char* n : {"x", "y", "z"}) ply.addProperty(n, PlyType::Float);
  for (const char* n : {"red", "green", "blue", "alpha"}) ply.addProperty(n, PlyType::UChar);
  for (const char* n : {"manhattan_distance", "density", "level", "scale"}) ply.addProperty(n, PlyType::Float);
  ply.addElement("face", 1);
  ply.addListProperty("vertex_indices", PlyType::UChar, PlyType::Int);
  ply.writeHeader();
  for (float v : {1.f, 2.f, 3.f}) ply.write(v);
  for (std::uint8_t c : {10, 20, 30, 255}) ply.write(c);
  for (float v : {4.f, 5.f, 6.f, 7.f}) ply.write(v);
  const std::int32_t face[3] = {0, 0, 0};
  ply.writeList(face, 3);
  ply.close();

  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string header =
      "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
      "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n"
      "property float manhattan_distance\nproperty float density\nproperty float level\nproperty float scale\n"
      "element face 1\nproperty list uchar int vertex_indices\nend_header\n";
  ASSERT_EQ(content.substr(0, header.size()), header);
  // The data is 12 bytes of position, 4 of colour, 16 for four floats, 1 for the list length and
  // 12 for three indices, 45 in total.
  EXPECT_EQ(content.size(), header.size() + 12 + 4 + 16 + 1 + 12);
  float level;
  // level is the third of the four floats after the colours, hence 12 + 4 + 8 = 24 bytes into the
  // data.
  std::memcpy(&level, content.data() + header.size() + 12 + 4 + 8, 4);
  EXPECT_EQ(level, 6.f);
  EXPECT_EQ(content[header.size() + 32], 3);  // list length
  std::remove(path.c_str());
}

TEST(PlyWriterTest, ConvertsToTheDeclaredType) {
  // writeValue and mismatched typed writes clamp, truncate and map NaN to 0.
  for (PlyFormat format : {PlyFormat::ascii, PlyFormat::binary_big_endian}) {
    const std::string path = tempPath("convert.ply");
    PlyWriter ply(path, format);
    ply.addElement("vertex", 4);
    ply.addProperty("x", PlyType::Double);
    ply.addProperty("red", PlyType::UChar);
    ply.addProperty("y", PlyType::Short);
    ply.writeHeader();
    // Each row is one vertex in the order x, red, y. The rows pair values beyond both ends of a
    // range with fractions of either sign and with NaN.
    const double in[4][3] = {{0.1, 300, 40000}, {1, -1, -40000}, {2, NAN, 12.9}, {3, 7.9, -12.9}};
    for (const auto& r : in) {
      ply.writeValue(r[0]);
      ply.writeValue(r[1]);
      // A float handed to a Short property goes through the typed write, so that path has to
      // convert just as writeValue does.
      ply.write(float(r[2]));
    }
    ply.close();
    PlyReader reader(path);
    reader.readHeader();
    std::vector<double> got;
    // One list collects all three properties, so the values arrive record by record: x, red, y,
    // then the next x.
    for (auto& p : reader.findElement("vertex")->properties)
      p.callback = [&](const std::vector<double>& v, int) { got.push_back(v[0]); };
    EXPECT_EQ(reader.readElements("vertex", 10), 4u);
    // 300 is limited to 255 and 40000 to 32767. Fractions are cut towards zero, so 7.9 gives 7 and
    // -12.9 gives -12, unlike the rounding that the point reader applies to colours.
    EXPECT_EQ(got, (std::vector<double>{0.1, 255, 32767, 1, 0, -32768, 2, 0, 12, 3, 7, -12}))
        << plyFormatName(format);
    std::remove(path.c_str());
  }
}

TEST(PlyWriterTest, MisuseAndFailuresThrowNamingTheFile) {
  const std::string path = tempPath("misuse.ply");
  // Returns a writer that is past its header and expects two floats followed by one index list.
  auto make = [&]() {
    auto ply = std::make_unique<PlyWriter>(path);
    ply->addElement("vertex", 2);
    ply->addProperty("x", PlyType::Float);
    ply->addElement("face", 1);
    ply->addListProperty("vertex_indices", PlyType::UChar, PlyType::Int);
    ply->writeHeader();
    return ply;
  };
  {
    auto ply = make();
    ply->write(1.f);
    EXPECT_NE(errorOf([&] { ply->close(); }).find(path), std::string::npos);  // one vertex missing
  }
  {
    auto ply = make();
    ply->write(1.f);
    const int idx[1] = {0};
    // The rejected list must leave the writer's position alone: the next float is still accepted
    // as the second vertex, and the file can be completed.
    EXPECT_NE(errorOf([&] { ply->writeList(idx, 1); }), "(no error)");  // list where x is expected
    ply->write(2.f);
    ply->writeList(idx, 1);
    // The surplus value is refused without spoiling the finished file, so the close below still
    // succeeds.
    EXPECT_NE(errorOf([&] { ply->write(3.f); }).find("more values"), std::string::npos);
    ply->close();
  }
  EXPECT_NE(errorOf([&] { PlyWriter("/nonexistent-dir/x.ply"); }).find("/nonexistent-dir/x.ply"), std::string::npos);
  // On Linux this device accepts an open but fails each write for lack of space. Where it does not
  // exist the check is skipped.
  if (std::ifstream("/dev/full").good()) {
    PlyWriter ply("/dev/full");
    ply.addElement("vertex", 1 << 20);
    ply.addProperty("x", PlyType::Double);
    ply.writeHeader();
    // The 8 MB of doubles may fail while being written or as late as the final flush, so both the
    // loop and close are inside the checked call.
    EXPECT_NE(errorOf([&] {
                for (int i = 0; i < (1 << 20); ++i) ply.write(double(i));
                ply.close();
              }).find("/dev/full"),
              std::string::npos);
  }
  std::remove(path.c_str());
}
