// Meshes written by other tools: readMeshGeometry reads every common PLY
// layout of a triangle or polygon mesh for drawing, vorlax_preview draws it,
// and readSurfaceMesh (vorlax_trim) refuses it with one line naming the
// attributes it lacks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "util/errors.h"
#include "ply/ply_writer.h"
#include "mesh/png_file.h"
#include "mesh/preview.h"
#include "support/run_command.h"
#include "mesh/surface_mesh.h"

using namespace vorlax;

namespace fs = std::filesystem;
using test_support::binary;
using test_support::runCommand;

namespace {

// A folder of its own, removed with everything in it when the test ends.
struct ScratchDir {
  // The process id in the folder name keeps test runs that execute at the same time apart.
  // Clearing the path first drops anything left by an earlier process that had the same id and
  // never reached the destructor.
  explicit ScratchDir(const std::string& name)
      : path(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
  fs::path path;
};

// A shape as another tool would store it: polygons in their own order.
struct Shape {
  std::vector<Eigen::Vector3d> positions;
  std::vector<std::vector<int>> polygons;

  // Sums a fan of triangles around each polygon's first corner, which gives the true area because
  // the polygons used here are flat and convex. A unit square splits into two triangles of 0.5, so
  // the cube gives 6 in either form.
  double area() const {
    double sum = 0;
    for (const auto& p : polygons)
      for (std::size_t k = 1; k + 1 < p.size(); ++k)
        sum += 0.5 * (positions[p[k]] - positions[p[0]]).cross(positions[p[k + 1]] - positions[p[0]]).norm();
    return sum;
  }
  // A polygon of n corners makes n - 2 triangles: 12 for the cube in both forms, 298 for the disc.
  // The subtraction is unsigned, so each polygon needs at least two corners or the count wraps.
  std::size_t triangles() const {
    std::size_t n = 0;
    for (const auto& p : polygons) n += p.size() - 2;
    return n;
  }
};

// The unit cube as six quads, or as twelve triangles.
Shape cube(bool triangles) {
  Shape shape;
  // The bits of k are the coordinates: bit 0 is x, bit 1 is y, bit 2 is z, so corner 5 is (1, 0,
  // 1).
  for (int k = 0; k < 8; ++k) shape.positions.emplace_back(k & 1, (k >> 1) & 1, (k >> 2) & 1);
  // Neighbouring corners in a row differ in one bit, so each row walks round the edge of its quad,
  // counter-clockwise seen from outside the cube.
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    if (!triangles) {
      shape.polygons.push_back({q[0], q[1], q[2], q[3]});
    } else {
      shape.polygons.push_back({q[0], q[1], q[2]});
      shape.polygons.push_back({q[0], q[2], q[3]});
    }
  }
  return shape;
}

// A disc of radius 1 as one polygon of 300 corners (longer than a uchar
// count holds), tilted so that every view sees it.
Shape disc() {
  Shape shape;
  shape.polygons.emplace_back();
  for (int k = 0; k < 300; ++k) {
    const double a = 2 * M_PI * k / 300;
    // z is a linear function of x and y, so all 300 corners lie in one plane and the area of the
    // fan is exact up to rounding.
    shape.positions.emplace_back(std::cos(a), std::sin(a), 0.5 * std::cos(a) + 0.3 * std::sin(a));
    shape.polygons.back().push_back(k);
  }
  return shape;
}

enum class Colour { None, UChar, Float };

// One row of the table in foreignLayouts, which fills the fields by position: reordering them here
// means reordering every row there.
struct Layout {
  const char* name;
  Shape shape;
  PlyFormat format;
  PlyType position_type;
  PlyType count_type;
  PlyType index_type;
  Colour colour;
  bool normals;
  bool extras;  // a comment, an extra vertex property and an extra element before the faces
};

// Writes the shape in the layout; colours are a gradient over x, normals
// point away from the shape's centre.
void writeLayout(const Layout& layout, const std::string& path) {
  // The header declares elements and properties in the same order in which the values are written
  // further down. A property added in one place needs its value at the matching place in the
  // other.
  const Shape& s = layout.shape;
  PlyWriter ply(path, layout.format);
  if (layout.extras) ply.addComment("written by another tool");
  ply.addElement("vertex", s.positions.size());
  // Declared ahead of x, so a reader that takes the first three values of a vertex for its
  // position would fail.
  if (layout.extras) ply.addProperty("quality", PlyType::Double);
  for (const char* axis : {"x", "y", "z"}) ply.addProperty(axis, layout.position_type);
  if (layout.normals)
    for (const char* axis : {"nx", "ny", "nz"}) ply.addProperty(axis, PlyType::Float);
  if (layout.colour != Colour::None)
    for (const char* channel : {"red", "green", "blue"})
      ply.addProperty(channel, layout.colour == Colour::UChar ? PlyType::UChar : PlyType::Float);
  if (layout.extras) {
    // Stands between vertices and faces and holds lists, whose size is known only from their
    // counts, so a reader has to step through both records to find the first face.
    ply.addElement("material", 2);
    ply.addListProperty("name", PlyType::UChar, PlyType::Char);
  }
  ply.addElement("face", s.polygons.size());
  ply.addListProperty("vertex_indices", layout.count_type, layout.index_type);
  if (layout.extras) ply.addProperty("flags", PlyType::Int);
  ply.writeHeader();
  for (const Eigen::Vector3d& p : s.positions) {
    if (layout.extras) ply.writeValue(0.5);
    for (int k = 0; k < 3; ++k) ply.writeValue(p[k]);
    if (layout.normals) {
      // The point is the middle of the cube and is used for the disc as well. Neither shape has a
      // vertex there, so the length divided by is not zero.
      const Eigen::Vector3d n = (p - Eigen::Vector3d::Constant(0.5)).normalized();
      for (int k = 0; k < 3; ++k) ply.writeValue(n[k]);
    }
    // The disc reaches x = -1; clamping keeps red and blue within 0 to 1, and so within a uchar
    // once scaled by 255.
    const double x = std::min(1.0, std::max(0.0, p.x()));
    const double unit = layout.colour == Colour::UChar ? 255 : 1;
    if (layout.colour != Colour::None)
      for (double channel : {x, 0.2, 1 - x}) ply.writeValue(channel * unit);
  }
  if (layout.extras)
    for (int k = 0; k < 2; ++k) {
      // Gives "mt0" and "mt1" without a terminating zero, as the list carries its own length.
      const std::int8_t name[3] = {'m', 't', std::int8_t('0' + k)};
      ply.writeList(name, 3);
    }
  for (const auto& polygon : s.polygons) {
    ply.writeList(polygon.data(), polygon.size());
    if (layout.extras) ply.writeValue(7);
  }
  ply.close();
}

// PreviewDrawsItAndTrimRefusesIt picks the third row by its index, so new rows belong after it.
std::vector<Layout> foreignLayouts() {
  using T = PlyType;
  const auto le = PlyFormat::binary_little_endian, be = PlyFormat::binary_big_endian;
  return {
      {"ascii quads, double positions", cube(false), PlyFormat::ascii, T::Double, T::UChar, T::Int, Colour::None,
       false, false},
      {"big endian, uchar / int lists, colours", cube(true), be, T::Float, T::UChar, T::Int, Colour::UChar, false,
       false},
      {"big endian quads, uint / uint lists, float colours, normals", cube(false), be, T::Double, T::UInt, T::UInt,
       Colour::Float, true, false},
      {"little endian, int / int lists, extra elements and properties", cube(true), le, T::Float, T::Int, T::Int,
       Colour::None, false, true},
      {"ascii polygon of 300 corners, uint counts", disc(), PlyFormat::ascii, T::Float, T::UInt, T::Int,
       Colour::UChar, true, true},
  };
}

bool hasDrawnPixels(const RgbImage& picture, const PreviewOptions& options) {
  for (int r = 0; r < picture.height; ++r)
    for (int c = 0; c < picture.width; ++c)
      if (picture.at(c, r) != options.background) return true;
  return false;
}

}  // namespace

