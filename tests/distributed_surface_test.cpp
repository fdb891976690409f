// The surface program and a failing run under mpirun, at 1, 2 and 4
// processes (as root, oversubscribed, shared memory: the MPI settings are in
// this test's environment, set by tests/CMakeLists.txt). Skipped in builds
// without MPI.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "octree_file/octree_file.h"
#include "../tools/sample_scenes.h"
#include "support/mesh_check.h"
#include "support/mesh_distance.h"
#include "support/run_command.h"
#include "support/sphere_points.h"
#include "support/sphere_octree.h"

using namespace vorlax;

namespace fs = std::filesystem;
using test_support::binary;
using test_support::runCommand;

namespace {

#ifdef VORLAX_MPIEXEC
std::string mpirun(int processes) { return std::string(VORLAX_MPIEXEC) + " -np " + std::to_string(processes) + " "; }
#endif

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

class DistributedRun : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VORLAX_MPIEXEC
    GTEST_SKIP() << "built without MPI";
#endif
    dir_ = fs::temp_directory_path() / ("vorlax_distributed_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty() && !std::getenv("VORLAX_KEEP_TEST_FILES")) fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

#ifdef VORLAX_MPIEXEC
// One process under mpirun runs as a plain run does, byte for byte (one
// thread: the solver's sweeps then do not depend on timing), and fails as
// one does; several processes that cannot read the file fail with a message
// and no output.
TEST_F(DistributedRun, SurfaceProgramUnderMpirun) {
  const fs::path oct = dir_ / "sphere.oct";
  saveOctree(oct.string(), *test_fixture::makeSphereOctree(test_fixture::smallAdaptiveSphere(6)));
  std::ofstream(dir_ / "garbage.oct") << "this is not an octree file\n";
  const std::string surface = binary("vorlax_surface") + " --min-iterations 1 --max-iterations 3 ";

  const auto plain = runCommand("OMP_NUM_THREADS=1 " + surface + "-o " + (dir_ / "plain.ply").string() + " " +
                                oct.string());
  ASSERT_EQ(plain.status, 0) << plain.output;
  const auto one = runCommand("OMP_NUM_THREADS=1 " + mpirun(1) + surface + "-o " + (dir_ / "one.ply").string() +
                              " " + oct.string());
  ASSERT_EQ(one.status, 0) << one.output;
  EXPECT_EQ(contents(dir_ / "one.ply"), contents(dir_ / "plain.ply"));

  // A failure of a run of one process reads as that of a plain run.
  const auto broken = runCommand(mpirun(1) + surface + "-o " + (dir_ / "broken.ply").string() + " " +
                                 (dir_ / "garbage.oct").string());
  EXPECT_EQ(broken.status, 1) << broken.output;
  EXPECT_EQ(occurrences(broken.output, "vorlax_surface: cannot load octree file"), 1u) << broken.output;
  EXPECT_EQ(broken.output.find("process 0"), std::string::npos) << broken.output;

  for (int processes : {2, 4}) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    const fs::path mesh = dir_ / ("broken." + std::to_string(processes) + ".ply");
    const auto several = runCommand(mpirun(processes) + surface + "-o " + mesh.string() + " " +
                                    (dir_ / "garbage.oct").string());
    EXPECT_EQ(several.status, 1) << several.output;
    EXPECT_NE(several.output.find("vorlax_surface: process "), std::string::npos) << several.output;
    EXPECT_NE(several.output.find("garbage.oct"), std::string::npos) << several.output;
    EXPECT_FALSE(fs::exists(mesh));
  }
  EXPECT_EQ(filesIn(dir_).size(), 4u);  // the two octree files and the two meshes: no temporaries left
}

// Processes that find different files under the octree file's name (a
// stale copy on one machine: here each process runs in a folder of its own)
// refuse before the solve, naming the process; a mesh written to a stream
// (standard output) by several processes is the mesh they write to a file,
// byte for byte.
TEST_F(DistributedRun, SameInputAndStreamOutput) {
  for (const char* folder : {"a", "b"}) fs::create_directories(dir_ / folder);
  saveOctree((dir_ / "a" / "scene.oct").string(), *test_fixture::makeSphereOctree(test_fixture::smallAdaptiveSphere(6)));
  saveOctree((dir_ / "b" / "scene.oct").string(), *test_fixture::makeSphereOctree(test_fixture::smallAdaptiveSphere(5)));
  const std::string surface = binary("vorlax_surface") + " --min-iterations 1 --max-iterations 3 -o ../mesh.ply scene.oct";
  const auto mixed = runCommand("cd " + dir_.string() + " && " + std::string(VORLAX_MPIEXEC) + " -np 1 --wdir a " +
                                surface + " : -np 1 --wdir b " + surface);
  EXPECT_EQ(mixed.status, 1) << mixed.output;
  EXPECT_NE(mixed.output.find("do not read the same file 'scene.oct': process 1 read other contents than process 0"),
            std::string::npos)
      << mixed.output;
  EXPECT_FALSE(fs::exists(dir_ / "mesh.ply"));

  const std::string oct = (dir_ / "a" / "scene.oct").string();
  const std::string run = "OMP_NUM_THREADS=1 " + mpirun(2) + binary("vorlax_surface") +
                          " --min-iterations 1 --max-iterations 3 -o ";
  const auto to_file = runCommand(run + (dir_ / "file.ply").string() + " " + oct);
  ASSERT_EQ(to_file.status, 0) << to_file.output;
  const auto to_stream = runCommand("(" + run + "/dev/stdout " + oct + " > " + (dir_ / "stream.ply").string() +
                                    " 2> " + (dir_ / "stream.err").string() + ")");
  ASSERT_EQ(to_stream.status, 0) << contents(dir_ / "stream.err");
  EXPECT_GT(fs::file_size(dir_ / "file.ply"), 10000u);
  EXPECT_TRUE(contents(dir_ / "stream.ply") == contents(dir_ / "file.ply"));
}

// A small object far from the rest of the scene gets its surface from
// seeds, in a run of several processes as in a run of one: the mesh has
// its two pieces.
TEST_F(DistributedRun, SplitRunsSeedASmallFarObject) {
  const fs::path big = dir_ / "big.ply", small = dir_ / "small.ply", octree = dir_ / "scene.oct";
  test_support::writeSphere(big.string(), Eigen::Vector3d::Zero(), 1);
  test_support::writeSphere(small.string(), Eigen::Vector3d(2500, 0, 0), 0.1, nullptr, test_support::kSpherePoints / 9);
  const auto built = runCommand(binary("vorlax_octree") + " -o " + octree.string() + " " + big.string() + " " +
                                small.string());
  ASSERT_EQ(built.status, 0) << built.output;
  for (int processes : {2, 4}) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    const fs::path file = dir_ / "mesh.ply";
    const auto split = runCommand("OMP_NUM_THREADS=1 " + mpirun(processes) + binary("vorlax_surface") +
                                  " --max-iterations 30 -o " + file.string() + " " + octree.string());
    ASSERT_EQ(split.status, 0) << split.output;
    EXPECT_NE(split.output.find(" vertices take their samples' distance: "), std::string::npos) << split.output;
    EXPECT_EQ(split.output.find("produced no surface"), std::string::npos) << split.output;
    const test_support::Mesh mesh = test_support::readMesh(file.string());
    const auto report = test_support::checkManifold(mesh);
    EXPECT_EQ(report.problems(), 0u) << report;
    EXPECT_EQ(report.components, 2u) << report;
    bool far_piece = false;
    for (const Eigen::Vector3f& v : mesh.vertices) far_piece = far_piece || std::fabs(v.x() - 2500.f) < 1.f;
    EXPECT_TRUE(far_piece);
  }
}

