// Inputs that used to lose data silently or give wrong output with status 0:
// scenes far from the coordinate origin, samples all at one spot, weights
// beyond the float range, unbalanced octree files. Each run ends with a
// correct mesh, or with one clear message, status 1 and no output file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "surface/compute_surface.h"
#include "dualgrid/balance_check.h"
#include "dualgrid_test_trees.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"
#include "support/mesh_check.h"
#include "support/run_command.h"
#include "support/sphere_points.h"

using namespace vorlax;

namespace fs = std::filesystem;
using namespace test_support;

namespace {

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / ("vorlax_input_" + name + "_" + std::to_string(getpid()))) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// One run of both programs on a generated sphere.
struct SceneCase {
  const char* name;
  Eigen::Vector3d center;
  double radius;
  const char* builder_options;
  const char* surface_options;
  // Empty: both programs succeed and the mesh is a closed sphere around
  // center - shift. Else the message that one of them must end with.
  const char* error;
  Eigen::Vector3d shift;
};

class FarAndDegenerateScenes : public ::testing::TestWithParam<SceneCase> {};

}  // namespace

TEST_P(FarAndDegenerateScenes, CorrectMeshOrOneClearError) {
  const SceneCase& c = GetParam();
  TempDir dir(c.name);
  const std::string points = dir.file("points.ply"), octree = dir.file("scene.oct"), mesh = dir.file("mesh.ply");
  writeSphere(points, c.center, c.radius);
  const std::string env = "cd " + dir.path.string() + " && ";

  CommandResult built =
      runCommand(env + binary("vorlax_octree") + " " + c.builder_options + " -o " + octree + " " + points);
  CommandResult result = built;
  std::string surface_options = c.surface_options;
  if (surface_options.find("--max-iterations") == std::string::npos) surface_options += " --max-iterations 30";
  if (built.status == 0)
    result = runCommand(env + binary("vorlax_surface") + " " + surface_options + " -o " + mesh + " " + octree);

  if (*c.error) {
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(c.error), std::string::npos) << result.output;
    // The cause alone: no count of samples left out of a box that has no octree.
    EXPECT_EQ(result.output.find("left out"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(mesh));
    if (built.status != 0) {
      EXPECT_FALSE(fs::exists(octree)) << "no octree file after a failed build";
    }
    return;
  }
  ASSERT_EQ(built.status, 0) << built.output;
  ASSERT_EQ(result.status, 0) << result.output;
  const Mesh m = readMesh(mesh);
  ASSERT_GT(m.faces.size(), 100u);
  const MeshTopology topology = measureTopology(m);
  EXPECT_EQ(topology.boundary_edges, 0u);
  EXPECT_EQ(topology.bad_faces, 0u);
  // The whole sphere is there: vertices on both sides of the centre on every
  // axis, all close to the surface.
  const Eigen::Vector3d center = c.center - c.shift;
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = -lo;
  for (const auto& v : m.vertices) {
    lo = lo.cwiseMin(v.cast<double>() - center);
    hi = hi.cwiseMax(v.cast<double>() - center);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(lo[i], -0.8 * c.radius) << "axis " << i;
    EXPECT_GT(hi[i], 0.8 * c.radius) << "axis " << i;
  }
  const DistanceStats d = measureDistance(m, [&](const Eigen::Vector3f& p) {
    return (p.cast<double>() - center).norm() - c.radius;
  });
  EXPECT_LT(d.mean, 0.5 * sphereScale(c.radius));
  EXPECT_LT(d.max, 1.5 * sphereScale(c.radius));
}

