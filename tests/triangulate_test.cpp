// Mesh extraction from dual grids: a sphere from its initial field, the
// placement and colour of single complex vertices, and the PLY output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Geometry>

#include "dualgrid/dualgrid.h"
#include "support/mesh_check.h"
#include "support/run_command.h"
#include "support/sphere_octree.h"
#include "support/scratch_dir.h"
#include "triangulate/chord_offset.h"
#include "triangulate/triangulate.h"

using namespace vorlax;

namespace fs = std::filesystem;
using triangulate_internal::Mesh;
using triangulate_internal::Vector4uc;

namespace {

struct SphereGrid {
  test_fixture::SphereScene scene;
  std::shared_ptr<Octree> octree;
  std::unique_ptr<DualGrid> grid;
  float cell = 0;

  SphereGrid() {
    octree = test_fixture::makeSphereOctree(scene);
    grid = DualGrid::createDualGrid(octree, scene.depth);
    cell = octree->voxel_size[scene.depth];
  }
};

// Signed volume enclosed by a closed triangle mesh (positive when the faces
// turn counter-clockwise seen from outside).
double signedVolume(const Mesh& m) {
  double v = 0;
  for (std::size_t f = 0; f < m.faceCount(); ++f) {
    const Eigen::Vector3d a = m.positions[m.face_indices[3 * f]].cast<double>();
    const Eigen::Vector3d b = m.positions[m.face_indices[3 * f + 1]].cast<double>();
    const Eigen::Vector3d c = m.positions[m.face_indices[3 * f + 2]].cast<double>();
    v += a.dot(b.cross(c)) / 6.0;
  }
  return v;
}

}  // namespace

TEST(Triangulate, SphereFromInitialFieldIsClosedOrientedAndOnTheSphere) {
  SphereGrid s;
  const double r = s.scene.radius;
  for (bool mass_point_only : {false, true}) {
    SCOPED_TRACE(mass_point_only ? "mass point only" : "least squares");
    const Mesh mesh = triangulate_internal::buildMesh(*s.grid, mass_point_only, true);
    ASSERT_GT(mesh.faceCount(), 500u);

    // Closed and consistently oriented: every directed edge once, its
    // reverse once; every vertex used; a sphere has Euler characteristic 2.
    std::map<std::pair<int, int>, int> directed;
    std::vector<char> used(mesh.vertexCount(), 0);
    for (std::size_t f = 0; f < mesh.faceCount(); ++f)
      for (int i = 0; i < 3; ++i) {
        const int a = mesh.face_indices[3 * f + i], b = mesh.face_indices[3 * f + (i + 1) % 3];
        ASSERT_GE(a, 0);
        ASSERT_LT(a, static_cast<int>(mesh.vertexCount()));
        ++directed[{a, b}];
        used[a] = 1;
      }
    std::size_t bad = 0;
    for (const auto& kv : directed)
      if (kv.second != 1 || directed.count({kv.first.second, kv.first.first}) != 1) ++bad;
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0);
    const long euler = long(mesh.vertexCount()) - long(directed.size() / 2) + long(mesh.faceCount());
    EXPECT_EQ(euler, 2);

    // Outward faces enclosing the sphere's volume.
    const double volume = 4.0 / 3.0 * M_PI * r * r * r;
    EXPECT_NEAR(signedVolume(mesh), volume, 0.02 * volume);

    double worst = 0, mean = 0;
    for (const auto& p : mesh.positions) {
      const double d = std::fabs((p - s.scene.centre).cast<double>().norm() - r);
      worst = std::max(worst, d);
      mean += d;
    }
    mean /= mesh.vertexCount();
    EXPECT_LT(worst, (mass_point_only ? 0.1 : 0.05) * s.cell);
    EXPECT_LT(mean, (mass_point_only ? 0.05 : 0.02) * s.cell);

    // Attributes come from the voxel records: colour (0.5, 0.25, 1) * 255
    // rounded half away from zero, density = hist_sum 1, level and scale of
    // the depth-5 nodes.
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v) {
      ASSERT_EQ(mesh.colors[v], Vector4uc(128, 64, 255, 255)) << v;
      ASSERT_FLOAT_EQ(mesh.density[v], 1.f);
      ASSERT_FLOAT_EQ(mesh.level[v], 5.f);
      ASSERT_NEAR(mesh.scale[v], s.cell, 1e-6);
      ASSERT_EQ(mesh.manhattan_distance[v], 0.f);
    }
  }
}

// One complex of the eight depth-2 cells around the centre of a complete tree of
// depth 2, slot s at cell (1 + sx, 1 + sy, 1 + sz).
struct CornerComplex {
  test_fixture::SphereScene scene;
  std::shared_ptr<Octree> octree;
  DualGrid grid;
  Complex complex{};

