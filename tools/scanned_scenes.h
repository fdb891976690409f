// Scanned scenes: detailed shapes sampled as a turntable scanner sees them.
//
// Shapes (R = radius, inside [-R, R]^3, z up, facing +x):
//   critter    a sitting rodent: a pear-shaped body with haunches, a head
//              with a snout, two long thin ears (capsules of radius 0.03 R,
//              0.5 R long), front legs, flat hind feet and a thin tail
//              (radius 0.035 R, then 0.03 R) lying on the ground.
//   quadruped  a horse-like animal: a long body, a neck, a head with a
//              muzzle and small ears (radius 0.018 R), four long thin legs
//              (shins of radius 0.033 R, 0.4 R long) with hooves, a tail.
// Each is the smooth union (polynomial smooth minimum of width kShapeBlend R)
// of ellipsoids and capsules. Its function f (shapeValue) is negative
// inside, continuously differentiable and 1-Lipschitz, so |f| is at most
// the distance to the surface f = 0: sphere tracing may step by f.
//
// Surface points are uniform by area: a point drawn uniformly in the cells
// of a grid that the surface may cross is kept when |f| < kShell R, with
// probability |grad f| (so the kept points are uniform by area on every
// level set near 0, by the coarea formula), and moved onto f = 0 by Newton
// steps along the gradient until |f| < 1e-12 R. Their normal is the
// normalised gradient. The area follows from the same draws:
// A = (cells' volume) * (kept / drawn) / (2 kShell R).
//
// Scanning: kViewCount viewpoints at kViewDistance R from the origin, eight
// around the shape 20 degrees above its centre and two 60 degrees above it,
// none below, so the underside keeps unscanned holes as on a turntable. A
// viewpoint sees a surface point that faces it (the cosine between normal
// and direction to the viewpoint above kMinFacing) when a ray from the
// viewpoint reaches it (to within kReachedNear R) without meeting the
// surface. The scene's samples are the points that some viewpoint sees.
//
// Every function here is pure and deterministic: the same options and seed
// give the same points whatever the number of threads (the draws come in
// blocks, each with its own random sequence, merged in block order).
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sample_scenes.h"

namespace sample_scenes {

constexpr double kShapeBlend = 0.05;     // width of the smooth union / R
constexpr double kShell = 0.002;         // half-thickness in f of the band points are drawn in / R
constexpr int kViewCount = 10;
constexpr double kViewDistance = 3.0;    // viewpoints' distance from the origin / R
constexpr double kMinFacing = 0.15;      // least cosine between normal and direction to the viewpoint
constexpr double kReachedNear = 1e-3;    // a ray this close to its target has reached it / R
constexpr double kRayHit = 1e-6;         // f below this on a ray is a hit / R
constexpr std::uint64_t kSurfaceTruthPoints = 1000000;  // default size of the truth file

struct Ellipsoid {
  Eigen::Vector3d centre, radii;
};

struct Capsule {
  Eigen::Vector3d a, b;
  double radius;
};

// A shape in units of R.
struct Shape {
  std::vector<Ellipsoid> ellipsoids;
  std::vector<Capsule> capsules;

  // Adds the part and its mirror image across the plane y = 0.
  void addPair(const Ellipsoid& e) {
    ellipsoids.push_back(e);
    ellipsoids.push_back({mirrored(e.centre), e.radii});
  }
  void addPair(const Capsule& c) {
    capsules.push_back(c);
    capsules.push_back({mirrored(c.a), mirrored(c.b), c.radius});
  }

