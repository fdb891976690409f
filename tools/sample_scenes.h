// Synthetic oriented point clouds on surfaces of known shape.
//
// Used by the vorlax_sample program (which writes them as PLY files) and by
// tests, which compare reconstructed meshes against the exact surfaces via
// the signed-distance functions below.
//
// Scenes (R = radius, default 1, everything centred on the origin):
//   sphere      the sphere |p| = R, sampled uniformly by area.
//   torus       the torus around the z axis with major radius R and minor
//               radius 0.35 R: (sqrt(x^2 + y^2) - R)^2 + z^2 = (0.35 R)^2,
//               sampled uniformly by area.
//   multiscale  the sphere |p| = R sampled twice: a coarse uniform sampling of
//               the whole sphere, plus a dense sampling of the cap z > 0.6 R
//               whose spacing and scale are 8 times smaller; 1/13.8 of the
//               surface samples are coarse, the rest lie on the cap.
//   twospheres  two spheres of radius R side by side along x whose surfaces
//               are gap * R apart at the origin: centres (+-(R + gap R / 2), 0,
//               0); half of the surface samples on each.
//   handle      the sphere |p| = R with a thin handle: the torus in the xz
//               plane around (1.2 R, 0, 0) with major radius 0.5 R and minor
//               radius 0.1 R, whose ends enter the sphere; the outer surface
//               of their union, sampled uniformly by area (curvatures from
//               -1/0.4 R to 1/0.1 R, and a crease where the two meet).
//   critter, quadruped
//               detailed shapes with thin parts, sampled as a scanner sees
//               them (scanned_scenes.h; written by writeScannedScene).
// Every sample carries the value (scale) 2 * sqrt(A / n), where A is the area
// its sampling covers and n the number of samples on it, so the octree depth
// follows the sampling density; sqrt(A / n) is the sample spacing. Outliers
// lie uniformly in the scene's bounding box, with uniformly random normals
// and the scene's coarse scale.
//
// A hole (SceneOptions::hole, an angle in degrees) leaves unscanned every part
// of the surface whose direction from the centre lies within that angle of
// the -x axis: a cap of the spheres, a cut through the torus's tube. Surface
// samples are drawn from the rest, which keeps their count; the scale then
// follows from the area that is still sampled. Outliers may fall anywhere.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include "ply/ply_writer.h"

using namespace vorlax;