INSTANTIATE_TEST_SUITE_P(
    Input, FarAndDegenerateScenes,
    ::testing::Values(
        // A unit sphere 563 units from the origin lost half its samples.
        SceneCase{"sphere_at_563", {563, 0, 0}, 1, "", "", "", {0, 0, 0}},
        // About 680 cube edges from the origin: beyond 2^30 finest cells,
        // still inside the 32-bit range.
        SceneCase{"sphere_at_minus_1500", {-1500, 40, -7}, 1, "", "", "", {0, 0, 0}},
        // Too far for 32-bit cell coordinates: said so before the second pass,
        // with the shift that helps.
        SceneCase{"sphere_at_1e6", {1e6, 0, 0}, 1, "", "",
                  "lies too far from the coordinate origin for its size", {0, 0, 0}},
        SceneCase{"georeferenced", {512345.5, 4012345.25, 31.5}, 40, "", "", "--shift 512350,4012350,30", {0, 0, 0}},
        // The suggested shift, applied in double precision while reading,
        // gives the full-precision scene in shifted coordinates.
        SceneCase{"georeferenced_shifted", {512345.5, 4012345.25, 31.5}, 40, "--shift 512350,4012350,30", "", "",
                  {512350, 4012350, 30}},
        // A given bounding box is shifted with the points.
        SceneCase{"georeferenced_shifted_box", {512345.5, 4012345.25, 31.5}, 40,
                  "--shift 512350,4012350,30 --bounding-box 512300,4012300,-10,512400,4012400,80", "", "",
                  {512350, 4012350, 30}},
        SceneCase{"one_spot", {3, 3, 3}, 0, "", "", "all samples lie at one position (3, 3, 3)", {0, 0, 0}},
        // A box a million times the sphere's size: its deepest cells are as
        // large as the sphere.
        SceneCase{"box_far_larger", {0, 0, 0}, 1, "--bounding-box -1e6,-1e6,-1e6,1e6,1e6,1e6", "",
                  "the bounding box is far too large for the samples", {0, 0, 0}},
        // Numbers that overflow float or are not finite.
        SceneCase{"density_threshold_1e39", {0, 0, 0}, 1, "--density-threshold 1e39", "",
                  "Invalid value for 'density-threshold'", {0, 0, 0}},
        SceneCase{"point_scale_factor_inf", {0, 0, 0}, 1, "--point-scale-factor inf", "",
                  "Invalid value for 'point-scale-factor'", {0, 0, 0}},
        SceneCase{"shift_nan", {0, 0, 0}, 1, "--shift 1,nan,0", "", "cannot parse shift", {0, 0, 0}},
        SceneCase{"lambda1_inf", {0, 0, 0}, 1, "", "--lambda1 inf", "Invalid value for 'lambda1'", {0, 0, 0}},
        SceneCase{"lambda2_nan", {0, 0, 0}, 1, "", "--lambda2 nan", "Invalid value for 'lambda2'", {0, 0, 0}},
        SceneCase{"alpha1_1e39", {0, 0, 0}, 1, "", "--alpha1 1e39", "Invalid value for 'alpha1'", {0, 0, 0}},
        SceneCase{"alpha2_minus_inf", {0, 0, 0}, 1, "", "--alpha2 -inf", "Invalid value for 'alpha2'", {0, 0, 0}},
        // The coarse levels' fourfold cap must not wrap around.
        SceneCase{"max_iterations_int_max", {0, 0, 0}, 1, "", "--max-iterations 2147483647", "", {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A small object far from the rest of the scene is smaller than the cells
// of the start level: the coarse levels leave no surface there, and the
// finer ones used to stop before growing one (no vertex on it, status 0).
// Its samples now seed u where they are dense, and the mesh holds it.
TEST(SmallFarObject, GetsItsSurface) {
  struct Case {
    const char* name;
    double distance;
    int small_points;  // against kSpherePoints on the unit sphere
  };
  for (const Case& c : {Case{"tenth_at_2500", 2500, kSpherePoints / 9}, Case{"half_at_3000", 3000, kSpherePoints}}) {
    SCOPED_TRACE(c.name);
    TempDir dir(std::string("small_far_") + c.name);
    const std::string big = dir.file("big.ply"), small = dir.file("small.ply"), octree = dir.file("scene.oct"),
                      mesh = dir.file("mesh.ply");
    const Eigen::Vector3d center(c.distance, 0, 0);
    const double radius = 0.1;
    writeSphere(big, Eigen::Vector3d::Zero(), 1);
    writeSphere(small, center, radius, nullptr, c.small_points);
    const std::string env = "cd " + dir.path.string() + " && ";
    const CommandResult built =
        runCommand(env + binary("vorlax_octree") + " -o " + octree + " " + big + " " + small);
    ASSERT_EQ(built.status, 0) << built.output;
    const CommandResult solved =
        runCommand(env + binary("vorlax_surface") + " --max-iterations 30 -o " + mesh + " " + octree);
    ASSERT_EQ(solved.status, 0) << solved.output;
    const Mesh m = readMesh(mesh);
    Mesh near;  // the vertices around the small sphere
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = -lo;
    for (const auto& v : m.vertices) {
      const Eigen::Vector3d d = v.cast<double>() - center;
      if (d.norm() > 10 * radius) continue;
      near.vertices.push_back(v);
      lo = lo.cwiseMin(d);
      hi = hi.cwiseMax(d);
    }
    ASSERT_GT(near.vertices.size(), 100u) << "no surface on the small sphere";
    for (int i = 0; i < 3; ++i) {
      EXPECT_LT(lo[i], -0.8 * radius) << "axis " << i;
      EXPECT_GT(hi[i], 0.8 * radius) << "axis " << i;
    }
    double error = 0;
    for (const auto& v : near.vertices) error += std::fabs((v.cast<double>() - center).norm() - radius);
    EXPECT_LT(error / double(near.vertices.size()), 0.5 * sphereScale(radius, c.small_points));
  }
}

// Every sample the builder leaves out is counted on standard error with its
// cause; when none is left, the error names the cause.
TEST(SamplesLeftOut, AreCountedWithTheirCause) {
  TempDir dir("left_out");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(int, Eigen::Vector3d&, double&)> edit;
    const char* options;
    int status;
    std::string message;
  };
  const std::string n = std::to_string(kSpherePoints), half = std::to_string(kSpherePoints / 2);
  const std::vector<Case> cases = {
      {"half_nan_normals", [&](int i, Eigen::Vector3d& v, double&) { if (i % 2) v.x() = nan; }, "", 0,
       " " + half + " of " + n + " samples left out: " + half +
           " with a normal of zero length or not finite, or a position that is not finite\n"},
      {"zero_normals_and_confidence",
       [&](int i, Eigen::Vector3d& v, double& c) {
         if (i % 4 == 0) v.setZero();
         if (i % 4 == 1) c = 0;
       },
       "", 0, " with a normal of zero length or not finite, or a position that is not finite, " +
                  std::to_string(kSpherePoints / 4) + " with a confidence below 0.001\n"},
      {"outside_the_given_box", nullptr, "--bounding-box -2,-2,0.5,2,2,2", 0, " outside the bounding box\n"},
      {"all_nan_normals", [&](int, Eigen::Vector3d& v, double&) { v.z() = nan; }, "", 1,
       "vorlax_octree: no usable sample: " + n + " of " + n + " samples left out: " + n +
           " with a normal of zero length or not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string points = dir.file(std::string(c.name) + ".ply"), octree = dir.file("scene.oct");
    writeSphere(points, {0, 0, 0}, 1, c.edit);
    const CommandResult r = runCommand(binary("vorlax_octree") + " " + c.options + " -o " + octree + " " + points);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(fs::exists(octree), c.status == 0);
    fs::remove(octree);
  }
}

TEST(IterationCap, CoarseLevelsSaturateInsteadOfOverflowing) {
  using compute_surface_internal::iterationCap;
  EXPECT_EQ(iterationCap(5, 100), 400);
  EXPECT_EQ(iterationCap(9, 100), 100);
  EXPECT_EQ(iterationCap(5, std::numeric_limits<int>::max() / 4 + 1), std::numeric_limits<int>::max());
  EXPECT_EQ(iterationCap(7, std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
}

TEST(OctreeGeometry, FarBoxesAreRejectedOrMappedExactly) {
  // A cube 300 edges from the origin: cell centres map back to their cells
  // down to the depths that float world positions there can resolve.
  const Eigen::Vector3f lo(660, -1, -1), hi(662, 1, 1);
  ASSERT_EQ(Octree::boxProblem(lo, hi), "");
  Octree octree(lo, hi);
  for (int level : {3, 8, 12}) {
    const std::int32_t last = (1 << level) - 1;
    for (const Octree::Coord& c : {Octree::Coord{0, 0, 0, level}, Octree::Coord{last, last / 2, last, level}}) {
      EXPECT_EQ(octree.computeCoord(octree.computeVoxelCenter(c), level), c) << level;
    }
  }
  // Beyond 1024 edges, zero extent, infinite extent: a message each.
  EXPECT_NE(Octree::boxProblem(Eigen::Vector3f(3000, 0, 0), Eigen::Vector3f(3001, 1, 1)), "");
  EXPECT_NE(Octree::boxProblem(Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(1, 2, 3)).find("one position"),
            std::string::npos);
  EXPECT_NE(Octree::boxProblem(Eigen::Vector3f(-3e38f, 0, 0), Eigen::Vector3f(3e38f, 1, 1)).find("too large"),
            std::string::npos);
  // Positions far outside any cube give key 0 at every level.
  for (float x : {1e9f, -1e9f, 3e38f, std::numeric_limits<float>::quiet_NaN()})
    for (int level : {0, 10, 21}) EXPECT_EQ(octree.computeKey(Eigen::Vector3f(x, 0, 0), level), 0u) << x;
}

namespace {

// Depth 3 everywhere, depth `deep` in the corner block [0, 1/8)^3.
std::shared_ptr<Octree> cornerRefinedTree(int deep) {
  return dualgrid_test::makeTree([deep](double x, double y, double z) {
    return (x < 0.125 && y < 0.125 && z < 0.125) ? deep : 3;
  });
}

// Removes node i from all per-node vectors, to damage a tree.
void removeNode(Octree& tree, std::size_t i) {
  auto& nd = tree.node_data;
  nd.keys.erase(nd.keys.begin() + std::ptrdiff_t(i));
  nd.is_leaf.erase(nd.is_leaf.begin() + std::ptrdiff_t(i));
  nd.scale.erase(nd.scale.begin() + std::ptrdiff_t(i));
  nd.histograms.erase(nd.histograms.begin() + std::ptrdiff_t(i));
  nd.manhattan_distance.erase(nd.manhattan_distance.begin() + std::ptrdiff_t(i));
}

}  // namespace

TEST(BalanceCheck, AcceptsBalancedTreesAndNamesTheFault) {
  EXPECT_EQ(octreeBalanceProblem(*dualgrid_test::uniformTree(0)), "");
  EXPECT_EQ(octreeBalanceProblem(*dualgrid_test::uniformTree(3)), "");
  EXPECT_EQ(octreeBalanceProblem(*dualgrid_test::nestedTree()), "");
  EXPECT_EQ(octreeBalanceProblem(*dualgrid_test::cornerTree()), "");
  EXPECT_EQ(octreeBalanceProblem(*cornerRefinedTree(4)), "");

  // Depth 5 leaves next to depth 3 leaves.
  EXPECT_NE(octreeBalanceProblem(*cornerRefinedTree(5)).find("not balanced"), std::string::npos);

  // A missing child (the deepest node).
  auto incomplete = dualgrid_test::uniformTree(2);
  removeNode(*incomplete, 0);
  EXPECT_NE(octreeBalanceProblem(*incomplete).find("not complete"), std::string::npos);

  // Children below a node flagged as leaf.
  auto leaf_with_children = dualgrid_test::uniformTree(2);
  auto& nd = leaf_with_children->node_data;
  nd.is_leaf[std::size_t(leaf_with_children->findNodeIndex(childKey(1, 3)))] = true;
  EXPECT_NE(octreeBalanceProblem(*leaf_with_children).find("damaged"), std::string::npos);
}

// A tree split over processes is checked share by share, each process its
// own nodes, and by the summed counts: the shares find a fault exactly when
// the whole tree has one, for splits that cut through coarse cells.
TEST(BalanceCheck, SharesFindTheFaultsOfTheWholeTree) {
  TempDir dir("share_balance");
  auto incomplete = dualgrid_test::uniformTree(3);
  removeNode(*incomplete, 0);
  auto hanging = dualgrid_test::uniformTree(2);
  hanging->node_data.is_leaf[std::size_t(hanging->findNodeIndex(childKey(1, 3)))] = true;
  const std::vector<std::pair<std::string, std::shared_ptr<Octree>>> trees = {
      {"balanced", cornerRefinedTree(4)}, {"unbalanced", cornerRefinedTree(5)}, {"incomplete", incomplete},
      {"below a leaf", hanging}};
  for (const auto& [name, tree] : trees) {
    SCOPED_TRACE(name);
    auto& nd = tree->node_data;
    nd.histogram_idx.clear();
    for (std::size_t i = 0; i < nd.keys.size(); ++i) nd.histogram_idx.push_back(std::int32_t(i));
    const std::string file = dir.file(name + ".oct");
    saveOctree(file, *tree, kOctreeFormatVersion, 64);
    const bool whole_fault = !octreeBalanceProblem(*tree).empty();
    for (int processes = 1; processes <= 4; ++processes) {
      SCOPED_TRACE(std::to_string(processes) + " processes");
      std::uint64_t nodes = 0, inner = 0;
      bool share_fault = false;
      for (int p = 0; p < processes; ++p) {
        MortonInterval interval;
        interval.begin = (std::uint64_t(1) << 63) / std::uint64_t(processes) * std::uint64_t(p) + (p > 0 ? 12345 : 0);
        if (p + 1 < processes)
          interval.end = (std::uint64_t(1) << 63) / std::uint64_t(processes) * std::uint64_t(p + 1) + 12345;
        const auto share = loadIntervalShare(file, interval);
        std::uint64_t own_nodes = 0, own_inner = 0;
        share_fault |= !octreeShareBalanceProblem(*share, ownedNodeBits(*share, interval), own_nodes, own_inner).empty();
        nodes += own_nodes;
        inner += own_inner;
      }
      if (!share_fault) {
        EXPECT_EQ(nodes, nd.keys.size());
        share_fault = !treeCountProblem(nodes, inner).empty();
      }
      EXPECT_EQ(share_fault, whole_fault);
    }
  }
}

TEST(BalanceCheck, SurfaceProgramRefusesAnUnbalancedFile) {
  TempDir dir("unbalanced");
  const std::string octree = dir.file("unbalanced.oct"), mesh = dir.file("mesh.ply");
  auto tree = cornerRefinedTree(6);
  auto& nd = tree->node_data;
  for (std::size_t i = 0; i < nd.keys.size(); ++i) nd.histogram_idx.push_back(std::int32_t(i));
  saveOctree(octree, *tree);
  const CommandResult r =
      runCommand("cd " + dir.path.string() + " && " + binary("vorlax_surface") + " -o " + mesh + " " + octree);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("the octree is not balanced"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(mesh));
}