 private:
  static Eigen::Vector3d mirrored(const Eigen::Vector3d& p) { return {p.x(), -p.y(), p.z()}; }
};

inline const Shape& critterShape() {
  static const Shape shape = [] {
    using V = Eigen::Vector3d;
    Shape s;
    s.ellipsoids.push_back({V(0, 0, -0.25), V(0.40, 0.36, 0.46)});    // body
    s.ellipsoids.push_back({V(0.18, 0, 0.30), V(0.27, 0.23, 0.22)});  // head
    s.ellipsoids.push_back({V(0.45, 0, 0.24), V(0.11, 0.09, 0.08)});  // snout
    s.addPair(Ellipsoid{V(-0.05, 0.20, -0.45), V(0.25, 0.16, 0.22)});  // haunches
    s.addPair(Ellipsoid{V(0.18, 0.24, -0.70), V(0.18, 0.07, 0.05)});   // hind feet
    s.addPair(Capsule{V(0.12, 0.10, 0.46), V(0.0, 0.24, 0.92), 0.03});     // ears
    s.addPair(Capsule{V(0.28, 0.14, -0.05), V(0.42, 0.10, -0.25), 0.04});  // front legs
    s.capsules.push_back({V(-0.28, 0, -0.55), V(-0.62, 0.12, -0.70), 0.035});  // tail
    s.capsules.push_back({V(-0.62, 0.12, -0.70), V(-0.88, 0.38, -0.71), 0.03});
    return s;
  }();
  return shape;
}

inline const Shape& quadrupedShape() {
  static const Shape shape = [] {
    using V = Eigen::Vector3d;
    Shape s;
    s.ellipsoids.push_back({V(0, 0, 0.12), V(0.48, 0.19, 0.21)});     // body
    s.ellipsoids.push_back({V(0.74, 0, 0.62), V(0.10, 0.08, 0.09)});  // head
    s.capsules.push_back({V(0.38, 0, 0.20), V(0.70, 0, 0.60), 0.09});  // neck
    s.capsules.push_back({V(0.74, 0, 0.62), V(0.92, 0, 0.50), 0.06});  // muzzle
    s.addPair(Capsule{V(0.72, 0.04, 0.70), V(0.70, 0.06, 0.80), 0.018});  // ears
    for (const double x : {0.35, -0.37}) s.addPair(Ellipsoid{V(x, 0.10, -0.80), V(0.05, 0.045, 0.03)});  // hooves
    s.addPair(Capsule{V(0.34, 0.10, 0.0), V(0.36, 0.10, -0.38), 0.055});    // front thighs
    s.addPair(Capsule{V(0.36, 0.10, -0.38), V(0.35, 0.10, -0.77), 0.033});  // front shins
    s.addPair(Capsule{V(-0.36, 0.10, 0.05), V(-0.42, 0.10, -0.36), 0.065});  // hind thighs
    s.addPair(Capsule{V(-0.42, 0.10, -0.36), V(-0.37, 0.10, -0.77), 0.033});  // hind shins
    s.capsules.push_back({V(-0.46, 0, 0.25), V(-0.66, 0, 0.05), 0.03});  // tail
    s.capsules.push_back({V(-0.66, 0, 0.05), V(-0.72, 0, -0.30), 0.025});
    return s;
  }();
  return shape;
}

inline const Shape& scannedShape(Scene scene) {
  if (scene == Scene::critter) return critterShape();
  if (scene == Scene::quadruped) return quadrupedShape();
  throw std::invalid_argument(std::string("scene ") + sceneName(scene) + " is not a scanned scene");
}

// Smooth minimum of width k: min(a, b) where they differ by k or more,
// below both in between; continuously differentiable, with a gradient that
// is a convex combination of theirs (so it keeps them 1-Lipschitz).
inline double smoothMin(double a, double b, double k) {
  const double h = std::max(k - std::fabs(a - b), 0.0) / k;
  return std::min(a, b) - 0.25 * k * h * h;
}

// (|(p - c) / r| - 1) * min(r): zero on the ellipsoid, 1-Lipschitz.
inline double ellipsoidValue(const Ellipsoid& e, const Eigen::Vector3d& p) {
  return (((p - e.centre).array() / e.radii.array()).matrix().norm() - 1) * e.radii.minCoeff();
}

inline double capsuleValue(const Capsule& c, const Eigen::Vector3d& p) {
  const Eigen::Vector3d ab = c.b - c.a, ap = p - c.a;
  const double t = std::min(1.0, std::max(0.0, ap.dot(ab) / ab.squaredNorm()));
  return (ap - t * ab).norm() - c.radius;
}

// f of the shape at p, both in units of R.
inline double shapeValue(const Shape& shape, const Eigen::Vector3d& p) {
  double f = 1e30;
  for (const Ellipsoid& e : shape.ellipsoids) f = smoothMin(f, ellipsoidValue(e, p), kShapeBlend);
  for (const Capsule& c : shape.capsules) f = smoothMin(f, capsuleValue(c, p), kShapeBlend);
  return f;
}

// f of a scanned scene of radius R at (x, y, z): negative inside, at most
// the distance to the surface in magnitude.
inline double shapeValue(Scene scene, double radius, double x, double y, double z) {
  return radius * shapeValue(scannedShape(scene), Eigen::Vector3d(x, y, z) / radius);
}

// Gradient of f by central differences (accurate to about 1e-10).
inline Eigen::Vector3d shapeGradient(const Shape& shape, const Eigen::Vector3d& p) {
  constexpr double h = 1e-6;
  Eigen::Vector3d g;
  for (int k = 0; k < 3; ++k) {
    Eigen::Vector3d a = p, b = p;
    a[k] += h;
    b[k] -= h;
    g[k] = (shapeValue(shape, a) - shapeValue(shape, b)) / (2 * h);
  }
  return g;
}

// Moves p onto the surface by Newton steps along the gradient, x -= f g /
// |g|^2, until |f| < 1e-12; false when that takes more than `steps` steps.
// From a point near the surface the path is close to the normal through
// it: |p - (p projected)| is its distance to the surface, up to a relative
// error of the order of the distance times the curvature of the gradient's
// field.
inline bool projectOntoSurface(const Shape& shape, Eigen::Vector3d& p, int steps = 20) {
  double f = shapeValue(shape, p);
  for (int step = 0; step < steps && std::fabs(f) >= 1e-12; ++step) {
    const Eigen::Vector3d g = shapeGradient(shape, p);
    p -= f * g / g.squaredNorm();
    f = shapeValue(shape, p);
  }
  return std::fabs(f) < 1e-12;
}

inline std::array<Eigen::Vector3d, kViewCount> scanViewpoints() {
  std::array<Eigen::Vector3d, kViewCount> views;
  const auto at = [](double azimuth_deg, double elevation_deg) -> Eigen::Vector3d {
    const double a = azimuth_deg * kPi / 180, e = elevation_deg * kPi / 180;
    return Eigen::Vector3d(std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)) * kViewDistance;
  };
  for (int i = 0; i < 8; ++i) views[i] = at(22.5 + 45 * i, 20);
  views[8] = at(0, 60);
  views[9] = at(180, 60);
  return views;
}