  CornerComplex() {
    scene.depth = 2;
    octree = test_fixture::makeSphereOctree(scene);
    grid.octree = octree;
    grid.cell_size = octree->voxel_size[kMaxLevel];
    for (int i = 0; i < 3; ++i) grid.offset[i] = octree->coord_offset[i];
    grid.values.assign(octree->node_data.keys.size(), Eigen::Vector4f::Zero());
    for (int s = 0; s < 8; ++s)
      complex.vertex[s] = node(1 + (s >> 2), 1 + ((s >> 1) & 1), 1 + (s & 1), 2);
  }
  std::int32_t node(int x, int y, int z, int level) const {
    return static_cast<std::int32_t>(octree->findNodeIndex(Octree::computeKey(Octree::Coord{x, y, z, level})));
  }
  Eigen::Vector3f centre(int s) const { return grid.computeFloatPosition(octree->node_data.keys[complex.vertex[s]]); }
  void noData(std::int32_t n) { octree->node_data.histograms[n].hist_sum = floatToHalfNearest(-1.f); }
};

TEST(Triangulate, ComplexVertexZeroValuesAndAncestorColour) {
  CornerComplex c;
  // Only edge (0, 1) crosses: zeros count as neither sign, so the edges from
  // the zero slots 2, 4, 6 to positive slots do not cross. With a single
  // crossing the vertex is the crossing point itself (here t = 0.25), even
  // though the normals would pull a least-squares fit elsewhere.
  const float u[8] = {-1, 3, 0, 2, 0, 5, 0, 1};
  for (int s = 0; s < 8; ++s) c.grid.values[c.complex.vertex[s]] = Eigen::Vector4f(0.f, 1.f, 0.f, u[s]);

  // Slot 0 has no data, its parent (depth 1) has: colour from the parent,
  // density 0. Slot 1 and its parent have none, the root has: green without
  // ancestor search, the root's colour with it.
  const auto& keys = c.octree->node_data.keys;
  const std::int32_t n0 = c.complex.vertex[0], n1 = c.complex.vertex[1];
  c.noData(n0);
  c.noData(n1);
  c.noData(static_cast<std::int32_t>(c.octree->findNodeIndex(keys[n1] >> 3)));
  c.octree->node_data.histograms[c.octree->node_data.keys.size() - 1].r = floatToHalfNearest(0.f);
  c.octree->packVoxelRecords();

  Eigen::Vector3f position;
  Vector4uc colour;
  float md, density, level, scale;
  const Eigen::Vector3f expected = 0.75f * c.centre(0) + 0.25f * c.centre(1);
  for (bool search : {false, true}) {
    triangulate_internal::computePoint(position, colour, md, density, level, scale, c.complex, c.grid, false,
                                       search, false);
    EXPECT_LT((position - expected).norm(), 1e-5f * c.octree->voxel_size[0]);
    // Weights 0.75 (slot 0: parent's colour 128, 64, 255) and 0.25 (slot 1).
    const Vector4uc want = search ? Vector4uc(96, 64, 255, 255) : Vector4uc(96, 112, 191, 255);
    EXPECT_EQ(colour, want) << (search ? "with" : "without") << " ancestor search";
    EXPECT_FLOAT_EQ(density, 0.f);
    EXPECT_FLOAT_EQ(level, 2.f);
  }
}

TEST(Triangulate, WritesPlyThatStandardReadersOpen) {
  SphereGrid s;
  const test_support::ScratchDir scratch("triangulate");
  const fs::path& dir = scratch.path();
  const std::string file = (dir / "sphere.ply").string();
  triangulate(*s.grid, file, false, true);
  const Mesh mesh = triangulate_internal::buildMesh(*s.grid, false, true);

  // The exact header, then binary data of the stated size.
  std::ifstream in(file, std::ios::binary);
  std::string header, line;
  while (std::getline(in, line)) {
    header += line + "\n";
    if (line == "end_header") break;
  }
  const std::string want = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                           std::to_string(mesh.vertexCount()) +
                           "\nproperty float x\nproperty float y\nproperty float z\n"
                           "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n"
                           "property float manhattan_distance\nproperty float density\nproperty float level\n"
                           "property float scale\nelement face " +
                           std::to_string(mesh.faceCount()) +
                           "\nproperty list uchar int vertex_indices\nend_header\n";
  EXPECT_EQ(header, want);
  EXPECT_EQ(fs::file_size(file), header.size() + 32 * mesh.vertexCount() + 13 * mesh.faceCount());

  const test_support::MeshTopology topology = test_support::measureTopology(test_support::readMesh(file));
  EXPECT_EQ(topology.boundary_edges, 0u);
  EXPECT_EQ(topology.non_manifold_edges, 0u);
  EXPECT_EQ(topology.bad_faces, 0u);

  // A standard reader (meshio, Debian's python3-meshio) sees the same mesh.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (test_support::runCommand(python + " -c 'import meshio'").status != 0) {
    GTEST_SKIP() << "python3 with meshio is not available";
  }
  const std::string script =
      "import meshio, sys\n"
      "m = meshio.read(sys.argv[1])\n"
      "tri = sum(len(c.data) for c in m.cells if c.type == 'triangle')\n"
      "print(len(m.points), tri, ' '.join(sorted(m.point_data.keys())))\n";
  const fs::path script_file = dir / "read.py";
  std::ofstream(script_file) << script;
  const auto result = test_support::runCommand(python + " " + script_file.string() + " " + file);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find(std::to_string(mesh.vertexCount()) + " " + std::to_string(mesh.faceCount()) +
                               " alpha blue density green level manhattan_distance red scale"),
            std::string::npos)
      << result.output;
}

