// The synthetic scenes: samples lie on the stated surfaces with the stated
// densities and scales, and the vorlax_sample program writes files that the
// point reader and an independent PLY reader accept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <queue>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/sample_scenes.h"
#include "../tools/scanned_scenes.h"
#include "build/point_reader.h"
#include "support/run_command.h"

using namespace vorlax;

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

// Connected solids of the shape on a grid of n^3 cells over [-1, 1]^3 (cells
// whose centre lies inside, joined through faces).
int solidComponents(const sample_scenes::Shape& shape, int n) {
  const double h = 2.0 / n;
  std::vector<int> label(std::size_t(n) * n * n, -1);  // -1: outside or not reached, else the component
  std::vector<char> inside(label.size());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k)
        inside[(std::size_t(i) * n + j) * n + k] =
            sample_scenes::shapeValue(shape, Eigen::Vector3d(-1 + (i + .5) * h, -1 + (j + .5) * h, -1 + (k + .5) * h)) < 0;
  int components = 0;
  for (std::size_t start = 0; start < label.size(); ++start) {
    if (!inside[start] || label[start] >= 0) continue;
    std::queue<std::size_t> queue;
    queue.push(start);
    label[start] = components;
    while (!queue.empty()) {
      const std::size_t c = queue.front();
      queue.pop();
      const int ijk[3] = {int(c / (std::size_t(n) * n)), int(c / n % n), int(c % n)};
      for (int axis = 0; axis < 3; ++axis)
        for (int step : {-1, 1}) {
          int next[3] = {ijk[0], ijk[1], ijk[2]};
          next[axis] += step;
          if (next[axis] < 0 || next[axis] >= n) continue;
          const std::size_t d = (std::size_t(next[0]) * n + next[1]) * n + next[2];
          if (inside[d] && label[d] < 0) {
            label[d] = components;
            queue.push(d);
          }
        }
    }
    ++components;
  }
  return components;
}

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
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

  // Noise relative to the sample spacing sqrt(A / n) = scale / 2.
  options.outliers = 0;
  options.position_noise_spacing = 0.05;
  sample_scenes::writeScene(options, path);
  points = readAll(path);
  const double spacing_sigma = 0.05 * 0.5 * sample_scenes::SceneSampler(options).coarseScale();
  sum2 = 0;
  for (const Point& p : points) sum2 += std::pow(distance(Scene::sphere, options.radius, p), 2);
  EXPECT_NEAR(std::sqrt(sum2 / points.size()), spacing_sigma, 0.05 * spacing_sigma);
  std::remove(path.c_str());
}