// True when the viewpoint sees the surface point p with normal n.
inline bool sees(const Shape& shape, const Eigen::Vector3d& view, const Eigen::Vector3d& p, const Eigen::Vector3d& n) {
  const Eigen::Vector3d to_view = view - p;
  const double length = to_view.norm();
  if (n.dot(to_view) < kMinFacing * length) return false;
  const Eigen::Vector3d direction = -to_view / length;
  double t = 0;
  for (int step = 0; step < 1000; ++step) {
    if (length - t <= kReachedNear) return true;
    // f never exceeds the distance to p, so the ray does not step past it.
    const double f = shapeValue(shape, view + t * direction);
    if (f < kRayHit) return false;
    t += f;
  }
  return false;  // grazing the surface for too long: taken as hidden
}

inline bool seenFromAnyViewpoint(const Shape& shape, const Eigen::Vector3d& p, const Eigen::Vector3d& n) {
  static const std::array<Eigen::Vector3d, kViewCount> views = scanViewpoints();
  for (const Eigen::Vector3d& view : views)
    if (sees(shape, view, p, n)) return true;
  return false;
}

struct SurfacePoint {
  Eigen::Vector3d position, normal;  // units of R
  bool seen;                         // by some viewpoint (only computed when asked for)
};

struct SurfaceDraw {
  std::vector<SurfacePoint> points;
  std::uint64_t surface_points = 0;  // points drawn on the surface to find them (seen or not)
  double area = 0;                   // the shape's, R = 1
};

