// The preview picture: the rasteriser on a cube whose image is known, the
// PNG round trip, and the vorlax_preview program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "util/errors.h"
#include "mesh/png_file.h"
#include "mesh/preview.h"
#include "mesh/rasterizer.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "mesh/surface_mesh.h"

using namespace vorlax;

namespace fs = std::filesystem;
using test_support::binary;
using test_support::runCommand;

namespace {

const std::array<std::uint8_t, 3> kWhite{255, 255, 255};

// The unit cube [0, 1]^3 as 12 outward triangles, in one colour.
SurfaceMesh unitCube(std::array<std::uint8_t, 4> colour = {200, 40, 40, 255}) {
  SurfaceMesh mesh;
  for (int k = 0; k < 8; ++k) mesh.positions.emplace_back(k & 1, (k >> 1) & 1, (k >> 2) & 1);
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads)
    for (const int t : {0, 1}) {
      mesh.face_sizes.push_back(3);
      mesh.face_indices.insert(mesh.face_indices.end(), {q[0], q[1 + t], q[2 + t]});
    }
  const std::size_t n = mesh.positions.size();
  mesh.colors.assign(n, colour);
  mesh.manhattan_distance.assign(n, 0.f);
  mesh.density.assign(n, 1.f);
  mesh.level.assign(n, 5.f);
  mesh.scale.assign(n, 0.1f);
  return mesh;
}

// Bounds of the pixels that differ from the background, and their count.
struct Silhouette {
  int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
  long long pixels = 0;
};

Silhouette silhouetteOf(const RgbImage& image, int first_column, int width, std::array<std::uint8_t, 3> bg) {
  Silhouette s;
  for (int r = 0; r < image.height; ++r)
    for (int c = first_column; c < first_column + width; ++c)
      if (image.at(c, r) != bg) {
        s.left = std::min(s.left, c - first_column);
        s.right = std::max(s.right, c - first_column);
        s.top = std::min(s.top, r);
        s.bottom = std::max(s.bottom, r);
        ++s.pixels;
      }
  return s;
}

// Along an axis the cube shows as a filled square: its side is the cube's
// edge in pixels, centred in the tile, within a pixel.
void expectSquare(const Silhouette& s, const Projection& projection) {
  const double side = projection.pixels_per_unit;
  const double lo = 0.5 * projection.size - 0.5 * side;
  EXPECT_NEAR(s.left, lo, 1.0);
  EXPECT_NEAR(s.top, lo, 1.0);
  EXPECT_NEAR(s.right + 1, lo + side, 1.0);
  EXPECT_NEAR(s.bottom + 1, lo + side, 1.0);
  // Filled: every pixel inside the bounds is covered.
  EXPECT_EQ(s.pixels, static_cast<long long>(s.right - s.left + 1) * (s.bottom - s.top + 1));
}

}  // namespace

TEST(Rasterizer, CubeAlongEachAxisIsASquare) {
  const SurfaceMesh cube = unitCube();
  const auto& views = standardViews();
  for (int k = 0; k < 3; ++k) {  // front, side, top look along an axis
    SCOPED_TRACE(k);
    for (const int size : {64, 101}) {
      const Projection projection = fitProjection(cube, views[k], size);
      // The bounding sphere (radius sqrt(3) / 2) fills 90 % of the tile.
      EXPECT_NEAR(projection.pixels_per_unit, 0.9 * size / std::sqrt(3.0), 1e-3);
      const RgbImage image = renderView(cube, projection, kWhite);
      expectSquare(silhouetteOf(image, 0, size, kWhite), projection);
    }
  }
}

