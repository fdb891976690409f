// vorlax_sample: writes synthetic oriented point clouds as PLY files.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/program_options.hpp>

#include "scanned_scenes.h"

namespace po = boost::program_options;

namespace {

// Printed by main below the option table. The figures are typed in by hand and repeat constants
// and tables elsewhere, such as the 10 viewpoints (kViewCount), their 20 and 60 degrees
// (scanViewpoints) and the ear and leg radii of the shapes, so a change there has to be repeated
// here. The multiscale share follows from areas: the cap z > 0.6 R is 0.2 of the sphere, and 8
// times smaller spacing means 64 times the density, so the cap gets 0.2 * 64 = 12.8 shares against
// 1 coarse share, 13.8 in all.
const char* kSceneHelp =
    "Scenes (R = --radius, all centred on the origin):\n"
    "  sphere      the sphere |p| = R, sampled uniformly by area.\n"
    "  torus       the torus around the z axis with major radius R and minor\n"
    "              radius 0.35 R: (sqrt(x^2+y^2) - R)^2 + z^2 = (0.35 R)^2,\n"
    "              sampled uniformly by area.\n"
    "  multiscale  the sphere |p| = R sampled twice: coarsely over the whole\n"
    "              sphere, and densely on the cap z > 0.6 R with 8 times smaller\n"
    "              spacing and scale (1/13.8 of the surface points are coarse,\n"
    "              the rest lie on the cap). Both sets lie on the same sphere.\n"
    "  twospheres  two spheres of radius R side by side along x, their surfaces\n"
    "              --gap * R apart at the origin (centres at +-(R + gap R / 2)\n"
    "              on the x axis), half of the surface points on each.\n"
    "  handle      the sphere |p| = R with a thin handle: the torus in the xz plane\n"
    "              around (1.2 R, 0, 0) with major radius 0.5 R and minor radius\n"
    "              0.1 R, both ends inside the sphere; their union's outer surface\n"
    "              is sampled uniformly by area.\n"
    "  critter     a sitting rodent (z up, facing +x) with long thin ears (radius\n"
    "              0.03 R), front legs, hind feet and a thin tail, inside [-R,R]^3.\n"
    "  quadruped   a horse-like animal (z up, facing +x) with four long thin legs\n"
    "              (radius 0.033 R), a neck, a head with small ears and a tail.\n"
    "  Both are smooth unions of ellipsoids and capsules, scanned: points uniform\n"
    "  by area on the surface that one of 10 viewpoints sees (8 around at 20\n"
    "  degrees up, 2 at 60 degrees up, none below: the underside keeps holes).\n"
    "\n"
    "Every point has float x y z nx ny nz value confidence and uchar red green\n"
    "blue. value is the point's scale, 2 * sqrt(A / n) for n points sampling an\n"
    "area A; confidence is 1; the colour varies smoothly with the position.\n"
    "Position noise is Gaussian per axis with standard deviation\n"
    "position-noise * R, or position-noise-spacing * s with s = sqrt(A / n) the\n"
    "sample spacing; normal noise adds Gaussian noise of standard deviation\n"
    "normal-noise to each normal component before renormalising (so about that\n"
    "many radians of tilt in each tangent direction: 2 degrees is 0.035).\n"
    "--no-scale leaves out the value property, as real captures do (the octree\n"
    "builder then estimates each sample's scale). --truth FILE (scanned scenes\n"
    "only) also writes --truth-points noiseless points uniform by area on the\n"
    "whole surface: float x y z nx ny nz and uchar seen (1 where a viewpoint\n"
    "sees it). Outliers lie\n"
    "uniformly in the scene's bounding box ([-R,R]^3 for the spheres,\n"
    "[-1.35R,1.35R]^2 x [-0.35R,0.35R] for the torus, [-(2+gap/2)R,(2+gap/2)R] x\n"
    "[-R,R]^2 for twospheres, [-R,1.8R] x [-R,R]^2 for handle, [-R,R]^3 for the\n"
    "scanned scenes) with random normals and the coarse scale. --hole A\n"
    "leaves unscanned the part of the surface whose direction from the centre\n"
    "lies within A degrees of the -x axis (a cap of the spheres, a cut through\n"
    "the torus); the surface points are drawn from the rest and their scale\n"
    "follows from the area still sampled. The same\n"
    "options and seed always give the same file.\n";

// Returns the exit code 1 as well as printing, so that main can leave with `return fail(...)` from
// any check or catch block.
int fail(const std::string& message) {
  std::cerr << "vorlax_sample: " << message << "\n(see vorlax_sample --help)" << std::endl;
  return 1;
}

}  // namespace