// Draws points uniformly by area on the shape's surface until `count` are
// kept: all of them, or (seen_only) only those that a viewpoint sees.
// `mark_seen` computes SurfacePoint::seen for every point.
inline SurfaceDraw drawSurface(const Shape& shape, std::uint64_t count, std::uint64_t seed, bool seen_only,
                               bool mark_seen) {
  // Cells of a grid over [-1, 1]^3 that the band |f| < kShell may reach:
  // f changes by at most the half-diagonal from a cell's centre.
  constexpr int kCells = 64;
  constexpr double h = 2.0 / kCells;
  const double reach = 0.5 * std::sqrt(3.0) * h + kShell;
  std::vector<Eigen::Vector3d> corners;
  for (int i = 0; i < kCells; ++i)
    for (int j = 0; j < kCells; ++j)
      for (int k = 0; k < kCells; ++k) {
        const Eigen::Vector3d corner(-1 + i * h, -1 + j * h, -1 + k * h);
        if (std::fabs(shapeValue(shape, corner + Eigen::Vector3d::Constant(0.5 * h))) <= reach)
          corners.push_back(corner);
      }

  struct Block {
    std::vector<SurfacePoint> points;
    std::uint64_t tries = 0, kept = 0;
  };
  constexpr std::uint64_t kBlockPoints = 2048;
  constexpr int kBlocksPerRound = 16;
  const auto drawBlock = [&](std::uint64_t index, Block& block) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + index);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::uniform_int_distribution<std::size_t> cell(0, corners.size() - 1);
    while (block.points.size() < kBlockPoints) {
      ++block.tries;
      Eigen::Vector3d p = corners[cell(rng)];
      for (int k = 0; k < 3; ++k) p[k] += h * uniform(rng);
      if (std::fabs(shapeValue(shape, p)) >= kShell) continue;
      if (uniform(rng) >= shapeGradient(shape, p).norm()) continue;
      ++block.kept;
      const Eigen::Vector3d start = p;
      // Rare: no convergence, or a jump to another part of the surface.
      if (!projectOntoSurface(shape, p) || (p - start).norm() > 10 * kShell) continue;
      SurfacePoint s{p, shapeGradient(shape, p).normalized(), false};
      if (seen_only || mark_seen) s.seen = seenFromAnyViewpoint(shape, s.position, s.normal);
      block.points.push_back(s);
    }
  };

  SurfaceDraw draw;
  std::uint64_t tries = 0, kept = 0;
  // One round at least, for the area.
  for (std::uint64_t first = 0; first == 0 || draw.points.size() < count; first += kBlocksPerRound) {
    std::vector<Block> blocks(kBlocksPerRound);
#pragma omp parallel for schedule(dynamic, 1)
    for (int b = 0; b < kBlocksPerRound; ++b) drawBlock(first + b, blocks[b]);
    for (const Block& block : blocks) {
      tries += block.tries;
      kept += block.kept;
      for (const SurfacePoint& s : block.points) {
        if (draw.points.size() == count) break;
        ++draw.surface_points;
        if (s.seen || !seen_only) draw.points.push_back(s);
      }
    }
    if (draw.points.empty() && count > 0 && first >= 4 * kBlocksPerRound)
      throw std::invalid_argument("no viewpoint sees the surface");
  }
  draw.area = static_cast<double>(corners.size()) * h * h * h * static_cast<double>(kept) /
              static_cast<double>(tries) / (2 * kShell);
  return draw;
}

struct ScanSummary {
  std::uint64_t outliers = 0;
  double area = 0;          // of the whole surface
  double scanned_area = 0;  // of the part that a viewpoint sees
  double scale = 0;         // written with every sample
  double spacing = 0;       // sqrt(scanned area / surface samples)
};