namespace sample_scenes {

enum class Scene { sphere, torus, multiscale, twospheres, handle, critter, quadruped };

constexpr double kPi = 3.14159265358979323846;
constexpr double kTorusMinorRatio = 0.35;   // minor radius / major radius
constexpr double kCapStart = 0.6;           // the multiscale detail cap: z > 0.6 R
constexpr double kDetailScaleRatio = 8.0;   // coarse scale / detail scale
constexpr double kDefaultGap = 0.02;        // twospheres: distance between the surfaces / R
constexpr double kHandleCentre = 1.2;       // handle: x of the torus centre / R
constexpr double kHandleMajor = 0.5;        // handle: major radius / R
constexpr double kHandleMinor = 0.1;        // handle: minor radius / R

inline bool parseScene(const std::string& name, Scene& scene) {
  if (name == "sphere") scene = Scene::sphere;
  else if (name == "torus") scene = Scene::torus;
  else if (name == "multiscale") scene = Scene::multiscale;
  else if (name == "twospheres") scene = Scene::twospheres;
  else if (name == "handle") scene = Scene::handle;
  else if (name == "critter") scene = Scene::critter;
  else if (name == "quadruped") scene = Scene::quadruped;
  else return false;
  return true;
}

// The scenes that scanned_scenes.h samples.
inline bool isScanned(Scene scene) { return scene == Scene::critter || scene == Scene::quadruped; }

inline const char* sceneName(Scene scene) {
  switch (scene) {
    case Scene::torus: return "torus";
    case Scene::multiscale: return "multiscale";
    case Scene::twospheres: return "twospheres";
    case Scene::handle: return "handle";
    case Scene::critter: return "critter";
    case Scene::quadruped: return "quadruped";
    default: return "sphere";
  }
}

struct SceneOptions {
  Scene scene = Scene::sphere;
  std::uint64_t points = 100000;  // total, outliers included
  double radius = 1.0;
  double position_noise = 0.0;  // standard deviation per axis, relative to radius
  double position_noise_spacing = 0.0;  // the same relative to the sample spacing (instead of position_noise)
  double normal_noise = 0.0;    // standard deviation per normal component (about radians)
  double outliers = 0.0;        // fraction of points that are outliers
  double gap = kDefaultGap;     // twospheres: distance between the surfaces, relative to radius
  std::uint64_t seed = 1;
  double scale = 0.0;  // fixed scale of the (coarse) samples; 0: from the sampling density
  double hole = 0.0;   // half-angle in degrees of the unscanned cone around -x; 0: no hole
  bool write_scale = true;  // false: the file has no scale property (value), as real captures
};

// Throws std::invalid_argument for options that no scene accepts.
inline void checkOptions(const SceneOptions& options) {
  if (!(options.radius > 0) || !std::isfinite(options.radius)) throw std::invalid_argument("radius must be positive");
  if (!(options.outliers >= 0 && options.outliers <= 1)) throw std::invalid_argument("outliers must be in [0, 1]");
  if (!(options.position_noise >= 0) || !(options.normal_noise >= 0) || !(options.position_noise_spacing >= 0))
    throw std::invalid_argument("noise must not be negative");
  if (options.position_noise > 0 && options.position_noise_spacing > 0)
    throw std::invalid_argument("position noise is relative either to the radius or to the sample spacing, not both");
  if (!(options.gap >= 0) || !std::isfinite(options.gap)) throw std::invalid_argument("gap must not be negative");
  if (!(options.scale >= 0) || !std::isfinite(options.scale)) throw std::invalid_argument("scale must not be negative");
  if (!(options.hole >= 0 && options.hole < 180)) throw std::invalid_argument("hole must be in [0, 180) degrees");
}

// Angle in degrees between the direction of p from the centre and the -x
// axis: p lies in the hole when this is below SceneOptions::hole.
inline double angleFromHoleAxis(double x, double y, double z) {
  const double len = std::sqrt(x * x + y * y + z * z);
  if (!(len > 0)) return 0.0;
  return std::acos(std::max(-1.0, std::min(1.0, -x / len))) * 180.0 / kPi;
}

struct Sample {
  float position[3];
  float normal[3];
  float value;  // scale
  float confidence;
  std::uint8_t color[3];
};

// Centre offset along x of the two spheres of the twospheres scene.
inline double twoSpheresOffset(double radius, double gap) { return radius + 0.5 * gap * radius; }

// Signed distance from p to the scene's true surface (negative inside).
inline double signedDistance(Scene scene, double radius, double x, double y, double z, double gap = kDefaultGap) {
  if (scene == Scene::twospheres) {
    const double c = twoSpheresOffset(radius, gap);
    const double xa = x - c, xb = x + c;
    return std::min(std::sqrt(xa * xa + y * y + z * z), std::sqrt(xb * xb + y * y + z * z)) - radius;
  }
  if (scene == Scene::torus) {
    const double ring = std::sqrt(x * x + y * y) - radius;
    return std::sqrt(ring * ring + z * z) - kTorusMinorRatio * radius;
  }
  const double sphere = std::sqrt(x * x + y * y + z * z) - radius;
  if (scene == Scene::handle) {
    const double xc = x - kHandleCentre * radius;
    const double ring = std::sqrt(xc * xc + z * z) - kHandleMajor * radius;
    return std::min(sphere, std::sqrt(ring * ring + y * y) - kHandleMinor * radius);
  }
  return sphere;
}

// Axis-aligned box around the surface: lo and hi corners.
inline void boundingBox(Scene scene, double radius, double lo[3], double hi[3], double gap = kDefaultGap) {
  const double minor = kTorusMinorRatio * radius;
  const double ext[3] = {scene == Scene::torus ? radius + minor
                         : scene == Scene::twospheres ? twoSpheresOffset(radius, gap) + radius
                                                       : radius,
                         scene == Scene::torus ? radius + minor : radius,
                         scene == Scene::torus ? minor : radius};
  for (int k = 0; k < 3; ++k) {
    lo[k] = -ext[k];
    hi[k] = ext[k];
  }
  if (scene == Scene::handle) hi[0] = (kHandleCentre + kHandleMajor + kHandleMinor) * radius;
}

// Area of the torus of the handle scene.
inline double handleTorusArea(double radius) { return 4 * kPi * kPi * kHandleMajor * kHandleMinor * radius * radius; }

// Total surface area of the scene (for the handle scene, of the sphere and
// the whole torus, the parts inside each other included).
inline double surfaceArea(Scene scene, double radius) {
  if (scene == Scene::torus) return 4 * kPi * kPi * radius * kTorusMinorRatio * radius;
  if (scene == Scene::handle) return 4 * kPi * radius * radius + handleTorusArea(radius);
  if (scene == Scene::twospheres) return 8 * kPi * radius * radius;
  return 4 * kPi * radius * radius;
}

// Colour that varies smoothly with the position p of a sample.
inline void sampleColour(const double p[3], double radius, std::uint8_t color[3]) {
  const double phase[3] = {0.0, 2.1, 4.2};
  for (int k = 0; k < 3; ++k) {
    const double c = 127.5 + 127.5 * std::sin(2.0 * p[k] / radius + phase[k]);
    color[k] = static_cast<std::uint8_t>(std::lround(std::min(255.0, std::max(0.0, c))));
  }
}

// Produces the samples of one scene in a fixed order for a given seed.
class SceneSampler {
 public:
  explicit SceneSampler(const SceneOptions& options) : options_(options), rng_(options.seed) {
    checkOptions(options);
    if (isScanned(options.scene))
      throw std::invalid_argument(std::string(sceneName(options.scene)) + " is a scanned scene (scanned_scenes.h)");
    const double n = static_cast<double>(options.points);
    outlier_count_ = static_cast<std::uint64_t>(std::floor(options.outliers * n));
    const std::uint64_t surface = options.points - outlier_count_;
    const double R = options.radius;
    if (options.scene == Scene::multiscale) {
      // Equal scale ratio needs a density ratio of 8^2 = 64 on a cap holding
      // 1/5 of the sphere's area: 12.8 detail samples per coarse sample.
      const double cap_area = 2 * kPi * R * R * (1 - kCapStart);
      const double density_ratio = kDetailScaleRatio * kDetailScaleRatio * cap_area / surfaceArea(options.scene, R);
      coarse_count_ = static_cast<std::uint64_t>(std::llround(static_cast<double>(surface) / (1 + density_ratio)));
      if (coarse_count_ == 0 && surface > 0) coarse_count_ = 1;
      const std::uint64_t detail = surface - coarse_count_;
      coarse_scale_ = 2 * std::sqrt(surfaceArea(options.scene, R) / std::max<double>(1, coarse_count_));
      detail_scale_ = 2 * std::sqrt(cap_area / std::max<double>(1, detail));
    } else {
      coarse_count_ = surface;
      coarse_scale_ = 2 * std::sqrt(surfaceArea(options.scene, R) / std::max<double>(1, surface));
      detail_scale_ = coarse_scale_;
    }
    coarse_spacing_ = 0.5 * coarse_scale_;
    detail_spacing_ = 0.5 * detail_scale_;
    if (options.scale > 0) {
      // A fixed scale keeps the octree the same whatever the point count.
      coarse_scale_ = options.scale;
      detail_scale_ = options.scene == Scene::multiscale ? options.scale / kDetailScaleRatio : options.scale;
    }
    if (options.hole > 0 || options.scene == Scene::handle) {
      // n samples now cover only the area outside the hole (and, on the
      // handle scene, outside the parts of the sphere and the torus that
      // lie inside each other).
      const double coarse_fraction = sampledFraction(-1.0);
      const double detail_fraction = sampledFraction(options.scene == Scene::multiscale ? kCapStart : -1.0);
      if (options.scale == 0) {
        coarse_scale_ *= std::sqrt(coarse_fraction);
        detail_scale_ *= std::sqrt(detail_fraction);
      }
      coarse_spacing_ *= std::sqrt(coarse_fraction);
      detail_spacing_ *= std::sqrt(detail_fraction);
    }
  }

