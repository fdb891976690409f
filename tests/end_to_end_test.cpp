// Both programs end to end on generated scenes: points -> octree -> mesh,
// checked against the scene's exact surface.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "../tools/sample_scenes.h"
#include "../tools/scanned_scenes.h"
#include "support/mesh_check.h"
#include "support/mesh_distance.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace test_support;
using sample_scenes::Scene;

namespace {

constexpr std::uint64_t kPoints = 40000;

struct RunResult {
  Mesh mesh;
  MeshTopology topology;
  DistanceStats distance;
};

// Generates the scene, builds its octree and mesh with `threads` threads,
// passing `octree_args` and `surface_args` to the two programs.
RunResult reconstruct(const std::string& scene_name, int threads, const fs::path& dir,
                      const std::string& octree_args = "", const std::string& surface_args = "") {
  const std::string points = (dir / "points.ply").string();
  const std::string octree = (dir / "scene.oct").string();
  const std::string mesh = (dir / "mesh.ply").string();
  const std::string env = "cd " + dir.string() + " && OMP_NUM_THREADS=" + std::to_string(threads) + " ";

  auto r = runCommand(env + binary("vorlax_sample") + " --scene " + scene_name + " --points " +
                      std::to_string(kPoints) + " --seed 3 -o " + points);
  EXPECT_EQ(r.status, 0) << r.output;
  r = runCommand(env + binary("vorlax_octree") + " " + octree_args + " -o " + octree + " " + points);
  EXPECT_EQ(r.status, 0) << r.output;
  r = runCommand(env + binary("vorlax_surface") + " " + surface_args + " -o " + mesh + " " + octree);
  EXPECT_EQ(r.status, 0) << r.output;

  RunResult result;
  if (!fs::exists(mesh)) return result;
  result.mesh = readMesh(mesh);
  result.topology = measureTopology(result.mesh);
  Scene scene;
  sample_scenes::parseScene(scene_name, scene);
  result.distance = measureDistance(result.mesh, [scene](const Eigen::Vector3f& p) {
    return sample_scenes::signedDistance(scene, 1.0, p.x(), p.y(), p.z());
  });
  return result;
}

// Finest sample scale of the scene as generated above.
double finestScale(const std::string& scene_name) {
  sample_scenes::SceneOptions options;
  sample_scenes::parseScene(scene_name, options.scene);
  options.points = kPoints;
  sample_scenes::SceneSampler sampler(options);
  return std::min(sampler.coarseScale(), sampler.detailScale());
}

class EndToEnd : public ::testing::TestWithParam<std::string> {};

}  // namespace