// --ply-prefix writes the mesh of level 8 in a run of several processes as
// in a run of one: the same closed surface.
TEST_F(DistributedRun, SplitRunsWriteTheLevel8Mesh) {
  test_fixture::SphereScene deep;
  deep.radius = 0.04f;
  deep.full_depth = 4;
  deep.depth = 9;
  const fs::path oct = dir_ / "deep.oct";
  saveOctree(oct.string(), *test_fixture::makeSphereOctree(deep));
  const std::string surface = binary("vorlax_surface") + " --start-level 8 --min-iterations 1 --max-iterations 3 ";
  auto level8 = [&](const std::string& launcher, const std::string& tag) {
    const std::string prefix = (dir_ / tag).string();
    const auto r = runCommand("OMP_NUM_THREADS=1 " + launcher + surface + "--ply-prefix " + prefix + " -o " +
                              (dir_ / (tag + ".ply")).string() + " " + oct.string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("is not written"), std::string::npos) << r.output;
    return test_support::readMesh(prefix + "_level_8.ply");
  };
  const test_support::Mesh single = level8("", "one");
  const auto single_report = test_support::checkManifold(single);
  ASSERT_GT(single_report.faces, 100u) << single_report;
  const test_support::MeshDistance to_single(single, 0.01);
  for (int processes : {2, 4}) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    const test_support::Mesh mesh = level8(mpirun(processes), "split" + std::to_string(processes));
    const auto report = test_support::checkManifold(mesh);
    EXPECT_EQ(report.problems(), 0u) << report;
    EXPECT_EQ(report.faces, single_report.faces) << report;
    double largest = 0;
    for (const Eigen::Vector3f& v : mesh.vertices) largest = std::max(largest, to_single(v.cast<double>(), 1.0));
    EXPECT_LT(largest, 1e-3 * deep.radius);
  }
}