// Uniform by area on shapes of known area: a sphere, a spheroid (whose
// function's gradient is not of length 1, which the draws must weigh) and a
// capsule.
TEST(ScannedScenesTest, SurfaceDrawsAreUniformByAreaAndGiveTheArea) {
  using sample_scenes::Shape;
  const double pi = sample_scenes::kPi, e = std::sqrt(0.75);
  Shape sphere, spheroid, capsule;
  sphere.ellipsoids.push_back({Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(0.5)});
  spheroid.ellipsoids.push_back({Eigen::Vector3d::Zero(), Eigen::Vector3d(0.5, 0.5, 0.25)});
  capsule.capsules.push_back({Eigen::Vector3d(-0.4, 0, 0), Eigen::Vector3d(0.4, 0, 0), 0.1});
  const struct {
    const char* name;
    const Shape& shape;
    double area;
    std::function<bool(const Eigen::Vector3d&)> in_part;
    double part_share;  // of the area
  } cases[] = {
      // A cap of height 1/4 of the diameter holds 1/4 of a sphere's area.
      {"sphere", sphere, pi, [](const Eigen::Vector3d& p) { return p.z() > 0.25; }, 0.25},
      {"spheroid", spheroid, 2 * pi * 0.25 * (1 + 0.25 / e * std::atanh(e)), nullptr, 0},
      {"capsule", capsule, 2 * pi * 0.1 * 0.8 + 4 * pi * 0.01,
       [](const Eigen::Vector3d& p) { return std::fabs(p.x()) < 0.4; }, 0.8 / 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sample_scenes::SurfaceDraw draw = sample_scenes::drawSurface(c.shape, 20000, 5, false, false);
    ASSERT_EQ(draw.points.size(), 20000u);
    EXPECT_EQ(draw.surface_points, 20000u);
    EXPECT_NEAR(draw.area, c.area, 0.015 * c.area);
    std::size_t in_part = 0;
    for (const sample_scenes::SurfacePoint& s : draw.points) {
      ASSERT_LT(std::fabs(sample_scenes::shapeValue(c.shape, s.position)), 1e-12);
      ASSERT_GT(s.normal.dot(sample_scenes::shapeGradient(c.shape, s.position).normalized()), 1 - 1e-12);
      if (c.in_part) in_part += c.in_part(s.position);
    }
    if (c.in_part) EXPECT_NEAR(double(in_part) / draw.points.size(), c.part_share, 0.012);
  }
}

// A viewpoint sees what faces it unless another part lies in between.
TEST(ScannedScenesTest, ViewpointsSeeWhatFacesThemUnlessHidden) {
  sample_scenes::Shape shape;  // two balls of radius 0.2 on the x axis
  shape.ellipsoids.push_back({Eigen::Vector3d(0.5, 0, 0), Eigen::Vector3d::Constant(0.2)});
  shape.ellipsoids.push_back({Eigen::Vector3d(-0.5, 0, 0), Eigen::Vector3d::Constant(0.2)});
  const Eigen::Vector3d view(3, 0, 0), x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY();
  const struct {
    Eigen::Vector3d point, normal;
    bool seen;
  } cases[] = {
      {Eigen::Vector3d(0.7, 0, 0), x, true},             // the near ball's front
      {Eigen::Vector3d(0.3, 0, 0), -x, false},           // its back: faces away
      {Eigen::Vector3d(-0.3, 0, 0), x, false},           // the far ball's front, behind the near ball
      {Eigen::Vector3d(-0.5, 0.2, 0), y, false},         // its side: at a grazing angle
      {Eigen::Vector3d(-0.5, 0, 0.2), Eigen::Vector3d::UnitZ(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_scenes::sees(shape, view, c.point, c.normal), c.seen) << c.point.transpose();
  // The far ball's front is seen from above the near one.
  EXPECT_TRUE(sample_scenes::sees(shape, Eigen::Vector3d(1, 0, 3), Eigen::Vector3d(-0.3, 0, 0.05),
                                  Eigen::Vector3d(0.96, 0, 0.25).normalized()));
  for (const Eigen::Vector3d& v : sample_scenes::scanViewpoints()) EXPECT_GT(v.z(), 0);  // none from below
}

// The scans: each shape is one solid; its samples lie on it with its
// normals, each seen from a viewpoint, and none of them on the lower half
// faces the ground (no viewpoint lies below); the truth file covers the
// whole surface, underside included.
TEST(ScannedScenesTest, ScansLieOnTheShapeSeenFromAboveAndBeside) {
  for (Scene scene : {Scene::critter, Scene::quadruped}) {
    SCOPED_TRACE(sample_scenes::sceneName(scene));
    const sample_scenes::Shape& shape = sample_scenes::scannedShape(scene);
    EXPECT_EQ(solidComponents(shape, 160), 1);
    SceneOptions options;
    options.scene = scene;
    options.points = 20000;
    options.radius = 2.0;
    const std::string path = tempPath("scan.ply"), truth_path = tempPath("truth.ply");
    const sample_scenes::ScanSummary summary = sample_scenes::writeScannedScene(options, path);
    EXPECT_GT(summary.area, 4 * 1.5);  // R^2 times the unit shape's area
    EXPECT_LT(summary.scanned_area, 0.97 * summary.area);
    EXPECT_GT(summary.scanned_area, 0.7 * summary.area);
    const std::vector<Point> points = readAll(path);
    ASSERT_EQ(points.size(), 20000u);
    for (const Point& p : points) {
      const Eigen::Vector3d q = p.position.cast<double>() / options.radius, n = p.normal.cast<double>();
      ASSERT_LT(std::fabs(sample_scenes::shapeValue(shape, q)), 1e-7) << q.transpose();
      ASSERT_GT(n.dot(sample_scenes::shapeGradient(shape, q).normalized()), 1 - 1e-6);
      // The ground-facing underside: seen, if at all, at less than 9 degrees.
      ASSERT_FALSE(q.z() < 0 && n.z() < -0.95) << q.transpose();
      ASSERT_TRUE(sample_scenes::seenFromAnyViewpoint(shape, q, n)) << q.transpose();
      ASSERT_FLOAT_EQ(p.scale, summary.scale);
    }
    EXPECT_NEAR(summary.scale, 2 * std::sqrt(summary.scanned_area / 20000), 1e-12);

    sample_scenes::writeSurfaceTruth(options, truth_path, 20000);
    const std::vector<Point> truth = readAll(truth_path);
    ASSERT_EQ(truth.size(), 20000u);
    std::size_t facing_down = 0;
    for (const Point& p : truth) {
      ASSERT_LT(std::fabs(sample_scenes::shapeValue(shape, p.position.cast<double>() / options.radius)), 1e-7);
      facing_down += p.position.z() < 0 && p.normal.z() < -0.95;
    }
    EXPECT_GT(facing_down, 100u);
    std::string header = slurp(truth_path);
    header = header.substr(0, header.find("end_header"));
    EXPECT_NE(header.find("property uchar seen"), std::string::npos) << header;
    std::remove(path.c_str());
    std::remove(truth_path.c_str());
  }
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

// The analytic scenes' files are those of the sample tool before the
// scanned scenes came: the same bytes for the same options.
TEST(SampleToolTest, AnalyticScenesKeepTheirBytes) {
  ASSERT_EQ(access(kTool.c_str(), X_OK), 0) << kTool << " is not built";
  const struct {
    const char* scene;
    std::uint64_t noisy, holed;  // FNV-1a of the two files below
  } cases[] = {
      {"sphere", 0x965a9b83a6fbe374ULL, 0x94d1915323967b4aULL},
      {"torus", 0xc0f4b18b2b7c6067ULL, 0x98b939f0576723bbULL},
      {"multiscale", 0x38dc7fb42ef53449ULL, 0x22ed6042938497e2ULL},
      {"twospheres", 0xf58d0bfd1075b723ULL, 0xc177c5f4a29fe77dULL},
      {"handle", 0x815a6f0862ee9badULL, 0x4323a6c3e368c6dULL},
  };
  const std::string path = tempPath("bytes.ply");
  for (const auto& c : cases) {
    const std::string scene = std::string(" --scene ") + c.scene;
    ASSERT_EQ(run(kTool + scene + " --points 20000 --position-noise 0.001 --normal-noise 0.1 --outliers 0.03 --seed 5 -o " +
                  path),
              0);
    EXPECT_EQ(fnv1a(slurp(path)), c.noisy) << c.scene;
    ASSERT_EQ(run(kTool + scene + " --points 5000 --hole 30 --scale 0.05 --format ascii -o " + path), 0);
    EXPECT_EQ(fnv1a(slurp(path)), c.holed) << c.scene;
  }
  std::remove(path.c_str());
}

// Scans and their truth files are the same bytes whatever the number of
// threads; --no-scale leaves out the value property and nothing else.
TEST(SampleToolTest, ScansDoNotDependOnTheThreadCount) {
  ASSERT_EQ(access(kTool.c_str(), X_OK), 0) << kTool << " is not built";
  const std::string a = tempPath("scan1.ply"), b = tempPath("scan3.ply"), ta = tempPath("truth1.ply"),
                    tb = tempPath("truth3.ply"), c = tempPath("scan_no_scale.ply");
  const std::string args = " --scene quadruped --points 5000 --position-noise-spacing 0.05 --normal-noise 0.035"
                           " --outliers 0.01 --seed 2 --truth-points 3000";
  ASSERT_EQ(run("OMP_NUM_THREADS=1 " + kTool + args + " -o " + a + " --truth " + ta), 0);
  ASSERT_EQ(run("OMP_NUM_THREADS=3 " + kTool + args + " -o " + b + " --truth " + tb), 0);
  ASSERT_EQ(run(kTool + args + " --no-scale -o " + c), 0);
  EXPECT_EQ(slurp(a), slurp(b));
  EXPECT_EQ(slurp(ta), slurp(tb));
  const std::string with = slurp(a), without = slurp(c);
  EXPECT_NE(with.substr(0, with.find("end_header")).find("property float value"), std::string::npos);
  EXPECT_EQ(without.substr(0, without.find("end_header")).find("property float value"), std::string::npos);
  const std::vector<Point> pa = readAll(a), pc = readAll(c);
  ASSERT_EQ(pc.size(), pa.size());
  for (std::size_t i = 0; i < pa.size(); ++i) {
    ASSERT_EQ(pa[i].position, pc[i].position) << i;
    ASSERT_EQ(pa[i].normal, pc[i].normal) << i;
  }
  for (const auto& f : {a, b, ta, tb, c}) std::remove(f.c_str());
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
      {"--position-noise 0.01 --position-noise-spacing 0.1 -o " + out, "not both"},
      {"--position-noise-spacing -1 -o " + out, "noise"},
      {"--scene critter --hole 20 -o " + out, "--hole"},
      {"--scene sphere --truth " + out + ".truth -o " + out, "--truth"},
      {"--scene critter --truth-points 0 --truth " + out + ".truth -o " + out, "--truth-points"},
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
  for (const char* word : {"sphere", "torus", "multiscale", "0.35 R", "z > 0.6 R", "critter", "quadruped"})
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