  std::uint64_t size() const { return options_.points; }
  std::uint64_t outlierCount() const { return outlier_count_; }
  std::uint64_t coarseCount() const { return coarse_count_; }
  double coarseScale() const { return coarse_scale_; }
  double detailScale() const { return detail_scale_; }

  // Sample i; call for i = 0, 1, ..., size() - 1 in order. Outliers are
  // spread evenly through the sequence; on the multiscale scene the coarse
  // samples come before the detail samples.
  void sample(std::uint64_t i, Sample& out) {
    const double f = options_.outliers;
    const bool outlier = f > 0 && std::floor((i + 1) * f) > std::floor(i * f) && outliers_done_ < outlier_count_;
    double p[3], n[3];
    double scale;
    const double R = options_.radius;
    if (outlier) {
      ++outliers_done_;
      double lo[3], hi[3];
      boundingBox(options_.scene, R, lo, hi, options_.gap);
      for (int k = 0; k < 3; ++k) p[k] = lo[k] + (hi[k] - lo[k]) * uniform_(rng_);
      randomDirection(n);
      scale = coarse_scale_;
    } else {
      const bool coarse = options_.scene != Scene::multiscale || surface_done_ < coarse_count_;
      ++surface_done_;
      do {
        if (options_.scene == Scene::twospheres) {
          // Alternate between the spheres.
          spherePoint(-1.0, p, n);
          p[0] += (surface_done_ % 2 ? -1 : 1) * twoSpheresOffset(R, options_.gap);
        } else {
          surfacePoint(coarse ? -1.0 : kCapStart, p, n);
        }
      } while (excluded(p));
      scale = coarse ? coarse_scale_ : detail_scale_;
      const double sigma = options_.position_noise > 0
                               ? options_.position_noise * R
                               : options_.position_noise_spacing * (coarse ? coarse_spacing_ : detail_spacing_);
      if (sigma > 0)
        for (double& c : p) c += sigma * gauss_(rng_);
      if (options_.normal_noise > 0) {
        for (double& c : n) c += options_.normal_noise * gauss_(rng_);
        normalize(n);
      }
    }
    for (int k = 0; k < 3; ++k) {
      out.position[k] = static_cast<float>(p[k]);
      out.normal[k] = static_cast<float>(n[k]);
    }
    out.value = static_cast<float>(scale);
    out.confidence = 1.f;
    sampleColour(p, R, out.color);
  }

