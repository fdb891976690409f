#include "fem/energy.h"
#include "fem/fem_common.h"

#include <cmath>
#include <csignal>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dualgrid/dualgrid.h"
#include "support/regular_grid.h"
#include "support/sphere_octree.h"

using namespace vorlax;

namespace {

constexpr int kLevel = 3;

struct Scene {
  std::shared_ptr<Octree> octree;
  std::unique_ptr<DualGrid> grid;
  float h = 0;       // edge of a depth-3 cell
  double volume = 0;  // volume spanned by the tetrahedra: (2^3 - 1)^3 cells
  float weight = 0;   // tetrahedron weight: the scale (cell edge), stored relative to it in half precision
  double smoothing = 0;  // sqrt of the smoothing constant of the smoothness term, in world units
};

Scene makeScene() {
  test_fixture::SphereScene s;
  s.depth = kLevel;
  Scene scene;
  scene.octree = test_fixture::makeSphereOctree(s);
  scene.grid = test_fixture::makeRegularGrid(scene.octree, kLevel);
  // Tetrahedra store their inverse size exactly and their weight relative to
  // the cell edge in half precision.
  scene.h = std::ldexp(1.f, 21 - kLevel) * scene.grid->cell_size;
  const double edge = scene.h;
  scene.volume = std::pow(7.0, 3) * edge * edge * edge;
  scene.weight = halfToFloat(floatToHalfNearest(scene.octree->node_data.scale.front() / scene.h)) * scene.h;
  // The constant 0.01 under the root is taken with lengths measured in half
  // the bounding box's extent.
  scene.smoothing = 0.1 / fem::smoothingLength(*scene.grid);
  return scene;
}

fem::EnergyTerms energy(const Scene& scene, bool squared, float l1 = 1, float l2 = 1, float a1 = 1, float a2 = 1,
                        float a3 = 0) {
  fem::EnergyTerms terms;
  scene.octree->packVoxelRecords();  // the records as the test left them
  testing::internal::CaptureStderr();
  fem::computeEnergy(*scene.grid, l1, l2, a1, a2, a3, squared, &terms);
  testing::internal::GetCapturedStderr();
  return terms;
}

void setAllValues(Scene& scene, const Eigen::Vector4f& value) {
  for (auto& v : scene.grid->values) v = value;
}

TEST(Energy, ZeroFieldsLeaveOnlyTheSmoothingConstantAndUnitNormalMisfit) {
  Scene scene = makeScene();
  setAllValues(scene, Eigen::Vector4f::Zero());
  for (bool squared : {false, true}) {
    const fem::EnergyTerms t = energy(scene, squared);
    EXPECT_EQ(t.coupling, 0.0);
    EXPECT_NEAR(t.smooth, scene.smoothing * scene.weight * scene.volume, 1e-3 * t.smooth);
    // One unit cluster of weight 1 per vertex, 512 vertices of edge h.
    const float a = scene.h * scene.h * scene.h;
    EXPECT_NEAR(t.data2, 512.0 * std::sqrt(1.001) * a, 1e-5 * t.data2);
    EXPECT_EQ(t.curl, 0.0);
  }
}

TEST(Energy, CouplingOfLinearFields) {
  // u linear in the world position with gradient g; v = g + e. The coupling
  // integrand is |e| or |e|^2 everywhere, and v has no variation.
  const Eigen::Vector3f g(0.3f, -0.2f, 0.5f);
  struct Case {
    Eigen::Vector3f e;
    double squared, plain;  // expected C / volume
  };
  const Case cases[] = {
      {{0, 0, 0}, 0, 0},
      {{0, 1, 0}, 1, 1},  // squared and non-squared agree at |e| = 1
      {{2, 0, 0}, 4, 2},
      {{0, 0.6f, -0.8f}, 1, 1},
  };
  Scene scene = makeScene();
  const auto& keys = scene.octree->node_data.keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "e = " << c.e.transpose());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const Eigen::Vector3f p = scene.grid->computeFloatPosition(keys[k]);
      const Eigen::Vector3f v = g + c.e;
      scene.grid->values[k] = Eigen::Vector4f(v.x(), v.y(), v.z(), g.dot(p));
    }
    const fem::EnergyTerms sq = energy(scene, true);
    const fem::EnergyTerms plain = energy(scene, false);
    EXPECT_NEAR(sq.coupling / scene.volume, c.squared, 2e-3);
    EXPECT_NEAR(plain.coupling / scene.volume, c.plain, 2e-3);
    EXPECT_NEAR(sq.smooth, scene.smoothing * scene.weight * scene.volume, 1e-3 * sq.smooth);
  }
}

