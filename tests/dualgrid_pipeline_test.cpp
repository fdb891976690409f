// The dual grid on octrees written by the builder from generated scenes:
// every level from a coarse start to the finest depth, created directly and
// reached by upgrades, and the initial field against the known shape.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "build/histograms.h"
#include "dualgrid/dualgrid.h"
#include "octree_file/octree_file.h"
#include "support/scratch_dir.h"

using namespace vorlax;

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Builds the octree file of a scene; empty when the programs are missing.
// Writes the octree file of a scene into `dir`; empty when the programs are
// not built. A program that fails ends the test with its command line.
std::string buildScene(const std::string& scene, int points, const std::filesystem::path& dir) {
  const std::string bin = VORLAX_BIN_DIR;
  if (!std::filesystem::exists(bin + "/vorlax_sample") || !std::filesystem::exists(bin + "/vorlax_octree")) return "";
  const std::string ply = (dir / (scene + ".ply")).string(), oct = (dir / (scene + ".oct")).string();
  for (const std::string& command : {bin + "/vorlax_sample --scene " + scene + " --points " + std::to_string(points) +
                                         " -o " + ply,
                                     bin + "/vorlax_octree -o " + oct + " " + ply})
    if (!run(command)) throw std::runtime_error("failed: " + command);
  return oct;
}

// The loaded, finalised octree of a scene, built once per test run (in a
// folder of its own: the test programs of this file run side by side).
std::shared_ptr<Octree> sceneOctree(const std::string& scene) {
  static std::map<std::string, std::shared_ptr<Octree>> cache;
  auto it = cache.find(scene);
  if (it != cache.end()) return it->second;
  std::shared_ptr<Octree> octree;
  const test_support::ScratchDir scratch("dualgrid_pipeline_" + scene);
  const std::string file = buildScene(scene, 20000, scratch.path());
  if (!file.empty()) {
    octree = std::shared_ptr<Octree>(loadOctree(file));
    finalizeHistograms(*octree, 0.001f);
  }
  cache[scene] = octree;
  return octree;
}

std::multiset<std::vector<std::int32_t>> complexSlots(const DualGrid& grid) {
  std::multiset<std::vector<std::int32_t>> out;
  for (const Complex& c : grid.complexes) out.emplace(c.vertex, c.vertex + 8);
  return out;
}

}  // namespace

class DualGridPipeline : public ::testing::TestWithParam<const char*> {};

TEST_P(DualGridPipeline, EveryLevelBuildsAndUpgradesConsistently) {
  auto octree = sceneOctree(GetParam());
  if (!octree) GTEST_SKIP() << "vorlax_sample / vorlax_octree not built";
  const auto& keys = octree->node_data.keys;
  const int finest = keyLevel(keys.front());
  const int start = std::max(1, finest - 2);

  auto grid = DualGrid::createDualGrid(octree, start);
  for (int level = start;; ++level) {
    SCOPED_TRACE(level);
    auto fresh = DualGrid::createDualGrid(octree, level);
    EXPECT_EQ(grid->active, fresh->active);
    EXPECT_EQ(grid->level_ranges, fresh->level_ranges);
    EXPECT_EQ(grid->tetraCount(), fresh->tetraCount());
    EXPECT_TRUE(complexSlots(*grid) == complexSlots(*fresh));
    std::size_t complexes = 0, tetras = 0;
    DualGrid::countDualGridComplexesAndTetras(complexes, tetras, *octree, level);
    EXPECT_EQ(complexes, fresh->complexes.size());
    EXPECT_EQ(std::int64_t(tetras), fresh->tetraCount());
    EXPECT_GT(fresh->complexes.size(), 0u);
    for (const Complex& c : fresh->complexes) {
      Tetra t;
      for (int i = 0; fresh->unpackTetra(c, i, t); ++i) {
        ASSERT_GE(t.type, 0);
        ASSERT_LT(t.type, 513);
      }
    }
    if (!grid->upgradeDualGridToFinerLevel()) {
      EXPECT_EQ(level, finest);
      break;
    }
  }
}

TEST_P(DualGridPipeline, InitialDistancesMatchTheShape) {
  // Unit sphere / torus of major radius 1: the initial u of a node with data
  // is a signed distance to the surface, v a unit normal.
  const std::string scene = GetParam();
  auto octree = sceneOctree(scene);
  if (!octree) GTEST_SKIP() << "vorlax_sample / vorlax_octree not built";
  const auto& keys = octree->node_data.keys;
  const int finest = keyLevel(keys.front());
  auto grid = DualGrid::createDualGrid(octree, finest);
  double err_pos = 0, err_neg = 0;
  int n = 0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!grid->isActive(k) || keyLevel(keys[k]) != finest) continue;
    const Eigen::Vector4f v = grid->values[k];
    if (v.head<3>().squaredNorm() == 0.f) continue;
    const Eigen::Vector3f p = grid->computeFloatPosition(keys[k]);
    double d;
    if (scene == "sphere") {
      d = p.norm() - 1.0;
    } else {
      const double ring = std::hypot(p.x(), p.y()) - 1.0;
      d = std::hypot(ring, double(p.z())) - 0.35;
    }
    err_pos += std::abs(v.w() - d);
    err_neg += std::abs(v.w() + d);
    EXPECT_NEAR(v.head<3>().norm(), 1.f, 1e-4f);
    ++n;
  }
  ASSERT_GT(n, 100);
  // Whatever the sign convention, u follows the distance to within a
  // fraction of the finest cell.
  const double mean_err = std::min(err_pos, err_neg) / n;
  EXPECT_LT(mean_err, 0.5 * octree->voxel_size[finest]) << "cell " << octree->voxel_size[finest];
}

INSTANTIATE_TEST_SUITE_P(Scenes, DualGridPipeline, ::testing::Values("sphere", "torus"));