 private:
  static void normalize(double n[3]) {
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len > 0)
      for (int k = 0; k < 3; ++k) n[k] /= len;
    else
      n[2] = 1;
  }

  void randomDirection(double n[3]) {
    // Uniform on the unit sphere: z uniform in [-1, 1], angle uniform.
    const double z = 2 * uniform_(rng_) - 1;
    const double phi = 2 * kPi * uniform_(rng_);
    const double s = std::sqrt(std::max(0.0, 1 - z * z));
    n[0] = s * std::cos(phi);
    n[1] = s * std::sin(phi);
    n[2] = z;
  }

  bool inHole(const double p[3]) const {
    return options_.hole > 0 && angleFromHoleAxis(p[0], p[1], p[2]) < options_.hole;
  }

  // True for a point drawn from surfacePoint that is not sampled: in the
  // hole, or on the handle scene inside the other part of the union.
  bool excluded(const double p[3]) const {
    if (inHole(p)) return true;
    return options_.scene == Scene::handle &&
           signedDistance(Scene::handle, options_.radius, p[0], p[1], p[2]) < -1e-9 * options_.radius;
  }

  // A point of the scene's surface; on the spheres with z / R >= z_min.
  void surfacePoint(double z_min, double p[3], double n[3]) {
    if (options_.scene == Scene::torus)
      torusPoint(p, n);
    else if (options_.scene == Scene::handle &&
             uniform_(rng_) * surfaceArea(Scene::handle, options_.radius) < handleTorusArea(options_.radius))
      handlePoint(p, n);
    else
      spherePoint(z_min, p, n);
  }

  // Fraction of the area sampled by surfacePoint(z_min) that lies outside
  // the hole, estimated from a fixed sequence of draws so that the same
  // options always give the same scale. Throws when nothing is left.
  double sampledFraction(double z_min) const {
    SceneSampler probe = *this;
    probe.rng_.seed(0x5eedULL);
    constexpr int kDraws = 100000;
    int outside = 0;
    double p[3], n[3];
    for (int i = 0; i < kDraws; ++i) {
      probe.surfacePoint(z_min, p, n);
      if (!excluded(p)) ++outside;
    }
    if (outside < kDraws / 1000) throw std::invalid_argument("the hole leaves almost no surface to sample");
    return static_cast<double>(outside) / kDraws;
  }