// The mesh is a closed, consistently oriented 2-manifold of the scene's
// genus, lies within a fraction of the finest sample scale of the true
// surface, and does not depend in quality on the number of threads.
TEST_P(EndToEnd, ClosedMeshCloseToTheTrueSurfaceWithOneAndTwoThreads) {
  const std::string scene = GetParam();
  const double scale = finestScale(scene);
  std::map<int, RunResult> runs;
  for (int threads : {1, 2}) {
    SCOPED_TRACE(scene + " with " + std::to_string(threads) + " thread(s)");
    const test_support::ScratchDir scratch_dir("e2e_" + scene + "_" + std::to_string(threads));
    const fs::path& dir = scratch_dir.path();
    RunResult run = reconstruct(scene, threads, dir);

    ASSERT_GT(run.mesh.faces.size(), 1000u);
    EXPECT_EQ(run.topology.bad_faces, 0u);
    EXPECT_EQ(run.topology.boundary_edges, 0u);
    const ManifoldReport manifold = checkManifold(run.mesh);
    EXPECT_EQ(manifold.problems(), 0u) << manifold;
    EXPECT_EQ(manifold.components, 1u) << manifold;
    EXPECT_TRUE(manifold.eulerMatches(scene == "torus" ? 1 : 0)) << manifold;
    EXPECT_LT(run.distance.mean, 0.01 * scale) << "finest scale " << scale;
    EXPECT_LT(run.distance.max, 0.5 * scale) << "finest scale " << scale;
    runs[threads] = std::move(run);
  }
  const RunResult& one = runs[1];
  const RunResult& two = runs[2];
  EXPECT_NEAR(double(two.mesh.vertices.size()), double(one.mesh.vertices.size()), 0.02 * one.mesh.vertices.size());
  EXPECT_NEAR(two.distance.mean, one.distance.mean, 0.1 * one.distance.mean + 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Scenes, EndToEnd, ::testing::Values("sphere", "torus", "multiscale"),
                         [](const auto& info) { return info.param; });

// The solve alone places a torus's tube inwards (its u bends across the band
// of vertices with distance data); fitted to the samples, the surface has no
// offset left and lies closer. --curvature-shift, the older remedy for the
// solve's surface, moves it outwards and keeps it a clean manifold. (At this
// resolution a shift of 5 overshoots: the weight that suits 200,000 samples
// is too large for 40,000.)
TEST(EndToEndCurvature, FitToTheSamplesRemovesTheTorusOffset) {
  const test_support::ScratchDir scratch_dir("e2e_shift");
  const fs::path& dir = scratch_dir.path();
  const RunResult fitted = reconstruct("torus", 2, dir);
  const RunResult solved = reconstruct("torus", 2, dir, "", "--no-fit");
  const RunResult shifted = reconstruct("torus", 2, dir, "", "--no-fit --curvature-shift 5");
  ASSERT_GT(fitted.mesh.faces.size(), 1000u);
  ASSERT_GT(solved.mesh.faces.size(), 1000u);
  ASSERT_GT(shifted.mesh.faces.size(), 1000u);
  sample_scenes::Scene scene;
  sample_scenes::parseScene("torus", scene);
  const auto torus = [scene](const Eigen::Vector3f& p) {
    return sample_scenes::signedDistance(scene, 1.0, p.x(), p.y(), p.z());
  };
  const DistanceStats fit = measureSurfaceDistance(fitted.mesh, torus);
  const DistanceStats solve = measureSurfaceDistance(solved.mesh, torus);
  EXPECT_LT(solve.signed_mean, -0.5 * solve.mean) << "no inward offset to take out";
  EXPECT_LT(std::fabs(fit.signed_mean), 0.25 * fit.mean);
  EXPECT_LT(fit.mean, 0.5 * solve.mean);
  EXPECT_EQ(checkManifold(fitted.mesh).problems(), 0u);
  EXPECT_GT(shifted.distance.signed_mean, solved.distance.signed_mean + 0.5 * solved.distance.mean);
  EXPECT_EQ(shifted.topology.boundary_edges, 0u);
  EXPECT_EQ(checkManifold(shifted.mesh).problems(), 0u);
}

// On a noisy scan with outliers the fit moves only the solved surface: it
// adds no piece of surface (leaves among outliers would make bubbles) and
// the mesh stays a clean manifold.
TEST(EndToEndCurvature, FitAddsNoSurfaceAmongOutliers) {
  const test_support::ScratchDir scratch_dir("e2e_outliers");
  const fs::path& dir = scratch_dir.path();
  const std::string points = (dir / "points.ply").string(), octree = (dir / "scene.oct").string();
  auto r = runCommand(binary("vorlax_sample") +
                      " --scene multiscale --position-noise 0.0037 --normal-noise 0.17 --outliers 0.02 --points " +
                      std::to_string(kPoints) + " --seed 3 -o " + points);
  ASSERT_EQ(r.status, 0) << r.output;
  r = runCommand(binary("vorlax_octree") + " -o " + octree + " " + points);
  ASSERT_EQ(r.status, 0) << r.output;
  std::map<std::string, ManifoldReport> reports;
  for (const std::string args : {"", "--no-fit"}) {
    const std::string mesh = (dir / ("mesh" + args + ".ply")).string();
    r = runCommand(binary("vorlax_surface") + " " + args + " -o " + mesh + " " + octree);
    ASSERT_EQ(r.status, 0) << r.output;
    reports[args] = checkManifold(readMesh(mesh));
  }
  EXPECT_EQ(reports[""].problems(), 0u) << reports[""];
  EXPECT_EQ(reports[""].components, reports["--no-fit"].components) << reports[""];
}

namespace {

// Chamfer distance between the mesh and a scanned scene's true surface (R =
// 1): the mean of the area-weighted distance from the faces' centroids to
// the surface (along the gradient's path, projectOntoSurface) and the mean
// distance from 20,000 points uniform by area on the surface to the mesh.
double chamferToShape(const Mesh& mesh, const sample_scenes::Shape& shape) {
  double area_sum = 0, weighted = 0;
#pragma omp parallel for reduction(+ : area_sum, weighted) schedule(static, 1024)
  for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
    const auto& face = mesh.faces[f];
    const Eigen::Vector3d a = mesh.vertices[std::size_t(face[0])].cast<double>(),
                          b = mesh.vertices[std::size_t(face[1])].cast<double>(),
                          c = mesh.vertices[std::size_t(face[2])].cast<double>();
    const double area = 0.5 * (b - a).cross(c - a).norm();
    const Eigen::Vector3d centroid = (a + b + c) / 3;
    Eigen::Vector3d on_surface = centroid;
    const double distance = sample_scenes::projectOntoSurface(shape, on_surface, 100) ? (on_surface - centroid).norm()
                                                                                       : 1.0;
    area_sum += area;
    weighted += area * distance;
  }
  const sample_scenes::SurfaceDraw truth = sample_scenes::drawSurface(shape, 20000, 11, false, false);
  const MeshDistance to_mesh(mesh, 0.02);
  double sum = 0;
  for (const sample_scenes::SurfacePoint& s : truth.points) sum += to_mesh(s.position, 0.5);
  return 0.5 * (weighted / area_sum + sum / truth.points.size());
}

}  // namespace

