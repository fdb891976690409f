// The extracted mesh is a closed, consistently oriented 2-manifold: on
// chaotic fields over adaptive grids (many sheets per complex, saddles on
// faces, level transitions), and end to end on noisy scenes with outliers
// and on two spheres a fraction of a cell apart, at one and two threads.
#include <gtest/gtest.h>

#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "../tools/sample_scenes.h"
#include "dualgrid/dualgrid.h"
#include "support/mesh_check.h"
#include "support/run_command.h"
#include "support/sphere_octree.h"
#include "support/thread_count.h"
#include "support/scratch_dir.h"
#include "triangulate/polygons.h"
#include "triangulate/sheets.h"
#include "triangulate/triangulate.h"

using namespace vorlax;

namespace fs = std::filesystem;
using namespace test_support;

namespace {

Mesh toCheckedMesh(const triangulate_internal::Mesh& m) {
  Mesh out;
  out.vertices = m.positions;
  for (std::size_t f = 0; f < m.faceCount(); ++f)
    out.faces.push_back({m.face_indices[3 * f], m.face_indices[3 * f + 1], m.face_indices[3 * f + 2]});
  return out;
}

// Adaptive grid around a sphere (complete to depth 3, refined to depth 5
// within three cells of the surface) with u = signed distance plus uniform
// noise of up to `noise` node cells. Unrefined nodes are more than three of
// their cells from the sphere, so the noisy zero set stays inside the refined
// shell and away from the grid's border.
std::unique_ptr<DualGrid> noisyGrid(std::uint64_t seed, float noise) {
  test_fixture::SphereScene scene;
  scene.full_depth = 3;
  auto octree = test_fixture::makeSphereOctree(scene);
  auto grid = DualGrid::createDualGrid(octree, scene.depth);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.f, 1.f);
  const auto& keys = octree->node_data.keys;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const Eigen::Vector3f r = grid->computeFloatPosition(keys[k]) - scene.centre;
    const float cell = octree->node_data.scale[k];
    grid->values[k] = Eigen::Vector4f(uniform(rng), uniform(rng), uniform(rng),
                                      r.norm() - scene.radius + noise * cell * uniform(rng));
  }
  return grid;
}

}  // namespace

TEST(Manifold, NoisyFieldsOnAdaptiveGridsGiveClosedOrientedManifolds) {
  for (std::uint64_t seed : {1, 2, 3}) {
    for (float noise : {0.8f, 2.5f}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", noise " + std::to_string(noise));
      const auto grid = noisyGrid(seed, noise);
      for (int threads : {1, 2}) {
        const test_support::ThreadCount count(threads);
        const Mesh mesh = toCheckedMesh(triangulate_internal::buildMesh(*grid, false, true));
        const ManifoldReport report = checkManifold(mesh);
        EXPECT_GT(report.faces, 1000u);
        EXPECT_EQ(report.problems(), 0u) << report;
        EXPECT_EQ(report.unreferenced_vertices, 0u) << report;
      }
    }
  }
}

// The mesh does not depend on the number of threads: same vertices, same
// faces, in the same order, on a field with many repairs (fans, split arcs,
// quads split around a centre).
TEST(Manifold, MeshIsTheSameAtOneAndTwoThreads) {
  auto meshWith = [](const DualGrid& grid, int threads) {
    const test_support::ThreadCount count(threads);
    return triangulate_internal::buildMesh(grid, false, true);
  };
  for (std::uint64_t seed : {4, 5}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto grid = noisyGrid(seed, 2.5f);
    const triangulate_internal::Mesh one = meshWith(*grid, 1);
    const triangulate_internal::Mesh two = meshWith(*grid, 2);
    ASSERT_GT(one.faceCount(), 1000u);
    EXPECT_TRUE(one.positions == two.positions);
    EXPECT_TRUE(one.colors == two.colors);
    EXPECT_EQ(one.manhattan_distance, two.manhattan_distance);
    EXPECT_EQ(one.density, two.density);
    EXPECT_EQ(one.level, two.level);
    EXPECT_EQ(one.scale, two.scale);
    EXPECT_EQ(one.face_indices, two.face_indices);
  }
}