TEST(ForeignMesh, EveryLayoutIsReadDrawnAndRefusedByTrim) {
  const ScratchDir dir("vorlax_foreign_mesh");
  for (const Layout& layout : foreignLayouts()) {
    SCOPED_TRACE(layout.name);
    const std::string path = dir.file("mesh.ply");
    writeLayout(layout, path);
    const Shape& shape = layout.shape;

    const SurfaceMesh mesh = readMeshGeometry(path);
    // Fatal on a mismatch, because the loop below indexes both arrays with the same v.
    ASSERT_EQ(mesh.vertexCount(), shape.positions.size());
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
      ASSERT_TRUE(mesh.positions[v].isApprox(shape.positions[v].cast<float>(), 1e-6f)) << v;
    // Polygons come as fans of triangles covering the same area.
    ASSERT_EQ(mesh.faceCount(), shape.triangles());
    double area = 0;
    // A fatal assertion inside the lambda leaves only that call, not the test, so a face of the
    // wrong size is reported and its area is not added.
    forEachFace(mesh, [&](std::size_t, const std::int32_t* c, int size) {
      ASSERT_EQ(size, 3);
      area += 0.5 * (mesh.positions[c[1]] - mesh.positions[c[0]]).cross(mesh.positions[c[2]] - mesh.positions[c[0]]).norm();
    });
    // A lost or doubled cube triangle would shift the sum by 0.5, far beyond the tolerance.
    EXPECT_NEAR(area, shape.area(), 1e-5);
    EXPECT_EQ(mesh.colors.size(), layout.colour == Colour::None ? 0 : mesh.vertexCount());
    EXPECT_EQ(mesh.normals.size(), layout.normals ? mesh.vertexCount() : 0);
    if (layout.colour != Colour::None) {
      // Red and blue add up to full, green is a fifth, alpha opaque.
      const auto& c = mesh.colors[1];
      // Green is written as 0.2 * 255 = 51 in uchar layouts and as 0.2 in float ones; both must
      // arrive as 51.
      EXPECT_EQ(c[1], 51);
      EXPECT_EQ(c[3], 255);
      // Allows for converting each channel to a whole number separately. Vertex 1 of the disc has
      // x = cos(1.2°), so red is about 254.94 and blue about 0.06.
      EXPECT_NEAR(int(c[0]) + int(c[2]), 255, 1);
    }
    for (const Eigen::Vector3f& n : mesh.normals) EXPECT_NEAR(n.norm(), 1.f, 1e-5f);
    EXPECT_TRUE(mesh.manhattan_distance.empty());

    PreviewOptions options;
    options.tile_size = 64;
    EXPECT_TRUE(hasDrawnPixels(renderPreview(mesh, options), options));

    try {
      readSurfaceMesh(path);
      ADD_FAILURE() << "a foreign mesh was read as a vorlax_surface mesh";
    } catch (const InputError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find("'" + path + "' has no vertex property '"), 0u) << message;
      EXPECT_NE(message.find("'density'"), std::string::npos) << message;
      // If the marker is not found, npos + 1 wraps to 0 and the whole message is compared, so the
      // check fails with readable output instead of substr throwing.
      EXPECT_EQ(message.substr(message.find("': vorlax_trim") + 1),
                ": vorlax_trim needs the per-vertex attributes vorlax_surface writes")
          << message;
    }
  }
}