// A scan of a detailed shape as real captures come: long thin legs, holes
// underneath, position noise of 5 % of the sample spacing, normal noise of
// about 2 degrees, no scale property (the builder estimates it). At the
// programs' defaults the mesh is one closed surface close to the true one:
// its Chamfer distance was 3.5e-4 R when this test was written (the bound
// leaves a margin of 1.5 times; the mean distance between the mesh and the
// scanned samples' true positions is about 1.4e-4 R).
TEST(EndToEndScanned, NoisyScanWithoutScalesGivesOneClosedSurfaceNearTheShape) {
  const test_support::ScratchDir scratch_dir("e2e_scanned");
  const fs::path& dir = scratch_dir.path();
  const std::string points = (dir / "points.ply").string(), octree = (dir / "scene.oct").string(),
                    mesh_path = (dir / "mesh.ply").string();
  auto r = runCommand(binary("vorlax_sample") +
                      " --scene quadruped --points 50000 --position-noise-spacing 0.05 --normal-noise 0.035 --no-scale"
                      " --seed 3 -o " + points);
  ASSERT_EQ(r.status, 0) << r.output;
  r = runCommand(binary("vorlax_octree") + " -o " + octree + " " + points);
  ASSERT_EQ(r.status, 0) << r.output;
  r = runCommand(binary("vorlax_surface") + " -o " + mesh_path + " " + octree);
  ASSERT_EQ(r.status, 0) << r.output;
  const Mesh mesh = readMesh(mesh_path);

  ASSERT_GT(mesh.faces.size(), 10000u);
  const ManifoldReport manifold = checkManifold(mesh);
  EXPECT_EQ(manifold.problems(), 0u) << manifold;
  EXPECT_EQ(manifold.components, 1u) << manifold;
  EXPECT_TRUE(manifold.eulerMatches(0)) << manifold;
  const double chamfer = chamferToShape(mesh, sample_scenes::quadrupedShape());
  EXPECT_LT(chamfer, 1.5 * 3.5e-4) << "Chamfer distance to the true surface";
}