TEST(Energy, DataTermsStopAtTheFirstInvalidEntryAndSkipNodesWithoutData) {
  Scene scene = makeScene();
  auto& nd = scene.octree->node_data;
  // Only one vertex keeps data.
  std::size_t node = 0;
  while (keyLevel(nd.keys[node]) != kLevel) ++node;
  for (Voxel& v : nd.histograms) v.hist_sum = floatToHalfNearest(-1.f);
  const float a = scene.h * scene.h * scene.h;
  const float s = nd.scale[node];
  const float u = 0.4f * s;
  setAllValues(scene, Eigen::Vector4f(0, 0, 0, u));

  struct Case {
    const char* name;
    float bins[8];
    bool active;
    bool has_data;
    int counted;  // bins 0 .. counted-1 contribute
  };
  const Case cases[] = {
      {"all bins", {1, 2, 1, 3, 1, 0.5f, 1, 2}, true, true, 8},
      {"negative bin 3", {1, 2, 1, -1, 1, 0.5f, 1, 2}, true, true, 3},
      {"zero bin 3 continues", {1, 2, 1, 0, 1, 0.5f, 1, 2}, true, true, 8},
      {"inactive node", {1, 2, 1, 3, 1, 0.5f, 1, 2}, false, true, 0},
      {"no data", {1, 2, 1, 3, 1, 0.5f, 1, 2}, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Voxel& voxel = nd.histograms[node];
    for (int j = 0; j < 8; ++j) voxel.distance_hist[j] = floatToHalfNearest(c.bins[j]);
    voxel.hist_sum = floatToHalfNearest(c.has_data ? 1.f : -1.f);
    for (int k = 0; k < 10; ++k) voxel.orientations[k].weight = floatToHalfNearest(k == 0 ? 0.f : 1.f);
    if (c.active) scene.grid->active[node >> 5] |= 1u << (node & 31);
    else scene.grid->active[node >> 5] &= ~(1u << (node & 31));

    double expected = 0;
    for (int j = 0; j < c.counted; ++j) {
      const double d = u / s - Voxel::distance_hist_bin_center[j];
      expected += std::sqrt(d * d + 0.25) * c.bins[j] * a;
    }
    const fem::EnergyTerms t = energy(scene, true);
    EXPECT_NEAR(t.data1, expected, 1e-5 * a);
    // Cluster 0 has weight 0: the remaining clusters are ignored.
    EXPECT_EQ(t.data2, 0.0);
  }
}

TEST(Energy, TotalWeighsTheTermsAndIgnoresTheFifthWeight) {
  Scene scene = makeScene();
  for (std::size_t k = 0; k < scene.grid->values.size(); ++k)
    scene.grid->values[k] = Eigen::Vector4f(0.1f * float(k % 7), -0.2f, 0.05f * float(k % 3), 0.01f * float(k % 11));
  fem::EnergyTerms t;
  testing::internal::CaptureStderr();
  const double total = fem::computeEnergy(*scene.grid, 1.5f, 0.25f, 3.f, 0.7f, 0.f, false, &t);
  const std::string line = testing::internal::GetCapturedStderr();
  const double expected = 2.0 * 1.5 * t.data1 + 2.0 * 0.25 * t.data2 + 3.0 * t.coupling + 2.0 * 0.7 * t.smooth;
  EXPECT_NEAR(total, expected, 1e-6 * total);
  EXPECT_EQ(line.rfind(" Energy ", 0), 0u) << line;
  EXPECT_NE(line.find("  (data1="), std::string::npos) << line;
  EXPECT_NE(line.find("   debug_en_curl=0)\n"), std::string::npos) << line;

  testing::internal::CaptureStderr();
  const double with_alpha3 = fem::computeEnergy(*scene.grid, 1.5f, 0.25f, 3.f, 0.7f, 1e6f, false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(with_alpha3, total);
}

TEST(Energy, NonFiniteEnergyThrows) {
  Scene scene = makeScene();
  scene.grid->values[scene.grid->complexes[0].vertex[0]][3] = 1e30f;
  try {
    fem::computeEnergy(*scene.grid, 1, 1, 1, 1, 0, true);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("energy is not finite"), std::string::npos) << e.what();
  }
}

}  // namespace
