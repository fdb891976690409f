// The synthetic scenes: samples lie on the stated surfaces with the stated
// densities and scales, and the vorlax_sample program writes files that the
// point reader and an independent PLY reader accept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/sample_scenes.h"
#include "build_octree/point_reader.h"
#include "support/run_command.h"

using sample_scenes::Scene;
using sample_scenes::SceneOptions;

namespace {

const std::string kTool = test_support::binary("vorlax_sample");

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "sample_tool_" + std::to_string(::getpid()) + "_" + name;
}

std::vector<Point> readAll(const std::string& path) {
  ReadPoints reader({path}, 1 << 16);
  std::vector<Point> all, batch;
  while (reader.readAsync(batch) > 0) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell command; returns its exit status, stdout+stderr in `output`.
int run(const std::string& command, std::string* output = nullptr) {
  const test_support::CommandResult result = test_support::runCommand(command);
  if (output) *output = result.output;
  return result.status;
}

Eigen::Vector3d gradient(Scene scene, double radius, const Eigen::Vector3f& p) {
  const double h = 1e-6 * radius;
  Eigen::Vector3d g;
  for (int k = 0; k < 3; ++k) {
    Eigen::Vector3d a = p.cast<double>(), b = p.cast<double>();
    a[k] += h;
    b[k] -= h;
    g[k] = (sample_scenes::signedDistance(scene, radius, a.x(), a.y(), a.z()) -
            sample_scenes::signedDistance(scene, radius, b.x(), b.y(), b.z())) /
           (2 * h);
  }
  return g.normalized();
}

double distance(Scene scene, double radius, const Point& p) {
  return sample_scenes::signedDistance(scene, radius, p.position.x(), p.position.y(), p.position.z());
}

// The handle scene's outer surface, integrated on a grid of the two parts'
// angles: its area and the share of it on the handle.
void handleArea(double radius, double& area, double& handle_share) {
  using namespace sample_scenes;
  const double pi = kPi, R = radius, a = kHandleMajor * R, b = kHandleMinor * R;
  const int n = 1000;
  double sphere = 0, handle = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 2 * n; ++j) {
      const double t = pi * (i + 0.5) / n, f = pi * (j + 0.5) / n;  // sphere: polar and azimuth
      const double x = R * std::sin(t) * std::cos(f), y = R * std::sin(t) * std::sin(f), z = R * std::cos(t);
      const double ring = std::hypot(x - kHandleCentre * R, z) - a;
      if (std::hypot(ring, y) > b) sphere += R * R * std::sin(t) * (pi / n) * (pi / n);
      const double u = pi * (j + 0.5) / n, v = 2 * pi * (i + 0.5) / n;  // torus: around the ring, around the tube
      const double px = kHandleCentre * R + (a + b * std::cos(v)) * std::cos(u), pz = (a + b * std::cos(v)) * std::sin(u);
      const double py = b * std::sin(v);
      if (std::sqrt(px * px + py * py + pz * pz) > R) handle += (a + b * std::cos(v)) * b * (pi / n) * (2 * pi / n);
    }
  area = sphere + handle;
  handle_share = handle / area;
}

}  // namespace

