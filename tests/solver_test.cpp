#include "fem/solver.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dualgrid/dualgrid.h"
#include "fem/energy.h"
#include "support/regular_grid.h"
#include "support/sphere_octree.h"

using namespace vorlax;

namespace {

using test_fixture::SphereScene;

struct SolveRun {
  fem::SolveStats stats;
  std::string err;
};

struct Options {
  int min_it = 1, max_it = 1;
  float threshold = 1e-6f;
  bool quadratic = true, zero_v = false;
  int max_time = 60;
  float lambda2 = 1.f;
};

SolveRun solve(DualGrid& grid, int level, const Options& o) {
  SolveRun run;
  testing::internal::CaptureStderr();
  fem::solve3(grid, level, 1.f, o.lambda2, 1.f, 1.f, 0.f, o.min_it, o.max_it, o.max_time, o.threshold, o.quadratic,
              o.zero_v, &run.stats);
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

double energy(const DualGrid& grid, bool quadratic, float alpha1 = 1.f) {
  testing::internal::CaptureStderr();
  const double e = fem::computeEnergy(grid, 1, 1, alpha1, 1, 0, quadratic);
  testing::internal::GetCapturedStderr();
  return e;
}

std::shared_ptr<Octree> sphereOctree(int depth) {
  SphereScene scene;
  scene.depth = depth;
  return test_fixture::makeSphereOctree(scene);
}

// Largest |u - signed distance| over the vertices within 1.5 cells of the
// sphere, in cells; also checks that every value is finite.
float worstSphereError(const DualGrid& grid, int level) {
  const SphereScene scene;
  const float h = std::ldexp(1.f, 21 - level) * grid.cell_size;
  float worst = 0;
  for (std::size_t k = 0; k < grid.values.size(); ++k) {
    if (!grid.isActive(k)) continue;
    const Eigen::Vector3f p = grid.computeFloatPosition(grid.octree->node_data.keys[k]);
    const float d = (p - scene.centre).norm() - scene.radius;
    const Eigen::Vector4f& v = grid.values[k];
    EXPECT_TRUE(v.allFinite()) << "node " << k;
    if (std::fabs(d) < 1.5f * h) worst = std::max(worst, std::fabs(v[3] - d) / h);
  }
  return worst;
}

TEST(Solver, SweepsLowerTheEnergyAndFitTheSphere) {
  auto octree = sphereOctree(4);
  for (bool quadratic : {true, false}) {
    SCOPED_TRACE(quadratic ? "squared coupling" : "non-squared coupling");
    // The non-squared sweeps minimise the coupling with twice the weight
    // that the energy gives it (the norm's lagged weight is 1/|d|, the
    // derivative of |d|, where the other terms use half their derivative).
    const float alpha1 = quadratic ? 1.f : 2.f;
    auto grid = DualGrid::createDualGrid(octree, 4);
    const double before = energy(*grid, quadratic, alpha1);
    Options o;
    o.quadratic = quadratic;
    ASSERT_EQ(solve(*grid, 4, o).stats.sweeps, 1);
    const double after_one = energy(*grid, quadratic, alpha1);
    o.min_it = o.max_it = 15;
    solve(*grid, 4, o);
    const double after = energy(*grid, quadratic, alpha1);
    EXPECT_LT(after_one, before);
    EXPECT_LT(after, after_one);
    EXPECT_LT(worstSphereError(*grid, 4), 0.5f);
  }
}

TEST(Solver, CoarseToFineLevelsConvergeToTheSphere) {
  auto octree = sphereOctree(5);
  auto grid = DualGrid::createDualGrid(octree, 3);
  Options o;
  o.min_it = 3;
  o.max_it = 15;
  o.threshold = 1e-3f;
  std::string log;
  for (int level = 3;; ++level) {
    const SolveRun run = solve(*grid, level, o);
    log += run.err;
    if (level == 5) break;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(grid->upgradeDualGridToFinerLevel());
    testing::internal::GetCapturedStderr();
  }
  const float worst = worstSphereError(*grid, 5);
  EXPECT_LT(worst, 0.5f);
  EXPECT_NE(log.find("iteration: 0\t relative change: 0\n"), std::string::npos);
}

TEST(Solver, StoppingRules) {
  struct Case {
    const char* name;
    int min_it, max_it;
    float threshold;
    int max_time;
    int sweeps;
  };
  const Case cases[] = {
      {"one sweep", 1, 1, 1e-9f, 60, 1},
      {"min above max runs min", 4, 2, 1e-9f, 60, 4},
      {"converged after min", 3, 100, 1e9f, 60, 3},
      {"zero budget means no limit", 2, 2, 1e-9f, 0, 2},
      {"negative budget means no limit", 2, 2, 1e-9f, -5, 2},
      {"nothing to do", 0, 0, 1e-9f, 60, 0},
  };
  auto octree = sphereOctree(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = DualGrid::createDualGrid(octree, 3);
    Options o;
    o.min_it = c.min_it;
    o.max_it = c.max_it;
    o.threshold = c.threshold;
    o.max_time = c.max_time;
    const SolveRun run = solve(*grid, 3, o);
    EXPECT_EQ(run.stats.sweeps, c.sweeps);
    EXPECT_FALSE(run.stats.timed_out);
    if (c.sweeps > 0) {
      EXPECT_EQ(run.err.rfind("iteration: 0\t relative change: 0\n", 0), 0u) << run.err;
    }
  }
}

// The loop watches the vertices that place the surface: a disturbance far
// from the surface relaxes over many sweeps without holding the level up,
// while the same disturbance next to the surface does.
TEST(Solver, StopsOnceTheSurfaceSettles) {
  auto octree = sphereOctree(5);
  auto grid = DualGrid::createDualGrid(octree, 5);
  Options o;
  o.min_it = 3;
  o.max_it = 400;
  o.threshold = 1e-3f;
  const SolveRun settle = solve(*grid, 5, o);
  EXPECT_LT(settle.stats.sweeps, 100);
  EXPECT_LT(settle.stats.max_change, o.threshold);
  EXPECT_LT(worstSphereError(*grid, 5), 0.5f);

  const SphereScene scene;
  const float h = std::ldexp(1.f, 21 - 5) * grid->cell_size;
  std::size_t far = grid->values.size(), near = far;
  for (std::size_t k = 0; k < grid->values.size(); ++k) {
    if (!grid->isActive(k)) continue;
    const Eigen::Vector3f p = grid->computeFloatPosition(grid->octree->node_data.keys[k]);
    const float d = (p - scene.centre).norm() - scene.radius;
    if (d > 4.f * h && far == grid->values.size()) far = k;
    if (std::fabs(d) < 0.3f * h && near == grid->values.size()) near = k;
  }
  ASSERT_LT(far, grid->values.size());
  ASSERT_LT(near, grid->values.size());

  o.min_it = 1;
  const Eigen::Vector4f far_value = grid->values[far];
  grid->values[far][3] += 0.5f * h;
  const SolveRun far_run = solve(*grid, 5, o);
  EXPECT_LE(far_run.stats.sweeps, 3);
  EXPECT_GT(far_run.stats.max_change_all, o.threshold);
  grid->values[far] = far_value;

  solve(*grid, 5, o);
  grid->values[near][3] += 0.5f * h;
  const SolveRun near_run = solve(*grid, 5, o);
  EXPECT_GT(near_run.stats.sweeps, 3);
}

// Where v is large and nearly constant over a tetrahedron, |J|^2 of v must
// not cancel to a negative number: with a tiny smoothing constant (data box
// far larger than the grid) the square root of it turned updates into NaN.
TEST(Solver, NearlyConstantFieldStaysFinite) {
  auto octree = sphereOctree(5);
  octree->bbox_max = octree->bbox_min + Eigen::Vector3f::Constant(1e5f);
  auto grid = DualGrid::createDualGrid(octree, 5);
  std::uint32_t state = 12345;
  for (auto& v : grid->values) {
    for (int c = 0; c < 3; ++c) {
      state = state * 1664525u + 1013904223u;
      v[c] = 0.7f + 1e-4f * static_cast<float>(state >> 8) / 16777216.f;
    }
  }
  Options o;
  o.quadratic = false;
  o.min_it = o.max_it = 3;
  const SolveRun run = solve(*grid, 5, o);
  EXPECT_EQ(run.stats.non_finite_updates, 0);
  for (std::size_t k = 0; k < grid->values.size(); ++k) {
    if (!grid->isActive(k)) continue;
    ASSERT_TRUE(grid->values[k].allFinite()) << "node " << k;
  }
}

TEST(Solver, FieldConstraints) {
  auto octree = sphereOctree(3);
  // zero_v: every vertex ends with v = 0, whatever the coupling.
  for (bool quadratic : {true, false}) {
    auto grid = DualGrid::createDualGrid(octree, 3);
    Options o;
    o.zero_v = true;
    o.quadratic = quadratic;
    o.min_it = o.max_it = 2;
    solve(*grid, 3, o);
    for (std::size_t k = 0; k < grid->values.size(); ++k) {
      if (!grid->isActive(k)) continue;
      ASSERT_EQ(grid->values[k].head<3>(), Eigen::Vector3f::Zero()) << "node " << k;
    }
  }

  // A steep u pulls v far beyond unit length; no v may stay longer than
  // sqrt(2), and those cut back have unit length.
  auto grid = DualGrid::createDualGrid(octree, 3);
  for (std::size_t k = 0; k < grid->values.size(); ++k) {
    const Eigen::Vector3f p = grid->computeFloatPosition(octree->node_data.keys[k]);
    grid->values[k] = Eigen::Vector4f(0, 0, 0, 1e5f * p.x());
  }
  Options o;
  o.lambda2 = 0.f;
  solve(*grid, 3, o);
  int unit_length = 0;
  for (std::size_t k = 0; k < grid->values.size(); ++k) {
    if (!grid->isActive(k)) continue;
    const float len = grid->values[k].head<3>().norm();
    EXPECT_LE(len, std::sqrt(2.f) + 1e-5f);
    if (std::fabs(len - 1.f) < 1e-5f) ++unit_length;
  }
  EXPECT_GT(unit_length, 0);
}

// The same complex repeated gives its corners hundreds of tetrahedra.
std::unique_ptr<DualGrid> repeatedComplexGrid(std::shared_ptr<Octree> octree, std::size_t copies) {
  auto grid = test_fixture::makeRegularGrid(std::move(octree), 1);  // one complex, five tetrahedra
  const Complex complex = grid->complexes.at(0);
  grid->complexes.assign(copies, complex);
  return grid;
}

TEST(Solver, VerticesWithManyTetrahedra) {
  auto octree = sphereOctree(1);
  // Four of the eight corners are in four of the five tetrahedra: 400 each,
  // beyond an 8-bit counter. Every vertex is still solved once per sweep.
  auto grid = repeatedComplexGrid(octree, 100);
  for (auto& v : grid->values) v = Eigen::Vector4f(0.5f, 0.5f, 0.5f, 1.f);
  Options o;
  o.min_it = o.max_it = 3;
  EXPECT_EQ(solve(*grid, 1, o).stats.sweeps, 3);
  for (std::size_t k = 0; k < grid->values.size(); ++k) {
    if (!grid->isActive(k)) continue;
    ASSERT_TRUE(grid->values[k].allFinite());
    EXPECT_NE(grid->values[k], Eigen::Vector4f(0.5f, 0.5f, 0.5f, 1.f)) << "vertex never solved: node " << k;
  }

  // Beyond the 16-bit counters the solve is refused instead of wrapping.
  auto huge = repeatedComplexGrid(octree, 20000);
  EXPECT_THROW(solve(*huge, 1, o), std::runtime_error);
}

}  // namespace