// Writes the scene's scan as writeScene does (the same properties, noise,
// outliers and colours); the scale is 2 * spacing, with spacing =
// sqrt(scanned area / surface samples). Outliers lie uniformly in
// [-R, R]^3. Throws std::invalid_argument on bad options (a hole does not
// apply) and std::runtime_error on write failures.
inline ScanSummary writeScannedScene(const SceneOptions& options, const std::string& path,
                                     PlyFormat format = PlyFormat::binary_little_endian) {
  checkOptions(options);
  if (options.hole > 0) throw std::invalid_argument("a hole does not apply to a scanned scene");
  const Shape& shape = scannedShape(options.scene);
  const double R = options.radius;
  ScanSummary summary;
  summary.outliers = static_cast<std::uint64_t>(std::floor(options.outliers * static_cast<double>(options.points)));
  const std::uint64_t surface = options.points - summary.outliers;
  const SurfaceDraw draw = drawSurface(shape, surface, options.seed, true, false);
  summary.area = draw.area * R * R;
  summary.scanned_area =
      surface > 0 ? summary.area * static_cast<double>(surface) / static_cast<double>(draw.surface_points)
                  : summary.area;
  summary.spacing = std::sqrt(summary.scanned_area / static_cast<double>(std::max<std::uint64_t>(1, surface)));
  summary.scale = options.scale > 0 ? options.scale : 2 * summary.spacing;
  const double sigma =
      options.position_noise > 0 ? options.position_noise * R : options.position_noise_spacing * summary.spacing;

  std::mt19937_64 rng(options.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uint64_t outliers_done = 0, surface_done = 0;
  const double f = options.outliers;
  writeSamples(options, path, format, options.points, [&](std::uint64_t i, Sample& out) {
    Eigen::Vector3d p, n;
    if (f > 0 && std::floor((i + 1) * f) > std::floor(i * f) && outliers_done < summary.outliers) {
      ++outliers_done;
      for (int k = 0; k < 3; ++k) p[k] = R * (2 * uniform(rng) - 1);
      do {
        for (int k = 0; k < 3; ++k) n[k] = gauss(rng);
      } while (!(n.norm() > 1e-6));
    } else {
      const SurfacePoint& s = draw.points[surface_done++];
      p = R * s.position;
      n = s.normal;
      for (int k = 0; k < 3; ++k) p[k] += sigma * gauss(rng);
      if (options.normal_noise > 0)
        for (int k = 0; k < 3; ++k) n[k] += options.normal_noise * gauss(rng);
    }
    n.normalize();
    for (int k = 0; k < 3; ++k) {
      out.position[k] = static_cast<float>(p[k]);
      out.normal[k] = static_cast<float>(n[k]);
    }
    out.value = static_cast<float>(summary.scale);
    out.confidence = 1.f;
    sampleColour(p.data(), R, out.color);
  });
  return summary;
}

// Writes `count` noiseless points spread uniformly by area over the whole
// surface of a scanned scene (seen or not), for measuring meshes against
// it: float x, y, z, nx, ny, nz and uchar seen (1 where a viewpoint sees
// the point, as for the scan's samples).
inline void writeSurfaceTruth(const SceneOptions& options, const std::string& path, std::uint64_t count,
                              PlyFormat format = PlyFormat::binary_little_endian) {
  checkOptions(options);
  const SurfaceDraw draw = drawSurface(scannedShape(options.scene), count, options.seed ^ 0x7472757468ULL, false, true);
  PlyWriter ply(path, format);
  ply.addComment(std::string("true surface of scene ") + sceneName(options.scene) + " radius " +
                 std::to_string(options.radius));
  ply.addElement("vertex", count);
  for (const char* name : {"x", "y", "z", "nx", "ny", "nz"}) ply.addProperty(name, PlyType::Float);
  ply.addProperty("seen", PlyType::UChar);
  ply.writeHeader();
  for (const SurfacePoint& s : draw.points) {
    for (int k = 0; k < 3; ++k) ply.write(static_cast<float>(options.radius * s.position[k]));
    for (int k = 0; k < 3; ++k) ply.write(static_cast<float>(s.normal[k]));
    ply.write(static_cast<std::uint8_t>(s.seen ? 1 : 0));
  }
  ply.close();
}

}  // namespace sample_scenes