TEST(Triangulate, UnwritableMeshFileIsAnError) {
  SphereGrid s;
  EXPECT_THROW(triangulate(*s.grid, "/nonexistent-directory/mesh.ply", false, true), std::runtime_error);
}

namespace {

// The unit sphere as a subdivided octahedron with its vertices on the
// sphere (faces oriented outwards, or inwards with `inward`).
Mesh octahedronSphere(int subdivisions, bool inward) {
  Mesh mesh;
  std::vector<Eigen::Vector3f> p = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  std::vector<std::array<int, 3>> faces = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                           {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  for (int s = 0; s < subdivisions; ++s) {
    std::map<std::pair<int, int>, int> middle;
    auto mid = [&](int a, int b) {
      const auto key = std::minmax(a, b);
      auto it = middle.find(key);
      if (it != middle.end()) return it->second;
      p.push_back((p[std::size_t(a)] + p[std::size_t(b)]).normalized());
      return middle[key] = int(p.size()) - 1;
    };
    std::vector<std::array<int, 3>> finer;
    for (const auto& f : faces) {
      const int ab = mid(f[0], f[1]), bc = mid(f[1], f[2]), ca = mid(f[2], f[0]);
      finer.push_back({f[0], ab, ca});
      finer.push_back({ab, f[1], bc});
      finer.push_back({ca, bc, f[2]});
      finer.push_back({ab, bc, ca});
    }
    faces.swap(finer);
  }
  for (const auto& x : p) mesh.appendVertex(x, Vector4uc(0, 0, 0, 255), 0.f, 0.f, 0.f, 0.f);
  for (const auto& f : faces)
    for (int i : {0, inward ? 2 : 1, inward ? 1 : 2}) mesh.face_indices.push_back(f[std::size_t(i)]);
  return mesh;
}

// Area-weighted mean signed distance of the triangles from the unit sphere
// (at each centroid and the midpoints between it and the corners).
double signedDistanceFromSphere(const Mesh& mesh) {
  double sum = 0, area_sum = 0;
  const auto& f = mesh.face_indices;
  for (std::size_t t = 0; t < f.size(); t += 3) {
    const Eigen::Vector3d a = mesh.positions[std::size_t(f[t])].cast<double>(),
                          b = mesh.positions[std::size_t(f[t + 1])].cast<double>(),
                          c = mesh.positions[std::size_t(f[t + 2])].cast<double>();
    const double area = 0.5 * (b - a).cross(c - a).norm();
    const Eigen::Vector3d centroid = (a + b + c) / 3;
    for (const Eigen::Vector3d& q : {centroid, Eigen::Vector3d((centroid + a) / 2), Eigen::Vector3d((centroid + b) / 2),
                                     Eigen::Vector3d((centroid + c) / 2)})
      sum += area * (q.norm() - 1);
    area_sum += 4 * area;
  }
  return sum / area_sum;
}

}  // namespace

// Triangles between vertices on a sphere lie inside it; the chord offset
// moves the vertices out so that they straddle it, the same way whichever
// way the faces turn, and leaves a plane alone.
TEST(ChordOffset, TrianglesStraddleTheSphereAndPlanesStay) {
  Mesh out = octahedronSphere(4, false), in = octahedronSphere(4, true);
  const double before = signedDistanceFromSphere(out);
  ASSERT_LT(before, -1e-4);
  triangulate_internal::offsetForChords(out);
  triangulate_internal::offsetForChords(in);
  const double after = signedDistanceFromSphere(out);
  EXPECT_LT(std::fabs(after), 0.3 * std::fabs(before)) << before << " -> " << after;
  for (std::size_t v = 0; v < out.positions.size(); ++v) {
    EXPECT_GT(out.positions[v].norm(), 1.f - 1e-6f);
    EXPECT_LT((out.positions[v] - in.positions[v]).norm(), 1e-6f);
  }

  Mesh plane;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      plane.appendVertex(Eigen::Vector3f(0.1f * x, 0.13f * y, 0.5f), Vector4uc(0, 0, 0, 255), 0.f, 0.f, 0.f, 0.f);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      const int a = 4 * y + x;
      for (int i : {a, a + 1, a + 5, a, a + 5, a + 4}) plane.face_indices.push_back(i);
    }
  const std::vector<Eigen::Vector3f> flat = plane.positions;
  triangulate_internal::offsetForChords(plane);
  for (std::size_t v = 0; v < flat.size(); ++v) EXPECT_LT((plane.positions[v] - flat[v]).norm(), 1e-7f);
}
