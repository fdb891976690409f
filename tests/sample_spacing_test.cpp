// Local sample spacing from block counts: the clipped-plane area, the
// spacing of planes sampled at known densities in any orientation, mixed
// densities, and counts that do not depend on batches or threads.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "build/sample_spacing.h"
#include "support/thread_count.h"

using namespace vorlax;

using sample_spacing_internal::planeAreaInCube;

namespace {

// Samples on the plane through `centre` with normal `normal`, jittered on a
// square grid of `spacing`, within `radius` of the centre.
std::vector<Point> planeSamples(const Eigen::Vector3d& centre, const Eigen::Vector3d& normal, double spacing,
                                double radius, unsigned seed) {
  const Eigen::Vector3d n = normal.normalized();
  const Eigen::Vector3d u = n.unitOrthogonal(), v = n.cross(u);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  std::vector<Point> points;
  const int steps = static_cast<int>(radius / spacing);
  for (int i = -steps; i <= steps; ++i)
    for (int j = -steps; j <= steps; ++j) {
      const double a = (i + jitter(rng)) * spacing, b = (j + jitter(rng)) * spacing;
      if (a * a + b * b > radius * radius) continue;
      Point p;
      p.position = (centre + a * u + b * v).cast<float>();
      p.normal = n.cast<float>();
      points.push_back(p);
    }
  return points;
}

double medianSpacing(const SampleSpacing& field, const std::vector<Point>& points, double within,
                     const Eigen::Vector3d& centre) {
  std::vector<double> values;
  for (const Point& p : points)
    if ((p.position.cast<double>() - centre).norm() < within) values.push_back(field.spacing(p.position, p.normal));
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

TEST(PlaneAreaInCube, ExactSectionsOfTheCube) {
  const double s3 = std::sqrt(3.0);
  struct Case {
    Eigen::Vector3d point, normal;
    double area;  // of the cube of edge 2
  } cases[] = {
      {{0, 0, 0}, {0, 0, 1}, 4.0},                     // mid-plane
      {{0.3, -0.2, 0.5}, {0, 0, -2}, 4.0},             // any parallel plane, any normal length
      {{0, 0, 0}, {1, 1, 0}, 4.0 * std::sqrt(2.0)},    // diagonal rectangle
      {{0, 0, 0}, {1, 1, 1}, 1.5 * s3 * 2.0},          // regular hexagon, side sqrt(2)
      {{1, 1, 0}, {1, 1, 1}, 0.25 * s3 * 2.0},         // corner cut off through three edge midpoints
  };
  for (const Case& c : cases) EXPECT_NEAR(planeAreaInCube(c.point, c.normal, 1.0), c.area, 1e-9) << c.normal.transpose();
  // Scales with the square of the edge.
  EXPECT_NEAR(planeAreaInCube({0, 0, 0}, {0, 1, 0}, 0.25), 0.25, 1e-12);
}

// A plane sampled with spacing s gives s back, whatever its orientation,
// within a few percent in the median.
TEST(SampleSpacing, RecoversTheSpacingOfPlanesInAnyOrientation) {
  const Eigen::Vector3d normals[] = {{0, 0, 1}, {1, 1, 0}, {1, 2, 3}, {-0.3, 0.9, 0.1}};
  for (const Eigen::Vector3d& normal : normals) {
    const double spacing = 0.01;
    const Eigen::Vector3d centre(0.1, -0.05, 0.02);
    const std::vector<Point> points = planeSamples(centre, normal, spacing, 0.6, 5);
    SampleSpacing field(Eigen::Vector3d::Constant(-1.0), 2.0, points.size());
    field.addBatch(points);
    EXPECT_EQ(field.samplesCounted(), points.size());
    EXPECT_NEAR(medianSpacing(field, points, 0.4, centre), spacing, 0.06 * spacing) << normal.transpose();
  }
}

// Two patches side by side, one sampled 8 times more finely: each keeps its
// own spacing away from the seam.
TEST(SampleSpacing, FollowsTheLocalDensity) {
  std::vector<Point> points = planeSamples({-0.5, 0, 0}, {0, 0, 1}, 0.002, 0.3, 1);
  const std::vector<Point> coarse = planeSamples({0.5, 0, 0}, {0, 0, 1}, 0.016, 0.3, 2);
  points.insert(points.end(), coarse.begin(), coarse.end());
  SampleSpacing field(Eigen::Vector3d::Constant(-1.0), 2.0, points.size());
  field.addBatch(points);
  EXPECT_NEAR(medianSpacing(field, points, 0.15, {-0.5, 0, 0}), 0.002, 0.15 * 0.002);
  EXPECT_NEAR(medianSpacing(field, points, 0.15, {0.5, 0, 0}), 0.016, 0.15 * 0.016);
}

// Counts, hence spacings and levels, are the same whether the samples come
// in one batch or several and whatever the thread count, also when the
// memory bound drops a level part way through a batch; samples outside the
// cube or unusable are not counted.
TEST(SampleSpacing, SameCountsForAnyBatchesAndThreads) {
  std::vector<Point> points = planeSamples({0, 0, 0}, {1, 2, 2}, 0.004, 0.7, 3);
  Point outside;
  outside.position = {5.f, 0.f, 0.f};
  outside.normal = {0.f, 0.f, 1.f};
  Point unusable = points[0];
  unusable.confidence = 0.f;
  points.push_back(outside);
  points.push_back(unusable);

  const std::uint64_t bounds[] = {SampleSpacing::kMaxLevelBlocks, 20000};
  for (const std::uint64_t bound : bounds) {
    SCOPED_TRACE(bound);
    SampleSpacing whole(Eigen::Vector3d::Constant(-1.0), 2.0, points.size(), bound);
    whole.addBatch(points);
    EXPECT_EQ(whole.samplesCounted(), points.size() - 2);

    struct Split {
      int threads;
      std::vector<std::size_t> cut;
    } splits[] = {{1, {0, points.size() / 5, points.size() / 2, points.size()}},
                  {3, {0, 1000, 2000, points.size() / 3, points.size()}}};
    for (const Split& split : splits) {
      SampleSpacing parts(Eigen::Vector3d::Constant(-1.0), 2.0, points.size(), bound);
      {
        const test_support::ThreadCount count(split.threads);
        for (std::size_t k = 0; k + 1 < split.cut.size(); ++k)
          parts.addBatch(std::vector<Point>(points.begin() + split.cut[k], points.begin() + split.cut[k + 1]));
      }

      ASSERT_EQ(parts.finestLevel(), whole.finestLevel());
      EXPECT_EQ(parts.blocksCounted(), whole.blocksCounted());
      for (std::size_t i = 0; i < points.size(); i += 97) {
        EXPECT_EQ(parts.spacing(points[i].position, points[i].normal),
                  whole.spacing(points[i].position, points[i].normal));
        for (int level = 1; level <= whole.finestLevel(); ++level)
          EXPECT_EQ(parts.blockCount(points[i].position, level), whole.blockCount(points[i].position, level));
      }
    }
  }
}

// The counts' memory does not grow with the input: sixteen times the
// samples on the same plane hold no more than the bound allows, the finest
// level stops where its blocks would pass it, and the spacing, from blocks
// of more samples, is as accurate.
TEST(SampleSpacing, MemoryBoundedWhateverTheSampleCount) {
  const std::uint64_t bound = 16384;
  const Eigen::Vector3d centre(0.05, 0.02, -0.03), normal(1, 3, 2);
  for (const double spacing : {0.004, 0.001}) {
    SCOPED_TRACE(spacing);
    const std::vector<Point> points = planeSamples(centre, normal, spacing, 0.6, 6);
    SampleSpacing field(Eigen::Vector3d::Constant(-1.0), 2.0, points.size(), bound);
    for (std::size_t first = 0; first < points.size(); first += 100000)
      field.addBatch(std::vector<Point>(points.begin() + first,
                                        points.begin() + std::min(points.size(), first + 100000)));
    EXPECT_LE(field.blocksCounted(), 4 * bound);
    // 16 to 32 bytes per block, and the first slots of every shard.
    EXPECT_LT(field.bytes(), 32 * 4 * bound + (SampleSpacing::kMaxCountLevel + 1) * 16 * 64 * 12);
    EXPECT_NEAR(medianSpacing(field, points, 0.4, centre), spacing, 0.06 * spacing);
    SampleSpacing unbounded(Eigen::Vector3d::Constant(-1.0), 2.0, points.size());
    unbounded.addBatch(points);
    if (spacing < 0.002) EXPECT_LT(field.finestLevel(), unbounded.finestLevel());
  }
}

// A sample far from the others is alone in its block at every fine level;
// the memory bound drops the levels where most samples sit alone.
TEST(SampleSpacing, IsolatedSamplesAndBoundedLevels) {
  std::vector<Point> points = planeSamples({0, 0, 0}, {0, 0, 1}, 0.001, 0.3, 4);
  Point far;
  far.position = {0.9f, 0.9f, 0.9f};
  far.normal = {1.f, 0.f, 0.f};
  points.push_back(far);
  SampleSpacing field(Eigen::Vector3d::Constant(-1.0), 2.0, points.size());
  field.addBatch(points);
  ASSERT_GE(field.finestLevel(), 4);
  EXPECT_LT(field.finestLevel(), SampleSpacing::kMaxCountLevel);
  EXPECT_EQ(field.blockCount(far.position, field.finestLevel()), 1u);
  EXPECT_GT(field.blockCount(points[0].position, 4), 1000u);
  // Outside the cube or not finite: no spacing.
  EXPECT_EQ(field.spacing({3.f, 0.f, 0.f}, {0.f, 0.f, 1.f}), 0.0);
  EXPECT_EQ(field.spacing({NAN, 0.f, 0.f}, {0.f, 0.f, 1.f}), 0.0);
}