// A saddle face seen from its two complexes is split the same way, whatever
// the order of its corners.
TEST(Manifold, SaddleFaceDecisionIsTheSameFromBothSides) {
  using triangulate_internal::positiveCornersJoined;
  const float cases[][4] = {{1.f, -1.f, 2.f, -0.5f}, {0.5f, -1.f, 0.5f, -1.f}, {3.f, -2.f, 1.f, -1.f}};
  for (const auto& u : cases) {
    const bool joined = positiveCornersJoined(u);
    for (int r = 0; r < 4; ++r) {
      const float rotated[4] = {u[r], u[(r + 1) % 4], u[(r + 2) % 4], u[(r + 3) % 4]};
      const float mirrored[4] = {u[(4 - r) % 4], u[(3 - r + 4) % 4], u[(2 - r + 4) % 4], u[(1 - r + 4) % 4]};
      EXPECT_EQ(positiveCornersJoined(rotated), joined);
      EXPECT_EQ(positiveCornersJoined(mirrored), joined);
    }
  }
  const float strong_positive[4] = {2.f, -1.f, 2.f, -1.f};
  EXPECT_TRUE(positiveCornersJoined(strong_positive));
  const float strong_negative[4] = {1.f, -2.f, 1.f, -2.f};
  EXPECT_FALSE(positiveCornersJoined(strong_negative));
}

namespace {

// Polygons over vertices placed at `positions`; a side's arc is named by
// its two vertices, so the two polygons along an edge share it.
struct PolygonFixture {
  triangulate_internal::Polygons polygons;
  triangulate_internal::Mesh mesh;

  explicit PolygonFixture(const std::vector<Eigen::Vector3f>& positions) {
    for (const auto& p : positions)
      mesh.appendVertex(p, triangulate_internal::Vector4uc(10, 20, 30, 255), 0.f, 1.f, 5.f, 0.1f);
  }
  void add(const std::vector<std::int32_t>& poly) {
    std::vector<triangulate_internal::ArcKey> arcs;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const std::uint64_t a = poly[i] + 1u, b = poly[(i + 1) % poly.size()] + 1u;
      arcs.push_back({std::min(a, b), std::max(a, b)});
    }
    polygons.add(poly, arcs);
  }
  triangulate_internal::RepairCounts run() {
    std::vector<triangulate_internal::BorderSide> border;
    return triangulate_internal::triangulatePolygons(polygons, border, mesh,
                                                     [](std::uint64_t) { return Eigen::Vector3f::Zero(); });
  }
};

// Octahedron faces around the vertices base + 0..5 (+x, -x, +y, -y, +z, -z),
// turning outwards.
void addOctahedron(PolygonFixture& f, std::int32_t base) {
  const int faces[8][3] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  for (const auto& t : faces) f.add({base + t[0], base + t[1], base + t[2]});
}

}  // namespace

// Two closed surfaces that share one vertex: the vertex is split, one copy
// per fan, and nothing else changes.
TEST(Manifold, VertexWhereTwoSurfacesTouchIsSplitPerFan) {
  std::vector<Eigen::Vector3f> positions;
  const Eigen::Vector3f dirs[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (float x : {0.f, 2.f})
    for (const auto& d : dirs) positions.push_back(Eigen::Vector3f(x, 0, 0) + d);
  // Vertex 0 of the first octahedron, (1, 0, 0), is vertex 1 of the second.
  PolygonFixture f(positions);
  addOctahedron(f, 0);
  addOctahedron(f, 6);
  for (auto& v : f.polygons.vertices)
    if (v == 7) v = 0;
  const auto counts = f.run();
  EXPECT_EQ(counts.vertices_split, 1u);
  EXPECT_EQ(counts.unresolved, 0u);
  EXPECT_EQ(f.mesh.faceCount(), 16u);
  const ManifoldReport report = checkManifold(toCheckedMesh(f.mesh));
  EXPECT_EQ(report.problems(), 0u) << report;
  EXPECT_EQ(report.components, 2u);
  EXPECT_TRUE(report.eulerMatches(0)) << report;
  // The copy keeps the position and attributes of the vertex.
  EXPECT_EQ(f.mesh.positions.back(), f.mesh.positions[0]);
  EXPECT_EQ(f.mesh.colors.back(), f.mesh.colors[0]);
  EXPECT_EQ(f.mesh.scale.back(), f.mesh.scale[0]);
}

// An octahedron without its four lower faces, open along the loop of its
// four equator vertices: the border sides close it with one cap.
TEST(Manifold, OpeningAlongTheBorderIsCapped) {
  std::vector<Eigen::Vector3f> positions = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}};
  PolygonFixture f(positions);
  const int faces[4][3] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}};
  for (const auto& t : faces) f.add({t[0], t[1], t[2]});
  // The open sides run 0->2, 2->1, 1->3, 3->0; the cap runs the other way.
  std::vector<triangulate_internal::BorderSide> border;
  for (auto [a, b] : {std::pair<int, int>{2, 0}, {0, 3}, {3, 1}, {1, 2}})
    border.push_back({a, b, {std::uint64_t(std::min(a, b) + 1), std::uint64_t(std::max(a, b) + 1)}});
  const auto counts = triangulate_internal::triangulatePolygons(
      f.polygons, border, f.mesh, [](std::uint64_t) { return Eigen::Vector3f::Zero(); });
  EXPECT_EQ(counts.border_caps, 1u);
  EXPECT_EQ(counts.unresolved, 0u);
  const ManifoldReport report = checkManifold(toCheckedMesh(f.mesh));
  EXPECT_EQ(report.problems(), 0u) << report;
  EXPECT_EQ(report.euler, 2);
}