TEST(SampleScenesTest, CleanScenesLieOnTheirSurfacesWithDensityScales) {
  const double radius = 2.0;
  const std::uint64_t n = 20000;
  const double pi = sample_scenes::kPi;
  double handle_area, handle_share;
  handleArea(radius, handle_area, handle_share);
  for (Scene scene : {Scene::sphere, Scene::torus, Scene::multiscale, Scene::twospheres, Scene::handle}) {
    SCOPED_TRACE(sample_scenes::sceneName(scene));
    SceneOptions options;
    options.scene = scene;
    options.points = n;
    options.radius = radius;
    options.seed = 7;
    const std::string path = tempPath("clean.ply");
    sample_scenes::writeScene(options, path);
    const std::vector<Point> points = readAll(path);
    ASSERT_EQ(points.size(), n);

    std::uint64_t upper = 0, outer = 0, fine = 0, right = 0, on_handle = 0;
    // The handle scene samples only the outer surface of its two parts.
    const double area = scene == Scene::handle ? handle_area : sample_scenes::surfaceArea(scene, radius);
    const double coarse_scale = scene == Scene::multiscale ? 2 * std::sqrt(area / std::round(n / 13.8))
                                                           : 2 * std::sqrt(area / n);
    for (const Point& p : points) {
      ASSERT_LT(std::fabs(distance(scene, radius, p)), 2e-6 * radius);
      ASSERT_GT(p.normal.cast<double>().dot(gradient(scene, radius, p.position)), 1 - 1e-6);
      ASSERT_EQ(p.confidence, 1.f);
      upper += p.position.z() > 0;
      right += p.position.x() > 0;
      outer += p.position.head<2>().norm() > radius;
      on_handle += p.position.cast<double>().norm() > radius * (1 + 1e-6);
      // The handle scene's scale comes from an estimate of its area.
      if (scene == Scene::handle) {
        ASSERT_NEAR(p.scale, coarse_scale, 5e-3 * coarse_scale);
        continue;
      }
      if (std::fabs(p.scale - coarse_scale) > 1e-4 * coarse_scale) {
        // Only the multiscale scene has a second, 8 times finer scale, on the cap.
        ASSERT_EQ(scene, Scene::multiscale);
        ASSERT_NEAR(p.scale * sample_scenes::kDetailScaleRatio, coarse_scale, 2e-3 * coarse_scale);
        ASSERT_GT(p.position.z(), sample_scenes::kCapStart * radius - 1e-5);
        ++fine;
      }
    }
    // Uniform by area: half the sphere lies above z = 0; the torus's outer
    // half (distance from the axis > R) holds 1/2 + 0.35/pi of its area.
    switch (scene) {
      case Scene::sphere: EXPECT_NEAR(double(upper) / n, 0.5, 0.015); break;
      case Scene::torus: EXPECT_NEAR(double(outer) / n, 0.5 + 0.35 / pi, 0.015); break;
      case Scene::multiscale: {
        EXPECT_EQ(fine, n - std::llround(n / 13.8));
        // Coarse samples above z = 0 are half the coarse ones.
        EXPECT_NEAR(double(upper - fine) / (n - fine), 0.5, 0.05);
        break;
      }
      case Scene::twospheres:
        // Half of the samples on each sphere, none in the gap between them.
        EXPECT_EQ(right, n / 2);
        EXPECT_NEAR(double(upper) / n, 0.5, 0.015);
        break;
      case Scene::handle:
        // No sample inside the other part: the handle's share is that of
        // its outer area.
        EXPECT_NEAR(double(on_handle) / n, handle_share, 0.01);
        EXPECT_NEAR(double(upper) / n, 0.5, 0.015);
        break;
    }
    std::remove(path.c_str());
  }
}

TEST(SampleScenesTest, NoiseAndOutliersHaveTheRequestedSize) {
  SceneOptions options;
  options.points = 20000;
  options.radius = 2.0;
  const std::string path = tempPath("noisy.ply");

  // Noise only: radial deviation and normal angle follow the requested sizes.
  options.position_noise = 0.01;
  options.normal_noise = 0.1;
  sample_scenes::writeScene(options, path);
  std::vector<Point> points = readAll(path);
  ASSERT_EQ(points.size(), 20000u);
  const double sigma = options.position_noise * options.radius;
  double sum2 = 0, angle_sum = 0;
  for (const Point& p : points) {
    const double d = distance(Scene::sphere, options.radius, p);
    sum2 += d * d;
    angle_sum += std::acos(std::min(1.0, p.normal.cast<double>().dot(p.position.cast<double>().normalized())));
  }
  EXPECT_NEAR(std::sqrt(sum2 / points.size()), sigma, 0.05 * sigma);
  // Mean angle of an isotropic tangential deviation: sigma * sqrt(pi / 2),
  // slightly widened by the position noise.
  EXPECT_NEAR(angle_sum / points.size(), 0.1 * std::sqrt(sample_scenes::kPi / 2), 0.015);

  // Outliers only: exactly the requested fraction leaves the surface, and
  // all stay inside the scene's bounding box.
  options.position_noise = options.normal_noise = 0;
  options.outliers = 0.1;
  sample_scenes::writeScene(options, path);
  points = readAll(path);
  ASSERT_EQ(points.size(), 20000u);
  std::uint64_t off_surface = 0;
  for (const Point& p : points) {
    off_surface += std::fabs(distance(Scene::sphere, options.radius, p)) > 1e-5;
    EXPECT_LE(p.position.cwiseAbs().maxCoeff(), options.radius);
    EXPECT_NEAR(p.normal.norm(), 1.f, 1e-6f);
  }
  EXPECT_EQ(off_surface, 2000u);
  std::remove(path.c_str());
}

