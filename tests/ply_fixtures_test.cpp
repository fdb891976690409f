// Point files written by other tools' own PLY writers (tests/fixtures/,
// made by make_fixtures.py with Open3D and PCL): every file reads as the
// known sphere, and the programs reconstruct it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build/point_reader.h"
#include "support/mesh_check.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

using namespace vorlax;

namespace fs = std::filesystem;
using test_support::binary;
using test_support::runCommand;

namespace {

// The cloud of every fixture (make_fixtures.py): point i of n on the
// Fibonacci spiral of the unit sphere around kCentre, normal outwards,
// colour (i % 256, 3i % 256, 255 - i % 256), scale kScale where the file has
// one.
const Eigen::Vector3d kCentre(0.25, -0.5, 1.0);
constexpr float kScale = 0.25f;

Eigen::Vector3d sphereNormal(int i, int n) {
  const double z = 1.0 - 2.0 * (i + 0.5) / n, r = std::sqrt(1.0 - z * z);
  const double phi = i * M_PI * (3.0 - std::sqrt(5.0));
  return Eigen::Vector3d(r * std::cos(phi), r * std::sin(phi), z);
}

std::string fixture(const std::string& name) { return std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/" + name; }

struct Fixture {
  std::string file;
  std::string convention;  // the tool and what its files look like
  int points;
  bool has_scale;
  double precision = 1e-6;  // of the positions as written
};

const std::vector<Fixture> kFixtures = {
    {"open3d_double.ply", "Open3D: binary, double positions and normals, uchar colours, no scale", 400, false},
    {"open3d_double_ascii.ply", "Open3D: ascii, 6 significant digits", 250, false, 1e-5},
    {"open3d_float_psz.ply", "Open3D tensor API: float, uchar colours, psz and an unknown curvature", 400, true},
    {"open3d_normal_x_value.ply", "Open3D tensor API, ascii: PCL's field names normal_x.. after the colours, value",
     250, true, 1e-5},
    {"big_endian_float_psz.ply", "open3d_float_psz.ply in big-endian byte order", 400, true},
    {"pcl_obj_info_value.ply",
     "PCL (pcl_pcd2ply): binary, obj_info lines, nx.. after the colours, curvature, value, empty face element, "
     "camera element",
     400, true},
    {"pcl_ascii_camera.ply", "PCL ascii: floats in 8 digits, camera element after the vertices, no scale", 250, false},
};

}  // namespace

TEST(PlyFixtures, EveryFileReadsAsTheSphere) {
  // Without a scale property the scale is the point size.
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file + " (" + f.convention + ")");
    EXPECT_EQ(checkPointFiles({fixture(f.file)}), std::uint64_t(f.points));
    ReadPoints reader({fixture(f.file)}, 1000);
    reader.point_size = 0.125f;
    std::vector<Point> points;
    ASSERT_EQ(reader.readAsync(points), std::uint64_t(f.points));
    for (int i = 0; i < f.points; ++i) {
      SCOPED_TRACE(i);
      const Point& p = points[i];
      const Eigen::Vector3d n = sphereNormal(i, f.points);
      EXPECT_LT((p.position.cast<double>() - (kCentre + n)).norm(), f.precision);
      EXPECT_LT((p.normal.cast<double>() - n).norm(), 1e-6);
      EXPECT_EQ(p.confidence, 1.f);
      EXPECT_EQ(p.scale, f.has_scale ? kScale : 0.125f);
      EXPECT_EQ(p.color, (Eigen::Matrix<unsigned char, 3, 1>(i % 256, (3 * i) % 256, 255 - i % 256)));
    }
    EXPECT_EQ(reader.readAsync(points), 0u);
  }
}

TEST(PlyFixtures, VtkFileWithoutNormalsIsRefusedByName) {
  // pcl_converter writes through VTK, which keeps no normals: position and
  // uchar colour, an obj_info line and an empty face element.
  const std::string file = fixture("vtk_no_normals.ply");
  try {
    checkPointFiles({file});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "'" + file + "' has no normals (nx ny nz or normal_x normal_y normal_z)");
  }
}

// Each file gives a closed mesh of the sphere; the 400-point files hold the
// same float values (positions and normals rounded once from double), so
// with one thread their meshes are the same bytes whoever wrote them.
TEST(PlyFixtures, EveryFileReconstructsTheSphere) {
  const test_support::ScratchDir scratch_dir("ply_fixtures");
  const fs::path& dir = scratch_dir.path();
  std::string reference;  // mesh bytes of the first 400-point file
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.file + " (" + f.convention + ")");
    const std::string mesh = (dir / "mesh.ply").string();
    // Files without a scale property take the scale of the others.
    const std::string point_size = f.has_scale ? "" : " --point-size " + std::to_string(kScale);
    const auto run = runCommand("OMP_NUM_THREADS=1 " + binary("vorlax_reconstruct") + point_size + " -o " + mesh +
                                " " + fixture(f.file));
    ASSERT_EQ(run.status, 0) << run.output;
    const test_support::Mesh m = test_support::readMesh(mesh);
    const test_support::ManifoldReport manifold = test_support::checkManifold(m);
    EXPECT_GT(m.faces.size(), 500u);
    EXPECT_EQ(manifold.problems(), 0u) << manifold;
    EXPECT_EQ(manifold.components, 1u) << manifold;
    EXPECT_TRUE(manifold.eulerMatches(0)) << manifold;
    const test_support::DistanceStats distance = test_support::measureDistance(
        m, [](const Eigen::Vector3f& v) { return (v.cast<double>() - kCentre).norm() - 1.0; });
    EXPECT_LT(distance.mean, 0.2 * kScale);
    EXPECT_LT(distance.max, 0.3 * kScale);
    if (f.points == 400) {
      std::ifstream in(mesh, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (reference.empty()) reference = bytes;
      else EXPECT_TRUE(bytes == reference) << "mesh differs from that of " << kFixtures[0].file;
    }
  }
}

// Files without a scale property and no --point-size get scales estimated
// from the sample spacing: still a closed sphere, within half the mean
// spacing of the samples.
TEST(PlyFixtures, FilesWithoutScaleReconstructWithTheEstimatedScale) {
  const test_support::ScratchDir scratch_dir("ply_fixtures_noscale");
  const fs::path& dir = scratch_dir.path();
  for (const Fixture& f : kFixtures) {
    if (f.has_scale) continue;
    SCOPED_TRACE(f.file + " (" + f.convention + ")");
    const std::string mesh = (dir / "mesh.ply").string();
    const auto run = runCommand(binary("vorlax_reconstruct") + " -o " + mesh + " " + fixture(f.file));
    ASSERT_EQ(run.status, 0) << run.output;
    const test_support::Mesh m = test_support::readMesh(mesh);
    const test_support::ManifoldReport manifold = test_support::checkManifold(m);
    EXPECT_EQ(manifold.problems(), 0u) << manifold;
    EXPECT_EQ(manifold.components, 1u) << manifold;
    EXPECT_TRUE(manifold.eulerMatches(0)) << manifold;
    const test_support::DistanceStats distance = test_support::measureDistance(
        m, [](const Eigen::Vector3f& v) { return (v.cast<double>() - kCentre).norm() - 1.0; });
    const double spacing = std::sqrt(4 * M_PI / f.points);
    EXPECT_LT(distance.mean, 0.5 * spacing);
  }
}