TEST(Rasterizer, NearerFaceHidesFartherAndShadingFollowsTheLight) {
  // Two unit squares facing the front camera, the red one in front.
  SurfaceMesh mesh = unitCube();
  const Projection projection = fitProjection(mesh, standardViews()[0], 64);
  SurfaceMesh pair;
  for (const float y : {0.f, 0.5f})  // the front camera looks from -y: y = 0 is nearer
    for (const auto& corner : {Eigen::Vector2f(0, 0), Eigen::Vector2f(1, 0), Eigen::Vector2f(1, 1),
                               Eigen::Vector2f(0, 1)})
      pair.positions.emplace_back(corner.x(), y, corner.y());
  pair.colors.assign(4, {255, 0, 0, 255});
  pair.colors.insert(pair.colors.end(), 4, {0, 0, 255, 255});
  for (const int base : {4, 0}) {  // the far square drawn last must still lose
    pair.face_sizes.push_back(4);
    pair.face_indices.insert(pair.face_indices.end(), {base, base + 1, base + 2, base + 3});
  }
  const RgbImage image = renderView(pair, projection, kWhite);
  const auto centre = image.at(32, 32);
  EXPECT_GT(centre[0], 0);
  EXPECT_EQ(centre[1], 0);
  EXPECT_EQ(centre[2], 0);

  // Faces turned toward the light are brighter than faces turned away.
  const RgbImage oblique = renderView(mesh, fitProjection(mesh, standardViews()[3], 128), kWhite);
  const Silhouette s = silhouetteOf(oblique, 0, 128, kWhite);
  EXPECT_GT(s.pixels, 0);
  int darkest = 255, brightest = 0;
  for (int r = s.top; r <= s.bottom; ++r)
    for (int c = s.left; c <= s.right; ++c)
      if (oblique.at(c, r) != kWhite) {
        darkest = std::min<int>(darkest, oblique.at(c, r)[0]);
        brightest = std::max<int>(brightest, oblique.at(c, r)[0]);
      }
  EXPECT_GT(brightest - darkest, 20);
}

TEST(Preview, PngRoundTripAndErrors) {
  const test_support::ScratchDir scratch("preview_png");
  const fs::path& dir = scratch.path();
  RgbImage image(7, 5, {1, 2, 3});
  image.set(6, 4, {250, 128, 0});
  writePng(image, (dir / "a.png").string());
  const RgbImage back = readPng((dir / "a.png").string());
  EXPECT_EQ(back.width, 7);
  EXPECT_EQ(back.height, 5);
  EXPECT_EQ(back.pixels, image.pixels);

  EXPECT_THROW(writePng(image, (dir / "no/such/a.png").string()), IoError);
  std::ofstream(dir / "not.png") << "not a picture";
  EXPECT_THROW(readPng((dir / "not.png").string()), InputError);
  SurfaceMesh empty = unitCube();
  empty.face_sizes.clear();
  empty.face_indices.clear();
  EXPECT_THROW(writePreview(empty, (dir / "e.png").string(), PreviewOptions()), InputError);
  EXPECT_FALSE(fs::exists(dir / "e.png"));
}

// A square of n x n quads in the plane z = x / 2, as triangles.
SurfaceMesh tiltedSquare(int n) {
  SurfaceMesh mesh = unitCube();
  mesh.positions.clear();
  mesh.face_sizes.clear();
  mesh.face_indices.clear();
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) mesh.positions.emplace_back(float(i) / n, float(j) / n, 0.5f * i / n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      for (const std::array<int, 3>& t : {std::array<int, 3>{a, b, d}, std::array<int, 3>{a, d, c}}) {
        mesh.face_sizes.push_back(3);
        mesh.face_indices.insert(mesh.face_indices.end(), t.begin(), t.end());
      }
    }
  const std::size_t count = mesh.positions.size();
  mesh.colors.assign(count, {200, 40, 40, 255});
  mesh.manhattan_distance.assign(count, 0.f);
  mesh.density.assign(count, 1.f);
  mesh.level.assign(count, 5.f);
  mesh.scale.assign(count, 0.1f);
  return mesh;
}