  // A point of the sphere with z / R uniform in [z_min, 1] (uniform by area).
  void spherePoint(double z_min, double p[3], double n[3]) {
    const double z = z_min + (1 - z_min) * uniform_(rng_);
    const double phi = 2 * kPi * uniform_(rng_);
    const double s = std::sqrt(std::max(0.0, 1 - z * z));
    n[0] = s * std::cos(phi);
    n[1] = s * std::sin(phi);
    n[2] = z;
    for (int k = 0; k < 3; ++k) p[k] = options_.radius * n[k];
  }

  void torusPoint(double p[3], double n[3]) {
    const double R = options_.radius;
    const double r = kTorusMinorRatio * R;
    // Area element is proportional to R + r cos v: rejection sampling on v.
    double v;
    do {
      v = 2 * kPi * uniform_(rng_);
    } while (uniform_(rng_) * (R + r) > R + r * std::cos(v));
    const double u = 2 * kPi * uniform_(rng_);
    n[0] = std::cos(v) * std::cos(u);
    n[1] = std::cos(v) * std::sin(u);
    n[2] = std::sin(v);
    p[0] = (R + r * std::cos(v)) * std::cos(u);
    p[1] = (R + r * std::cos(v)) * std::sin(u);
    p[2] = r * std::sin(v);
  }

  // A point of the handle scene's torus, uniform by area.
  void handlePoint(double p[3], double n[3]) {
    const double R = options_.radius;
    const double a = kHandleMajor * R, b = kHandleMinor * R;
    double v;
    do {
      v = 2 * kPi * uniform_(rng_);
    } while (uniform_(rng_) * (a + b) > a + b * std::cos(v));
    const double u = 2 * kPi * uniform_(rng_);
    n[0] = std::cos(v) * std::cos(u);
    n[1] = std::sin(v);
    n[2] = std::cos(v) * std::sin(u);
    p[0] = kHandleCentre * R + a * std::cos(u) + b * n[0];
    p[1] = b * n[1];
    p[2] = a * std::sin(u) + b * n[2];
  }

  SceneOptions options_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::normal_distribution<double> gauss_{0.0, 1.0};
  std::uint64_t outlier_count_ = 0;
  std::uint64_t coarse_count_ = 0;
  std::uint64_t outliers_done_ = 0;
  std::uint64_t surface_done_ = 0;
  double coarse_scale_ = 1;
  double detail_scale_ = 1;
  double coarse_spacing_ = 1;  // sqrt(A / n) of the coarse and the detail samples
  double detail_spacing_ = 1;
};

// Writes `count` samples, sample(i, s) filling sample i, as a PLY point
// file with float x, y, z, nx, ny, nz, value (left out without
// options.write_scale), confidence and uchar red, green, blue.
template <class SampleFunction>
void writeSamples(const SceneOptions& options, const std::string& path, PlyFormat format, std::uint64_t count,
                  SampleFunction sample) {
  PlyWriter ply(path, format);
  ply.addComment(std::string("scene ") + sceneName(options.scene) + " radius " + std::to_string(options.radius) +
                 " seed " + std::to_string(options.seed));
  ply.addElement("vertex", count);
  for (const char* name : {"x", "y", "z", "nx", "ny", "nz", "value", "confidence"})
    if (options.write_scale || std::string(name) != "value") ply.addProperty(name, PlyType::Float);
  for (const char* name : {"red", "green", "blue"}) ply.addProperty(name, PlyType::UChar);
  ply.writeHeader();
  Sample s;
  for (std::uint64_t i = 0; i < count; ++i) {
    sample(i, s);
    for (float v : s.position) ply.write(v);
    for (float v : s.normal) ply.write(v);
    if (options.write_scale) ply.write(s.value);
    ply.write(s.confidence);
    for (std::uint8_t c : s.color) ply.write(c);
  }
  ply.close();
}

// Writes an analytic scene (not a scanned one) with writeSamples. Throws
// std::runtime_error on write failures and std::invalid_argument on bad
// options.
inline void writeScene(const SceneOptions& options, const std::string& path,
                       PlyFormat format = PlyFormat::binary_little_endian) {
  SceneSampler sampler(options);
  writeSamples(options, path, format, sampler.size(), [&](std::uint64_t i, Sample& s) { sampler.sample(i, s); });
}

}  // namespace sample_scenes