// Two quads over the same four vertices (a closed pillow): either diagonal
// would be an edge of both, so each quad is split around a centre vertex.
TEST(Manifold, QuadWhoseDiagonalsAreTakenIsSplitAroundACentre) {
  PolygonFixture f({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  f.add({0, 1, 2, 3});
  f.add({3, 2, 1, 0});
  const auto counts = f.run();
  EXPECT_EQ(counts.quads_fanned, 2u);
  EXPECT_EQ(f.mesh.vertexCount(), 6u);
  const ManifoldReport report = checkManifold(toCheckedMesh(f.mesh));
  EXPECT_EQ(report.problems(), 0u) << report;
  EXPECT_EQ(report.euler, 2);
}

namespace {

struct SceneCase {
  std::string name;
  std::string sample_args;  // scene and options of vorlax_sample
  int points;
  bool check_distance;      // the mesh follows the scene's exact surface
};

class ManifoldEndToEnd : public ::testing::TestWithParam<SceneCase> {};

}  // namespace

TEST_P(ManifoldEndToEnd, ZeroProblemsWithOneAndTwoThreads) {
  const SceneCase& c = GetParam();
  sample_scenes::SceneOptions options;
  for (int threads : {1, 2}) {
    SCOPED_TRACE(c.name + " with " + std::to_string(threads) + " thread(s)");
    const test_support::ScratchDir scratch_dir("manifold_" + c.name + "_" + std::to_string(threads));
    const fs::path& dir = scratch_dir.path();
    const std::string points = (dir / "points.ply").string(), octree = (dir / "scene.oct").string(),
                      mesh_file = (dir / "mesh.ply").string();
    const std::string env = "cd " + dir.string() + " && OMP_NUM_THREADS=" + std::to_string(threads) + " ";
    auto r = runCommand(env + binary("vorlax_sample") + " " + c.sample_args + " --points " +
                        std::to_string(c.points) + " --seed 5 -o " + points);
    ASSERT_EQ(r.status, 0) << r.output;
    r = runCommand(env + binary("vorlax_octree") + " -o " + octree + " " + points);
    ASSERT_EQ(r.status, 0) << r.output;
    r = runCommand(env + binary("vorlax_surface") + " -o " + mesh_file + " " + octree);
    ASSERT_EQ(r.status, 0) << r.output;
    const Mesh mesh = readMesh(mesh_file);

    const ManifoldReport report = checkManifold(mesh);
    ASSERT_GT(report.faces, 1000u);
    EXPECT_EQ(report.problems(), 0u) << report;
    EXPECT_EQ(report.unreferenced_vertices, 0u) << report;
    if (!c.check_distance) continue;
    // Two spheres, separate or joined where they nearly touch: every
    // component closed and of genus 0.
    EXPECT_LE(report.components, 2u) << report;
    EXPECT_TRUE(report.eulerMatches(0)) << report;
    options.scene = sample_scenes::Scene::twospheres;
    options.points = c.points;
    const double scale = sample_scenes::SceneSampler(options).coarseScale();
    const double gap = std::stod(c.sample_args.substr(c.sample_args.find("--gap") + 6));
    const DistanceStats d = measureDistance(mesh, [gap](const Eigen::Vector3f& p) {
      return sample_scenes::signedDistance(sample_scenes::Scene::twospheres, 1.0, p.x(), p.y(), p.z(), gap);
    });
    EXPECT_LT(d.mean, 0.5 * scale) << "scale " << scale;
    EXPECT_LT(d.max, 1.5 * scale) << "scale " << scale;
  }
}

// Sample scale 0.058 at 30000 points on the two spheres: finest cells of
// about 0.029, so the gaps are about 0.2 and 0.7 of a cell. The outliers
// form small closed blobs, some cut by the border of the grid.
INSTANTIATE_TEST_SUITE_P(
    Scenes, ManifoldEndToEnd,
    ::testing::Values(SceneCase{"noisy_multiscale_outliers",
                                "--scene multiscale --position-noise 0.002 --normal-noise 0.1 --outliers 0.03", 30000,
                                false},
                      SceneCase{"twospheres_touching", "--scene twospheres --gap 0.005", 30000, true},
                      SceneCase{"twospheres_apart", "--scene twospheres --gap 0.02", 30000, true}),
    [](const auto& info) { return info.param.name; });