// The programs that run as one process refuse to start as several (they
// did the whole work once per process), with one line from process 0.
TEST_F(DistributedRun, OneProcessProgramsRefuseSeveral) {
  const fs::path points = dir_ / "points.ply";
  ASSERT_EQ(runCommand(binary("vorlax_sample") + " --scene sphere --points 3000 -o " + points.string()).status, 0);
  for (const std::string program : {"vorlax_octree", "vorlax_reconstruct"}) {
    SCOPED_TRACE(program);
    const fs::path out = dir_ / (program + ".out");
    const auto r = runCommand(mpirun(2) + binary(program) + " -o " + out.string() + " " + points.string());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(occurrences(r.output, program + ": runs as one process, but was started as one of 2"), 1u) << r.output;
    EXPECT_FALSE(fs::exists(out));
  }
}

// Scenes made by the sample tool, solved, fitted to the samples and meshed
// by 2 and 4 processes: the meshes are closed 2-manifolds with as many
// components as the mesh of one process, as close to the true surface
// (within 2 %), every vertex is used, and they lie on the mesh of one
// process up to the rounding of sums taken in another order. A thin gap
// (two spheres) and a tube (torus) put the surface's repairs at the seams;
// the noisy scene has outliers and samples of two scales.
struct SplitScene {
  const char* name;
  const char* sample_args;
};

class DistributedScenes : public DistributedRun, public ::testing::WithParamInterface<SplitScene> {};

