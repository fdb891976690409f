// The surface program's command line and level driver, run through the real
// program on octree files of a sphere.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "octree_file/octree_file.h"
#include "support/mesh_check.h"
#include "support/run_command.h"
#include "support/sphere_octree.h"
#include "support/scratch_dir.h"

using namespace vorlax;

namespace fs = std::filesystem;
using test_support::binary;
using test_support::runCommand;

namespace {

struct CliCase {
  std::string args;      // {oct}, {deep}, {dir} are replaced by the fixture paths
  int status;
  std::string expected;  // must appear in the output
  std::string absent;    // must not appear in the output (empty: no check)
  std::string creates;   // file that must exist afterwards (empty: no check)
  std::string no_file;   // file that must not exist afterwards (empty: no check)
};

std::string substitute(std::string s, const std::string& name, const std::string& value) {
  for (std::size_t p; (p = s.find(name)) != std::string::npos;) s.replace(p, name.size(), value);
  return s;
}

}  // namespace

TEST(SurfaceCommandLine, EdgeCasesAndLevelDriver) {
  const test_support::ScratchDir scratch_dir("surface_cli");
  const fs::path& dir = scratch_dir.path();

  // Depth 6, refined near the sphere below level 3: levels 5 and 6 run.
  test_fixture::SphereScene scene;
  scene.radius = 0.3f;
  scene.full_depth = 3;
  scene.depth = 6;
  saveOctree((dir / "sphere.oct").string(), *test_fixture::makeSphereOctree(scene));
  // The same tree saying that its histograms hold distances along bisectors,
  // which the fit to the samples needs.
  auto fitted = test_fixture::makeSphereOctree(scene);
  fitted->bisector_distances = true;
  saveOctree((dir / "fitted.oct").string(), *fitted);
  // Depth 9 around a small sphere: with start level 8, levels 8 and 9 run and
  // level 8 writes the intermediate mesh.
  test_fixture::SphereScene deep = scene;
  deep.radius = 0.04f;
  deep.full_depth = 4;
  deep.depth = 9;
  saveOctree((dir / "deep.oct").string(), *test_fixture::makeSphereOctree(deep));
  std::ofstream(dir / "garbage.oct") << "this is not an octree file\n";

  const std::string quick = "--min-iterations 1 --max-iterations 2 ";
  const std::string run = quick + "-o {dir}/out.ply {oct}";
  const std::vector<CliCase> cases = {
      {"", 0, "Usage: vorlax_surface [OPTIONS] input_octree \n", "Advanced Options"},
      {"--help --alpha1 -1", 0, "  --change-threshold arg (=0.0009765625)", "Invalid value"},
      {"--helpa", 0, "Use a non-squared coupling term: ||grad(u)-v||", ""},
      {"--version", 1, "the option '--output' is required but missing", ""},
      {"-o x --version", 0, "vorlax_surface 0.2.0\n", ""},
      {"-o x", 1, "No input files given\n", ""},
      {"-o x {dir}/missing.oct", 1, "File '{dir}/missing.oct' does not exist!\n", ""},
      {"--lambda1 abc " + run, 1, "the argument ('abc') for option '--lambda1' is invalid", ""},
      {"--alpha1 0 --lambda1 0 " + run, 1, "Invalid value for 'alpha1'\n", "lambda1"},
      {"--alpha2 0 " + run, 1, "Invalid value for 'alpha2'\n", ""},
      {"--curvature-shift -1 " + run, 1, "Invalid value for 'curvature-shift'\n", ""},
      {"--lambda1 0 " + run, 1, "Invalid value for 'lambda1'\n", ""},
      {"--lambda2 -0.5 " + run, 1, "Invalid value for 'lambda2'\n", ""},
      {"--lambda2 nan " + run, 1, "Invalid value for 'lambda2'\n", ""},
      {"--start-level 4 " + run, 1, "Invalid value for 'start-level'\n", ""},
      {"--min-iterations 0 -o x {oct}", 1, "min-iterations must be >= 1\n", ""},
      {"--min-iterations 20 --max-iterations 10 -o x {oct}", 1, "min-iterations is greater than max-iterations\n", ""},
      {"--change-threshold 0 " + run, 1, "change-threshold must be >0\n", ""},
      {"--change-threshold nan " + run, 1, "change-threshold must be >0\n", ""},
      {"--change-threshold inf " + run, 1, "change-threshold must be >0\n", ""},
      // Accepted values run to the end and write the mesh.
      {"--lambda2 0 " + run, 0, "=== level 5 / 6 ===\n", "", "{dir}/out.ply"},
      // The fit to the samples: done on bisector histograms, said when the
      // file's histograms do not allow it, left out on request.
      {"--fit-smoothing 9 " + run, 1, "Invalid value for 'fit-smoothing'\n", ""},
      {"--fit-smoothing -1 " + run, 1, "Invalid value for 'fit-smoothing'\n", ""},
      {quick + "-o {dir}/fit.ply {dir}/fitted.oct", 0, " vertices at the surface moved, by ", "skipped",
       "{dir}/fit.ply"},
      {run, 0, "fit to the samples: skipped, the octree file's histograms hold distances along the samples' normals",
       "", "{dir}/out.ply"},
      {"--no-fit " + quick + "-o {dir}/nofit.ply {dir}/fitted.oct", 0, "=== level 6 / 6 ===", "fit to the samples",
       "{dir}/nofit.ply"},
      // zero_v holds v at zero, so the smoothness weight alpha2 is not used.
      {"--zero_v --alpha2 0 " + quick + "-o {dir}/zero_v.ply {oct}", 0, "=== level 6 / 6 ===", "", "{dir}/zero_v.ply"},
      {"--start-level 30 --ply-prefix {dir}/p " + run, 0, "=== level 6 / 6 ===", "level 5", "", "{dir}/p_level_8.ply"},
      {"--start-level 8 --ply-prefix {dir}/p " + quick + "-o {dir}/deep.ply {deep}", 0, "=== level 8 / 9 ===",
       "level 7", "{dir}/p_level_8.ply"},
      // Failures inside the run: one line on standard error, status 1.
      {quick + "-o {dir}/x.ply {dir}", 1, "vorlax_surface: ", "", "", "{dir}/x.ply"},
      {quick + "-o {dir}/x.ply {dir}/garbage.oct", 1, "vorlax_surface: ", "", "", "{dir}/x.ply"},
      {quick + "-o {dir}/no/such/dir/x.ply {oct}", 1, "vorlax_surface: ", "", ""},
  };

  for (const CliCase& c : cases) {
    auto fill = [&](const std::string& s) {
      return substitute(substitute(substitute(s, "{oct}", (dir / "sphere.oct").string()), "{deep}",
                                   (dir / "deep.oct").string()),
                        "{dir}", dir.string());
    };
    const std::string args = fill(c.args);
    SCOPED_TRACE(args);
    const auto result = runCommand("cd " + dir.string() + " && " + binary("vorlax_surface") + " " + args);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(fill(c.expected)), std::string::npos) << result.output;
    if (!c.absent.empty()) EXPECT_EQ(result.output.find(c.absent), std::string::npos) << result.output;
    if (!c.creates.empty()) EXPECT_TRUE(fs::exists(fill(c.creates)));
    if (!c.no_file.empty()) EXPECT_FALSE(fs::exists(fill(c.no_file)));
  }

  // The meshes are closed surfaces; those solved with v lie on the sphere
  // (to within half a cell of their level after these few iterations).
  struct MeshCheck {
    const char* file;
    float radius;
    int level;
    bool on_sphere;
  };
  for (const MeshCheck& m : {MeshCheck{"out.ply", scene.radius, 6, true}, MeshCheck{"zero_v.ply", scene.radius, 6, false},
                             MeshCheck{"deep.ply", deep.radius, 9, true}, MeshCheck{"p_level_8.ply", deep.radius, 8, true}}) {
    SCOPED_TRACE(m.file);
    const auto mesh = test_support::readMesh((dir / m.file).string());
    const auto topology = test_support::measureTopology(mesh);
    EXPECT_GT(topology.edges, 100u);
    EXPECT_EQ(topology.boundary_edges, 0u);
    EXPECT_EQ(topology.non_manifold_edges, 0u);
    EXPECT_EQ(topology.bad_faces, 0u);
    if (!m.on_sphere) continue;
    const double cell = 2.2 * scene.half_extent / (1 << m.level);
    const auto distance = test_support::measureDistance(
        mesh, [&](const Eigen::Vector3f& p) { return (p - scene.centre).norm() - m.radius; });
    EXPECT_LT(distance.max, 0.5 * cell);
  }
}
