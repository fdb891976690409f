// Point files as scanners and multi-view stereo tools write them, end to
// end through vorlax_reconstruct: files without a scale property get scales
// from the sample spacing, and far outliers neither enlarge the octree nor
// cost accuracy, while a real second object is kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../tools/sample_scenes.h"
#include "support/mesh_check.h"
#include "support/run_command.h"

namespace fs = std::filesystem;
using namespace test_support;
using sample_scenes::Sample;
using sample_scenes::Scene;

namespace {

// Samples of a generated scene, as the sample tool writes them.
std::vector<Sample> sceneSamples(Scene scene, std::uint64_t count, unsigned seed, double radius = 1.0) {
  sample_scenes::SceneOptions options;
  options.scene = scene;
  options.points = count;
  options.seed = seed;
  options.radius = radius;
  sample_scenes::SceneSampler sampler(options);
  std::vector<Sample> samples(sampler.size());
  for (std::uint64_t i = 0; i < samples.size(); ++i) sampler.sample(i, samples[i]);
  return samples;
}

// Writes binary little-endian records "x y z nx ny nz [value] red green
// blue": with_scale false gives the layout of stereo and scanner exports.
void writePoints(const std::string& path, const std::vector<Sample>& samples, bool with_scale) {
  std::ofstream out(path, std::ios::binary);
  out << "ply\nformat binary_little_endian 1.0\nelement vertex " << samples.size() << "\n";
  for (const char* n : {"x", "y", "z", "nx", "ny", "nz"}) out << "property float " << n << "\n";
  if (with_scale) out << "property float value\n";
  out << "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
  for (const Sample& s : samples) {
    out.write(reinterpret_cast<const char*>(s.position), sizeof s.position);
    out.write(reinterpret_cast<const char*>(s.normal), sizeof s.normal);
    if (with_scale) out.write(reinterpret_cast<const char*>(&s.value), sizeof s.value);
    out.write(reinterpret_cast<const char*>(s.color), sizeof s.color);
  }
}

Sample farSample(double x, double y, double z) {
  Sample s = {};
  s.position[0] = float(x);
  s.position[1] = float(y);
  s.position[2] = float(z);
  s.normal[2] = 1.f;
  s.value = 0.01f;
  return s;
}

bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  const std::string da((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
  const std::string db((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
  return !da.empty() && da == db;
}

struct Reconstruction {
  int status = -1;
  std::string output;
  Mesh mesh;
  DistanceStats sphere_distance;  // to the unit sphere, of the vertices near it
};

class InputSurveyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlax_survey_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // vorlax_reconstruct on the given files; the mesh's distance to the unit
  // sphere is taken over the vertices within 0.5 of it.
  Reconstruction reconstruct(const std::vector<std::string>& inputs, const std::string& options = "") {
    Reconstruction run;
    const std::string mesh = path("mesh.ply");
    fs::remove(mesh);
    std::string command = binary("vorlax_reconstruct") + " " + options + " -o " + mesh;
    for (const auto& input : inputs) command += " " + path(input);
    const CommandResult r = runCommand("cd " + dir_.string() + " && " + command);
    run.status = r.status;
    run.output = r.output;
    if (r.status != 0 || !fs::exists(mesh)) return run;
    run.mesh = readMesh(mesh);
    run.sphere_distance = measureDistance(run.mesh, [](const Eigen::Vector3f& p) {
      const double d = p.cast<double>().norm() - 1.0;
      return std::fabs(d) < 0.5 ? d : 0.0;
    });
    return run;
  }

  fs::path dir_;
};

}  // namespace

// Without a scale property the scales come from the sample spacing: one
// line per file says so, and the mesh is as close to the true surface as
// with the true scales (within 1.5 times; uniform sampling within 1.2).
TEST_F(InputSurveyTest, FilesWithoutScaleReconstructLikeWithTheTrueScale) {
  struct Case {
    Scene scene;
    std::uint64_t points;
    double ratio;
  } cases[] = {{Scene::sphere, 40000, 1.2}, {Scene::multiscale, 200000, 1.5}};
#ifdef __SANITIZE_ADDRESS__
  // Under the sanitizers the multiscale scene alone outlasts the test's
  // time limit; the sphere runs the same code.
  const std::size_t case_count = 1;
#else
  const std::size_t case_count = 2;
#endif
  for (const Case& c : std::vector<Case>(cases, cases + case_count)) {
    SCOPED_TRACE(c.points);
    const std::vector<Sample> samples = sceneSamples(c.scene, c.points, 3);
    writePoints(path("scaled.ply"), samples, true);
    writePoints(path("mvs.ply"), samples, false);
    const Reconstruction scaled = reconstruct({"scaled.ply"});
    const Reconstruction estimated = reconstruct({"mvs.ply"});
    ASSERT_EQ(scaled.status, 0) << scaled.output;
    ASSERT_EQ(estimated.status, 0) << estimated.output;
    EXPECT_NE(estimated.output.find("'" + path("mvs.ply") +
                                    "' has no scale property: scales estimated from the sample spacing (median "),
              std::string::npos)
        << estimated.output;
    EXPECT_EQ(scaled.output.find("has no scale property"), std::string::npos);
    const ManifoldReport manifold = checkManifold(estimated.mesh);
    EXPECT_EQ(manifold.problems(), 0u) << manifold;
    EXPECT_EQ(manifold.components, 1u) << manifold;
    EXPECT_LT(estimated.sphere_distance.mean, c.ratio * scaled.sphere_distance.mean);
  }
}

// Of two inputs, the one without a scale is not ignored: the two halves of
// a sphere, one with and one without a scale, make one closed sphere.
TEST_F(InputSurveyTest, EveryInputCountsWhetherOrNotItHasAScale) {
  const std::vector<Sample> samples = sceneSamples(Scene::sphere, 60000, 4);
  std::vector<Sample> upper, lower;
  for (const Sample& s : samples) (s.position[2] >= 0 ? upper : lower).push_back(s);
  writePoints(path("upper.ply"), upper, true);
  writePoints(path("lower.ply"), lower, false);
  const Reconstruction run = reconstruct({"upper.ply", "lower.ply"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("lower.ply' has no scale property"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("upper.ply' has no scale property"), std::string::npos) << run.output;
  const ManifoldReport manifold = checkManifold(run.mesh);
  EXPECT_EQ(manifold.components, 1u) << manifold;
  double lowest = 0;
  for (const auto& v : run.mesh.vertices) lowest = std::min(lowest, double(v.z()));
  EXPECT_LT(lowest, -0.95);
  EXPECT_LT(run.sphere_distance.mean, 0.003);
}

// Far samples do not move the octree's box: a single sample a million radii
// away leaves the octree exactly as without it; 0.5 % of the samples spread
// over 50 times the scene cost no accuracy and no resolution. One line
// tells how many samples were left out; --bounding-box keeps them.
TEST_F(InputSurveyTest, FarOutliersAreLeftOutOfTheBox) {
  const std::vector<Sample> clean = sceneSamples(Scene::sphere, 60000, 5);
  writePoints(path("clean.ply"), clean, true);
  const Reconstruction reference = reconstruct({"clean.ply"});
  ASSERT_EQ(reference.status, 0) << reference.output;

  std::vector<Sample> one_far = clean;
  one_far.push_back(farSample(1e6, 0.3e6, -0.2e6));
  std::vector<Sample> spread = clean;
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> box(-50.0, 50.0);
  for (std::size_t i = 0; i < spread.size(); i += 200) spread[i] = farSample(box(rng), box(rng), box(rng));
  struct Case {
    const char* name;
    const std::vector<Sample>* samples;
    const char* message;
  } cases[] = {{"one_far", &one_far, "1 sample far from the rest left out"},
               {"spread", &spread, " samples far from the rest left out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePoints(path("noisy.ply"), *c.samples, true);
    const Reconstruction run = reconstruct({"noisy.ply"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("--bounding-box keeps them"), std::string::npos) << run.output;
    EXPECT_NEAR(double(run.mesh.vertices.size()), double(reference.mesh.vertices.size()),
                0.03 * reference.mesh.vertices.size());
    EXPECT_LT(run.sphere_distance.mean, 1.1 * reference.sphere_distance.mean);
  }
  // The octree of the one far sample's file is the clean file's, byte for byte.
  for (const char* name : {"clean", "one_far"}) {
    if (std::string(name) == "one_far") writePoints(path("one_far.ply"), one_far, true);
    const CommandResult r = runCommand(binary("vorlax_octree") + " -o " + path(std::string(name) + ".oct") + " " +
                                       path(std::string(name) + ".ply"));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  EXPECT_TRUE(sameBytes(path("clean.oct"), path("one_far.oct")));
  // The user's box is kept as given, far samples and all.
  const Reconstruction kept = reconstruct({"noisy.ply"}, "--bounding-box -60,-60,-60,60,60,60");
  EXPECT_EQ(kept.output.find("left out"), std::string::npos) << kept.output;
}

// A small clump of far samples, coincident or not, is left out like single
// far samples: the mesh is the sphere alone, as without the clump, and one
// line counts the clump's samples.
TEST_F(InputSurveyTest, FarClumpsAreLeftOutOfTheBox) {
  const std::vector<Sample> clean = sceneSamples(Scene::sphere, 20000, 8);
  writePoints(path("clean.ply"), clean, true);
  const Reconstruction reference = reconstruct({"clean.ply"});
  ASSERT_EQ(reference.status, 0) << reference.output;
  const double spacing = std::sqrt(4.0 * M_PI / 20000);

  struct Case {
    const char* name;
    int count;
    Eigen::Vector3d at, step;  // sample i of the clump at at + i * step, jittered by |step|
  } cases[] = {
      {"eight_at_1e5", 8, {1e5, 1e5, 1e5}, {0, 0, 0}},
      {"four_at_1000", 4, {1000, 1000, 1000}, {0, 0, 0}},
      {"forty_jittered_at_300", 40, {-300, 200, 50}, {1e-3, 0, 0}},
      {"sixty_within_0.2_at_40", 60, {40, -20, 0}, {0.001, 0.002, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sample> samples = clean;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    const double j = c.step.norm();
    for (int i = 0; i < c.count; ++i) {
      const Eigen::Vector3d p = c.at + i * c.step + j * Eigen::Vector3d(jitter(rng), jitter(rng), jitter(rng));
      samples.push_back(farSample(p.x(), p.y(), p.z()));
    }
    writePoints(path("clump.ply"), samples, c.count % 8 != 0);
    const Reconstruction run = reconstruct({"clump.ply"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(std::to_string(c.count) + " samples far from the rest left out"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("samples left out:"), std::string::npos) << "counted twice: " << run.output;
    float farthest = 0.f;
    for (const auto& v : run.mesh.vertices) farthest = std::max(farthest, v.norm());
    EXPECT_LT(farthest, 1.1f);
    EXPECT_NEAR(double(run.mesh.vertices.size()), double(reference.mesh.vertices.size()),
                0.03 * reference.mesh.vertices.size());
    EXPECT_LT(run.sphere_distance.mean, 0.1 * spacing);
  }
}

// Copies of the samples, as merged scans and some exports hold them, give
// the scales of one copy: each sample k times in a row, the whole scan k
// times, or only some samples copied.
TEST_F(InputSurveyTest, CopiesOfSamplesKeepTheEstimatedScale) {
  const std::vector<Sample> once = sceneSamples(Scene::sphere, 10000, 9);
  writePoints(path("once.ply"), once, false);
  const Reconstruction reference = reconstruct({"once.ply"});
  ASSERT_EQ(reference.status, 0) << reference.output;
  auto medianScale = [](const std::string& output) {
    const std::string tag = "scales estimated from the sample spacing (median ";
    const std::size_t at = output.find(tag);
    return at == std::string::npos ? 0.0 : std::stod(output.substr(at + tag.size()));
  };
  const double median = medianScale(reference.output);
  ASSERT_GT(median, 0.0) << reference.output;

  struct Case {
    const char* name;
    int copies;
    bool in_a_row;
    int every;  // copy every such sample only
  } cases[] = {{"each_32_times_in_a_row", 32, true, 1},
               {"the_scan_3_times", 3, false, 1},
               {"every_other_sample_8_times", 8, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sample> samples;
    for (int k = 0; k < (c.in_a_row ? 1 : c.copies); ++k)
      for (std::size_t i = 0; i < once.size(); ++i)
        for (int r = 0; r < (c.in_a_row && i % c.every == 0 ? c.copies : 1); ++r) samples.push_back(once[i]);
    writePoints(path("copies.ply"), samples, false);
    const Reconstruction run = reconstruct({"copies.ply"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NEAR(medianScale(run.output), median, 0.05 * median) << run.output;
    EXPECT_NEAR(double(run.mesh.vertices.size()), double(reference.mesh.vertices.size()),
                0.1 * reference.mesh.vertices.size());
    EXPECT_LT(run.sphere_distance.mean, 1.5 * reference.sphere_distance.mean);
  }
}

// A second object far away, sampled like the first, is part of the scene:
// near, or 2700 units away holding a tenth of the samples.
TEST_F(InputSurveyTest, ADistantSecondObjectIsKept) {
  struct Case {
    std::uint64_t first, second;
    double radius;
    Eigen::Vector3f at;
  } cases[] = {{60000, 3000, 0.3, {20, 0, 0}}, {20000, 2222, 0.1, {2000, 1500, 1000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.x());
    std::vector<Sample> samples = sceneSamples(Scene::sphere, c.first, 6);
    std::vector<Sample> second = sceneSamples(Scene::sphere, c.second, 7, c.radius);
    for (Sample& s : second)
      for (int i = 0; i < 3; ++i) s.position[i] += c.at[i];
    samples.insert(samples.end(), second.begin(), second.end());
    writePoints(path("two.ply"), samples, false);
    const Reconstruction run = reconstruct({"two.ply"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("left out"), std::string::npos) << run.output;
    std::size_t near_first = 0, near_second = 0;
    for (const auto& v : run.mesh.vertices) {
      near_first += std::fabs(v.norm() - 1.f) < 0.05f;
      near_second += std::fabs((v - c.at).norm() - float(c.radius)) < 0.3f * float(c.radius);
    }
    EXPECT_GT(near_first, 1000u);
    EXPECT_GT(near_second, 100u);
  }
}