TEST(ForeignMesh, BrokenFilesNameWhatIsWrong) {
  const ScratchDir dir("vorlax_foreign_broken");
  // Ends inside the vertex element, so a case that appends "property float z" completes the
  // position, and one that goes straight to end_header leaves z out.
  const std::string header = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // after "'<file>'"
  };
  // In the last case the face lists corners 0 1 2 3 while only vertices 0 to 2 exist. Corners and
  // records count from zero, hence corner 3 of record 0.
  const std::vector<Case> cases = {
      {"no z, no faces", header + "end_header\n0 0\n1 0\n0 1\n",
       " has no vertex property 'z' and no element 'face': a mesh needs vertex positions x y z and faces"},
      {"faces without indices", header + "property float z\nelement face 1\nproperty int flags\nend_header\n"
                                         "0 0 0\n1 0 0\n0 1 0\n1\n",
       " has no face property 'vertex_indices': a mesh needs vertex positions x y z and faces"},
      {"corner beyond the vertices", header + "property float z\nelement face 1\nproperty list uchar int "
                                              "vertex_index\nend_header\n0 0 0\n1 0 0\n0 1 0\n4 0 1 2 3\n",
       ", element 'face', record 0: corner 3 refers to vertex 3 but the mesh has 3 vertices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("broken.ply");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << c.text;
    try {
      readMeshGeometry(path);
      ADD_FAILURE() << "read";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + path + "'" + c.expected);
    }
  }
  // A face of fewer than three corners covers nothing and is left out.
  const std::string path = dir.file("line.ply");
  // The face "2 0 1" is dropped and "3 0 1 2" stays, which leaves one face.
  std::ofstream(path) << header
                      << "property float z\nelement face 2\nproperty list uchar int vertex_indices\nend_header\n"
                         "0 0 0\n1 0 0\n0 1 0\n2 0 1\n3 0 1 2\n";
  EXPECT_EQ(readMeshGeometry(path).faceCount(), 1u);
}