// A vertex far away (1e30) does not shrink the rest of the mesh to a dot; a
// vertex that is not finite, or faces that cover no pixel, are refused
// instead of drawing a blank picture.
TEST(Preview, FarAndBrokenVerticesDoNotGiveABlankPicture) {
  const test_support::ScratchDir scratch("preview_far");
  const fs::path& dir = scratch.path();
  const std::string png = (dir / "p.png").string();
  const SurfaceMesh square = tiltedSquare(40);
  SurfaceMesh far = square;
  far.positions[5] = Eigen::Vector3f(1e30f, -1e30f, 1e30f);
  const RgbImage whole = renderPreview(square, PreviewOptions());
  const RgbImage with_far = renderPreview(far, PreviewOptions());
  // The top view (third tile) shows the square whole.
  const long long covered = silhouetteOf(whole, 800, 400, PreviewOptions().background).pixels;
  EXPECT_GT(covered, 400 * 400 / 4);
  EXPECT_GT(silhouetteOf(with_far, 800, 400, PreviewOptions().background).pixels, covered * 9 / 10);

  struct Case {
    const char* name;
    SurfaceMesh mesh;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"infinite vertex", square, "vertex 7 of the mesh is not at a finite position (inf"});
  cases.back().mesh.positions[7].x() = std::numeric_limits<float>::infinity();
  cases.push_back({"every x NaN", square, "vertex 0 of the mesh is not at a finite position (nan"});
  for (Eigen::Vector3f& p : cases.back().mesh.positions) p.x() = std::nanf("");
  cases.push_back({"degenerate faces", square, "the mesh covers no pixel of the picture"});
  for (Eigen::Vector3f& p : cases.back().mesh.positions) p = Eigen::Vector3f(0.5f, 0.5f, 0.5f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      writePreview(c.mesh, png, PreviewOptions());
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(png));
  }
}

TEST(Preview, ProgramDrawsTheCubeFromFourSides) {
  const test_support::ScratchDir scratch("preview_cli");
  const fs::path& dir = scratch.path();
  const std::string d = dir.string();
  SurfaceMesh coloured = unitCube();
  coloured.colors[7] = {0, 0, 255, 255};  // the back top corner: out of sight from the front
  writeSurfaceMesh(coloured, d + "/cube.ply");
  auto r = runCommand(binary("vorlax_preview") + " --size 80 -o " + d + "/view.png " + d + "/cube.ply");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("picture written to " + d + "/view.png"), std::string::npos) << r.output;
  const RgbImage view = readPng(d + "/view.png");
  ASSERT_EQ(view.width, 4 * 80);
  ASSERT_EQ(view.height, 80);
  const SurfaceMesh cube = unitCube();
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    expectSquare(silhouetteOf(view, k * 80, 80, kWhite), fitProjection(cube, standardViews()[k], 80));
  }
  // The vertices' colour shows (red, shaded); a cube of one colour is drawn
  // in the clay tone instead.
  const auto centre = view.at(40, 40);
  EXPECT_GT(centre[0], 2 * centre[1]);
  EXPECT_EQ(centre[1], centre[2]);
  const auto clay = renderPreview(unitCube(), PreviewOptions()).at(200, 200);
  EXPECT_GT(clay[0], clay[2]);
  EXPECT_GT(clay[2], 80);
  EXPECT_GT(silhouetteOf(view, 3 * 80, 80, kWhite).pixels, 80 * 80 / 10);

  struct Case {
    std::string args;
    int status;
    std::string expected;
  };
  std::ofstream(dir / "bad.ply") << "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n";
  const std::vector<Case> cases = {
      {"", 0, "Usage: vorlax_preview [OPTIONS] -o view.png mesh.ply\n"},
      {"--help", 0, "--size arg (=400)"},
      {"-o x.png", 1, "No input files given\n"},
      {"-o x.png missing.ply", 1, "File 'missing.ply' does not exist!\n"},
      {"--size 3 -o x.png cube.ply", 1, "vorlax_preview: Invalid value for 'size' (16 to 4096)\n"},
      {"-o cube.ply cube.ply", 1, "The output 'cube.ply' would overwrite the input file 'cube.ply'\n"},
      {"-o x.png cube.ply more.ply", 1, "too many positional options"},
      {"-o x.png bad.ply", 1, "vorlax_preview: "},
      {"-o no/such/x.png cube.ply", 1, "vorlax_preview: cannot write 'no/such/x.png'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    r = runCommand("cd " + d + " && " + binary("vorlax_preview") + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(dir / "x.png"));
}