// Parses the options into locals and into SceneOptions, then checks them before any output file is
// opened, so a rejected command line leaves existing files as they were. Scanned scenes then go
// through writeScannedScene, the others through writeScene, and both paths end with a one-line
// report on stderr. The exit code is 0 for help and success, 1 for anything that went through
// fail.
int main(int argc, char** argv) {
  std::string scene_name, output, format_name, truth;
  // Signed on purpose: --points=-5 arrives as -5 and fails the test for at least 1, whereas a cast
  // to std::uint64_t before that test would turn it into a huge count.
  long long points = 0, truth_points = 0;
  sample_scenes::SceneOptions options;
  po::options_description desc("Usage: vorlax_sample [OPTIONS] -o output.ply\nOptions");
  // Each po::value holds a pointer to its target, which po::notify fills with the given value or
  // the default. Output and truth have no default and stay empty when absent, which the checks
  // below rely on; help and no-scale carry no value and are looked up with vm.count.
  desc.add_options()
      ("help,h", "show this help")
      ("scene", po::value<std::string>(&scene_name)->default_value("sphere"), "sphere, torus, multiscale, twospheres, handle, critter or quadruped")
      ("points", po::value<long long>(&points)->default_value(100000), "total number of points, outliers included")
      ("output,o", po::value<std::string>(&output), "output PLY file (required)")
      ("format", po::value<std::string>(&format_name)->default_value("binary_little_endian"),
       "ascii, binary_little_endian or binary_big_endian")
      ("radius", po::value<double>(&options.radius)->default_value(1.0), "sphere radius / torus major radius R")
      ("position-noise", po::value<double>(&options.position_noise)->default_value(0.0),
       "standard deviation of position noise, relative to R")
      ("position-noise-spacing", po::value<double>(&options.position_noise_spacing)->default_value(0.0),
       "standard deviation of position noise, relative to the sample spacing (instead of --position-noise)")
      ("normal-noise", po::value<double>(&options.normal_noise)->default_value(0.0),
       "standard deviation of normal noise (about radians)")
      ("outliers", po::value<double>(&options.outliers)->default_value(0.0),
       "fraction of points that are uniform random outliers, 0 to 1")
      ("hole", po::value<double>(&options.hole)->default_value(0.0),
       "half-angle in degrees of an unscanned cone around the -x axis, 0 to 180 (0: no hole)")
      ("gap", po::value<double>(&options.gap)->default_value(sample_scenes::kDefaultGap),
       "twospheres: distance between the two surfaces, relative to R")
      ("seed", po::value<std::uint64_t>(&options.seed)->default_value(1), "random seed")
      ("scale", po::value<double>(&options.scale)->default_value(0.0),
       "fixed scale of the samples (multiscale: of the coarse ones, the cap's is 8 times smaller); "
       "0 derives it from the sampling density")
      ("no-scale", "write no scale property (value)")
      ("truth", po::value<std::string>(&truth), "scanned scenes: also write noiseless points on the whole surface here")
      ("truth-points", po::value<long long>(&truth_points)->default_value(sample_scenes::kSurfaceTruthPoints),
       "number of points of --truth");

  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
    // Until this call the bound variables still hold their initial values, so every check has to
    // come after it.
    po::notify(vm);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Comes before the checks so that --help works alone, without the otherwise required -o.
  if (vm.count("help")) {
    std::cout << desc << "\n" << kSceneHelp;
    return 0;
  }
  if (!sample_scenes::parseScene(scene_name, options.scene)) return fail("unknown scene '" + scene_name + "'");
  if (output.empty()) return fail("no output file given (-o)");
  if (points < 1) return fail("--points must be at least 1");
  options.points = static_cast<std::uint64_t>(points);
  PlyFormat format;
  if (format_name == "ascii") format = PlyFormat::ascii;
  else if (format_name == "binary_little_endian") format = PlyFormat::binary_little_endian;
  else if (format_name == "binary_big_endian") format = PlyFormat::binary_big_endian;
  else return fail("unknown format '" + format_name + "'");
  // Written as a negated comparison because NaN compares false with everything: `radius <= 0`
  // would let it through, `!(radius > 0)` does not. Infinity passes the comparison and is caught
  // by isfinite.
  if (!(options.radius > 0) || !std::isfinite(options.radius)) return fail("--radius must be positive");
  if (!(options.position_noise >= 0) || !std::isfinite(options.position_noise) || !(options.normal_noise >= 0) ||
      !std::isfinite(options.normal_noise) || !(options.position_noise_spacing >= 0) ||
      !std::isfinite(options.position_noise_spacing))
    return fail("noise must be a non-negative number");
  // Both set the same standard deviation, one relative to R and the other to the sample spacing.
  // writeScannedScene would use the first and ignore the second, so the combination is refused
  // here.
  if (options.position_noise > 0 && options.position_noise_spacing > 0)
    return fail("give --position-noise or --position-noise-spacing, not both");
  options.write_scale = vm.count("no-scale") == 0;
  const bool scanned = sample_scenes::isScanned(options.scene);
  if (!truth.empty() && !scanned) return fail("--truth applies to the scanned scenes (critter, quadruped) only");
  // Tested even without --truth; the default of kSurfaceTruthPoints passes.
  if (truth_points < 1) return fail("--truth-points must be at least 1");
  if (scanned && options.hole > 0) return fail("--hole does not apply to the scanned scenes");
  if (!(options.outliers >= 0 && options.outliers <= 1)) return fail("--outliers must be between 0 and 1");
  // 180 itself is excluded because a cone of that half-angle covers every direction and would
  // leave no surface to sample.
  if (!(options.hole >= 0 && options.hole < 180)) return fail("--hole must be at least 0 and below 180 degrees");
  if (!(options.gap >= 0) || !std::isfinite(options.gap)) return fail("--gap must be a non-negative number");

  if (scanned) {
    // Declared outside the try block because the report after it reads the figures.
    sample_scenes::ScanSummary summary;
    try {
      // The scan is written first, so a failure while writing the truth file gives exit code 1
      // with the scan already written. The truth points come from a differently seeded draw and
      // are not the scan's points without their noise.
      summary = sample_scenes::writeScannedScene(options, output, format);
      if (!truth.empty())
        sample_scenes::writeSurfaceTruth(options, truth, static_cast<std::uint64_t>(truth_points), format);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    // For example, 100000 points with --outliers 0.1 give 10000 outliers and 90000 surface
    // samples. If 120000 surface points had to be drawn to find those, the scanned area is 0.75 of
    // the area; for an area of 3 that is 2.25, the spacing is sqrt(2.25 / 90000) = 0.005 and the
    // derived scale 0.01.
    std::cerr << "vorlax_sample: wrote " << options.points << " points of scene '" << scene_name << "' to " << output
              << " (" << summary.outliers << " outliers, area " << summary.area << ", scanned "
              << summary.scanned_area << ", spacing " << summary.spacing << ", scale " << summary.scale
              << (options.write_scale ? "" : " not written") << ")";
    if (!truth.empty()) std::cerr << "; " << truth_points << " points of the true surface to " << truth;
    std::cerr << std::endl;
    return 0;
  }
  try {
    sample_scenes::writeScene(options, output, format);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Built from the same options only to read the figures for the report; the points are already
  // written.
  const sample_scenes::SceneSampler summary(options);
  std::cerr << "vorlax_sample: wrote " << options.points << " points of scene '" << scene_name << "' to " << output
            << " (" << summary.outlierCount() << " outliers, scale " << summary.coarseScale();
  // Multiscale has two scales, so the coarse one printed above is qualified here and the cap's is
  // added.
  if (options.scene == sample_scenes::Scene::multiscale)
    std::cerr << " for " << summary.coarseCount() << " coarse points, " << summary.detailScale() << " on the cap";
  std::cerr << ")" << std::endl;
  return 0;
}