TEST_P(DistributedScenes, MeshesOfSeveralProcessesMatchTheMeshOfOne) {
  const SplitScene& param = GetParam();
  const fs::path points = dir_ / "points.ply", oct = dir_ / "scene.oct";
  auto r = runCommand(binary("vorlax_sample") + " " + param.sample_args + " --points 40000 --seed 3 -o " +
                      points.string());
  ASSERT_EQ(r.status, 0) << r.output;
  r = runCommand(binary("vorlax_octree") + " -o " + oct.string() + " " + points.string());
  ASSERT_EQ(r.status, 0) << r.output;
  sample_scenes::Scene scene;
  const std::string shape = std::string(param.sample_args).substr(std::string("--scene ").size());
  sample_scenes::parseScene(shape.substr(0, shape.find(' ')), scene);
  auto measure = [&](const test_support::Mesh& mesh) {
    const auto report = test_support::checkManifold(mesh);
    const auto distance = test_support::measureSurfaceDistance(mesh, [scene](const Eigen::Vector3f& p) {
      return sample_scenes::signedDistance(scene, 1.0, p.x(), p.y(), p.z());
    });
    return std::make_pair(report, distance);
  };

  const fs::path single = dir_ / "single.ply";
  r = runCommand("OMP_NUM_THREADS=1 " + binary("vorlax_surface") + " -o " + single.string() + " " + oct.string());
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NE(r.output.find(" vertices at the surface moved, by "), std::string::npos) << r.output;
  const test_support::Mesh single_mesh = test_support::readMesh(single.string());
  const auto [single_report, single_distance] = measure(single_mesh);
  ASSERT_EQ(single_report.problems(), 0u) << single_report;
  const test_support::MeshDistance to_single(single_mesh, 0.05);

  for (int processes : {2, 4}) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    const fs::path file = dir_ / ("split." + std::to_string(processes) + ".ply");
    r = runCommand("OMP_NUM_THREADS=1 " + mpirun(processes) + binary("vorlax_surface") + " -o " + file.string() +
                   " " + oct.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(" vertices at the surface moved, by "), std::string::npos) << r.output;
    const test_support::Mesh mesh = test_support::readMesh(file.string());
    const auto [report, distance] = measure(mesh);
    EXPECT_EQ(report.problems(), 0u) << report;
    EXPECT_EQ(report.components, single_report.components) << report;
    EXPECT_EQ(report.unreferenced_vertices, 0u) << report;
    EXPECT_NEAR(distance.mean, single_distance.mean, 0.02 * single_distance.mean);
    EXPECT_LT(std::fabs(distance.signed_mean - single_distance.signed_mean), 0.02 * single_distance.mean);
    // The sums of the seam vertices come in another order; the solve's
    // sweeps meet there too (block Gauss-Seidel), to within its threshold.
    // Where a vertex's sign is decided by less than that (noisy samples, the
    // outliers' specks), a few faces may differ.
    std::vector<double> d;
    double mean = 0;
    for (const Eigen::Vector3f& v : mesh.vertices) {
      d.push_back(to_single(v.cast<double>(), 1.0));
      mean += d.back();
    }
    mean /= double(d.size());
    std::sort(d.begin(), d.end());
    const double p99 = d[std::size_t(0.99 * double(d.size() - 1))];
    EXPECT_LT(mean, 1e-6) << "p99 " << p99 << ", largest " << d.back();
    EXPECT_LT(p99, 1e-5) << "mean " << mean << ", largest " << d.back();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, DistributedScenes,
    ::testing::Values(SplitScene{"sphere", "--scene sphere"}, SplitScene{"torus", "--scene torus"},
                      SplitScene{"noisy_multiscale",
                                 "--scene multiscale --position-noise 0.0037 --normal-noise 0.17 --outliers 0.02"},
                      SplitScene{"twospheres", "--scene twospheres"}),
    [](const auto& info) { return std::string(info.param.name); });

// A process that fails ends the others at once, wherever they are, with its
// status, one message naming it and no outputs of any process left.
TEST_F(DistributedRun, FailureOfOneProcessEndsEveryProcess) {
  for (int processes : {2, 4}) {
    for (int failing : {processes - 1, 0}) {
      SCOPED_TRACE(std::to_string(failing) + " of " + std::to_string(processes));
      const auto start = std::chrono::steady_clock::now();
      const auto run = runCommand(mpirun(processes) + binary("tests/process_failure_probe") + " " +
                                  std::to_string(failing) + " " + dir_.string());
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_EQ(occurrences(run.output, "process_failure_probe: process " + std::to_string(failing) + " of " +
                                            std::to_string(processes) + ": broken on purpose\n"),
                1u)
          << run.output;
      EXPECT_LT(seconds, 40.0) << "the other processes were not ended";
      EXPECT_TRUE(filesIn(dir_).empty()) << filesIn(dir_).front();
    }
  }
}
#endif