TEST(SampleToolTest, OutputIsReproducibleAndFormatIndependent) {
  ASSERT_EQ(access(kTool.c_str(), X_OK), 0) << kTool << " is not built";
  const std::string a = tempPath("a.ply"), b = tempPath("b.ply"), c = tempPath("c.ply"), d = tempPath("d.ply");
  const std::string args = " --scene torus --points 3000 --position-noise 0.001 --outliers 0.05 --seed 3";
  ASSERT_EQ(run(kTool + args + " -o " + a), 0);
  ASSERT_EQ(run(kTool + args + " -o " + b + " --format binary_big_endian"), 0);
  ASSERT_EQ(run(kTool + args + " --output " + c + " --format ascii"), 0);
  ASSERT_EQ(run(kTool + " --scene torus --points 3000 --position-noise 0.001 --outliers 0.05 --seed 4 -o " + d), 0);
  const std::vector<Point> pa = readAll(a), pb = readAll(b), pc = readAll(c), pd = readAll(d);
  ASSERT_EQ(pa.size(), 3000u);
  ASSERT_EQ(pb.size(), pa.size());
  ASSERT_EQ(pc.size(), pa.size());
  for (std::size_t i = 0; i < pa.size(); ++i) {
    ASSERT_EQ(pa[i].position, pb[i].position) << i;
    ASSERT_EQ(pa[i].position, pc[i].position) << i;
    ASSERT_EQ(pa[i].normal, pc[i].normal) << i;
    ASSERT_EQ(pa[i].scale, pc[i].scale) << i;
    ASSERT_EQ(pa[i].color, pc[i].color) << i;
  }
  EXPECT_NE(pa[0].position, pd[0].position);  // another seed, other points
  ASSERT_EQ(run(kTool + args + " -o " + b), 0);
  EXPECT_EQ(slurp(a), slurp(b));  // byte for byte
  for (const auto& f : {a, b, c, d}) std::remove(f.c_str());
}

TEST(SampleToolTest, BadOptionsExitWithStatusOne) {
  ASSERT_EQ(access(kTool.c_str(), X_OK), 0) << kTool << " is not built";
  const std::string out = tempPath("bad.ply");
  const struct {
    std::string args, message;
  } cases[] = {
      {"--scene cube -o " + out, "unknown scene 'cube'"},
      {"--points 0 -o " + out, "--points"},
      {"--points many -o " + out, "points"},
      {"--format xml -o " + out, "unknown format 'xml'"},
      {"--outliers 1.5 -o " + out, "--outliers"},
      {"--radius -1 -o " + out, "--radius"},
      {"--position-noise -0.1 -o " + out, "noise"},
      {"--scene twospheres --gap -0.5 -o " + out, "--gap"},
      {"--bogus -o " + out, "bogus"},
      {"--points 10", "no output file"},
      {"-o /nonexistent-dir/x.ply", "/nonexistent-dir/x.ply"},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(run(kTool + " " + c.args, &output), 1) << c.args;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.args << ": " << output;
  }
  std::string help;
  EXPECT_EQ(run(kTool + " --help", &help), 0);
  for (const char* word : {"sphere", "torus", "multiscale", "0.35 R", "z > 0.6 R"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(SampleToolTest, StandardPlyReaderAcceptsTheOutput) {
  ASSERT_EQ(access(kTool.c_str(), X_OK), 0) << kTool << " is not built";
  std::string python;
  for (const char* candidate : {"/usr/bin/python3", "python3"})
    if (run(std::string(candidate) + " -c 'import meshio'") == 0) {
      python = candidate;
      break;
    }
  if (python.empty()) GTEST_SKIP() << "python3 with meshio is not available";
  // One interpreter run for all three formats: starting python with meshio
  // takes about a second.
  std::vector<std::string> paths;
  for (const char* format : {"binary_little_endian", "binary_big_endian", "ascii"}) {
    paths.push_back(tempPath(std::string("meshio_") + format + ".ply"));
    ASSERT_EQ(run(kTool + " --scene multiscale --points 1234 --format " + format + " -o " + paths.back()), 0);
  }
  std::string script = "import meshio\nfor path in [";
  for (const auto& path : paths) script += "'" + path + "',";
  script +=
      "]:\n  m = meshio.read(path)\n  print(len(m.points), ' '.join(sorted(m.point_data.keys())), "
      "'%.6f' % max(abs((m.points ** 2).sum(axis=1) ** 0.5 - 1.0)))\n";
  const std::string script_path = tempPath("check.py");
  std::ofstream(script_path) << script;
  std::string output;
  ASSERT_EQ(run(python + " " + script_path, &output), 0) << output;
  std::istringstream words(output);
  for (const auto& path : paths) {
    std::string count, deviation;
    std::vector<std::string> keys(8);
    words >> count;
    for (auto& k : keys) words >> k;
    words >> deviation;
    EXPECT_EQ(count, "1234") << path << ": " << output;
    EXPECT_EQ(keys, (std::vector<std::string>{"blue", "confidence", "green", "nx", "ny", "nz", "red", "value"}))
        << output;
    EXPECT_EQ(deviation, "0.000000") << output;  // every point on the unit sphere
    std::remove(path.c_str());
  }
  std::remove(script_path.c_str());
}