TEST(ForeignMesh, PreviewDrawsItAndTrimRefusesIt) {
  const ScratchDir dir("vorlax_foreign_cli");
  std::vector<Layout> layouts = foreignLayouts();
  const Layout& layout = layouts[2];  // big-endian quads with float colours and normals
  // The space in the file name checks that it survives as one argument, hence the quotes in the
  // commands, and appears unchanged in the messages.
  const std::string mesh = dir.file("other tool.ply"), picture = dir.file("view.png");
  writeLayout(layout, mesh);

  auto r = runCommand(binary("vorlax_preview") + " --size 64 -o '" + picture + "' '" + mesh + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "picture written to " + picture + "\n");
  const RgbImage view = readPng(picture);
  // The picture holds four square views side by side, so view k starts at column 64 * k.
  ASSERT_EQ(view.width, 4 * 64);
  // Each view shows the cube in its colours: red to blue along x, so the
  // front view (x across the screen) has both a reddish and a bluish side.
  for (int k = 0; k < 4; ++k) {
    long long drawn = 0;
    for (int row = 0; row < 64; ++row)
      for (int col = 0; col < 64; ++col) drawn += view.at(64 * k + col, row) != std::array<std::uint8_t, 3>{255, 255, 255};
    // At least a fifth of the tile: more than 819 of its 4096 pixels must differ from white.
    EXPECT_GT(drawn, 64 * 64 / 5) << "view " << k;
  }
  // Both pixels lie in the first view, on its middle row and 12 columns either side of its centre.
  // Blue is 1 - x and red is x, so the left one must be bluer and the right one redder.
  const auto left = view.at(20, 32), right = view.at(44, 32);
  EXPECT_GT(left[2], left[0]);
  EXPECT_GT(right[0], right[2]);

  r = runCommand(binary("vorlax_trim") + " -o '" + dir.file("trimmed.ply") + "' '" + mesh + "'");
  EXPECT_EQ(r.status, 1);
  // Colours and normals are in this file and so are not listed, but alpha is, since only red,
  // green and blue were written.
  EXPECT_NE(r.output.find("vorlax_trim: '" + mesh +
                          "' has no vertex property 'alpha', 'manhattan_distance', 'density', 'level' or 'scale': "
                          "vorlax_trim needs the per-vertex attributes vorlax_surface writes\n"),
            std::string::npos)
      << r.output;
  // A refused input must not leave an output file behind.
  EXPECT_FALSE(fs::exists(dir.file("trimmed.ply")));
}
