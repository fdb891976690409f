// The builder's result must not depend on how the input is split into
// batches nor on the number of threads: the same records (up to float
// rounding) for any batch size, and byte-identical octree files for any
// thread count.
#include <gtest/gtest.h>

#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "../bench/octree_compare.h"
#include "build/balance.h"
#include "build/histograms.h"
#include "build/node_data.h"
#include "build/point_density.h"
#include "octree/octree.h"
#include "octree_file/octree_file.h"
#include "support/run_command.h"
#include "support/thread_count.h"
#include "support/scratch_dir.h"

using namespace vorlax;

namespace fs = std::filesystem;
using namespace test_support;

namespace {


// A noisy sphere at two sample scales whose normals scatter by up to about
// 30 degrees, a third of them turned into the tangent plane, so that leaves
// gather several orientation clusters and the merging decides how many
// remain.
std::vector<Point> scatteredSphere(std::size_t n) {
  std::vector<Point> points(n);
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss;
  std::uniform_real_distribution<float> uniform(0.f, 1.f);
  for (std::size_t i = 0; i < n; ++i) {
    Point& p = points[i];
    Eigen::Vector3f d(gauss(rng), gauss(rng), gauss(rng));
    d.normalize();
    p.scale = i % 5 == 0 ? 0.12f : 0.04f;
    p.position = d * (1.f + 0.01f * gauss(rng));
    Eigen::Vector3f tilt(gauss(rng), gauss(rng), gauss(rng));
    p.normal = (d + 0.5f * uniform(rng) * tilt.normalized()).normalized();
    // Every third sample's normal lies in the tangent plane.
    if (i % 3 == 0) p.normal = d.cross(tilt).normalized();
    p.confidence = 0.5f + uniform(rng);
    p.color << static_cast<unsigned char>(i % 256), 100, 200;
  }
  return points;
}

// The builder's stages up to the histograms, on the points in `batches`
// batches of about equal size, with density threshold 5 and filter radius 1
// (distances along the bisectors or not).
std::unique_ptr<Octree> buildInMemory(const std::vector<Point>& points, int batches, bool bisectors) {
  const float density_threshold = 5.f;
  const HistogramOptions options{1.f, bisectors};
  auto octree = std::make_unique<Octree>(Eigen::Vector3f(-1.2f, -1.2f, -1.2f), Eigen::Vector3f(1.2f, 1.2f, 1.2f));
  std::vector<Point> work(points);
  addPointDensity(*octree, work);
  computeInnerNodesDensity(*octree);
  removeLeavesBelowThreshold(*octree, density_threshold);
  initAttributes(*octree);
  balanceToNodeData(*octree);
  computeScaleFunction(*octree);
  LeafList leaves;
  computeListOfLeafNodes(leaves, *octree);
  const std::size_t per_batch = (points.size() + batches - 1) / batches;
  auto forEachBatch = [&](std::size_t from, const auto& process) {
    for (std::size_t first = from; first < points.size(); first += per_batch) {
      work.assign(points.begin() + first, points.begin() + std::min(points.size(), first + per_batch));
      process(work);
    }
  };
  // As the builder does: several batches are gathered into the store and
  // the records written after the last; bisector distances are measured
  // along the sums of the whole supports, summed beforehand over all
  // batches but the first.
  std::unique_ptr<SupportSumsStore> whole;
  if (batches > 1) whole = std::make_unique<SupportSumsStore>(leaves.size());
  if (whole && bisectors)
    forEachBatch(per_batch,
                 [&](std::vector<Point>& batch) { computeSupportSums(*octree, leaves, batch, *whole, options); });
  forEachBatch(0, [&](std::vector<Point>& batch) {
    computeHistogramsGather(*octree, leaves, batch, whole.get(), options);
  });
  if (whole) writeSupportRecords(*octree, leaves, *whole, options);
  computeInnerNodesHistograms(*octree);
  computeManhattanDistance(*octree, density_threshold);
  return octree;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}



}  // namespace

// The two ways of measuring a sample's signed distance: along the bisector
// of its normal and its side's mean normal (the default), and along its
// normal alone (octree archive version 2).
struct DistanceMode {
  bool bisectors;
  const char* name;
};

void PrintTo(const DistanceMode& mode, std::ostream* out) { *out << mode.name; }

class ByDistanceMode : public ::testing::TestWithParam<DistanceMode> {};

// Every batch is gathered into the store, in float and double, and a leaf
// record is written once after the last batch; with bisector distances
// every batch is measured along the mean normals of the whole supports, and
// the leaf records take their clusters and weights from the same sums. The
// records are those of one batch up to one rounding to half, even though
// the samples come in random order, so that nearly every support is split
// over the batches.
TEST_P(ByDistanceMode, BatchSizeChangesNoRecord) {
  const bool bisectors = GetParam().bisectors;
  const std::vector<Point> points = scatteredSphere(30000);
  const auto one = buildInMemory(points, 1, bisectors);
  const auto& nd = one->node_data;
  ASSERT_GT(nd.histograms.size(), 100u);
  // Leaves with several scattered normals keep more than one cluster.
  EXPECT_GT(octree_compare::compareOctrees(*one, *one).mean_clusters[0], 1.3);

  // A third of the supports get samples from both halves of the input (the
  // others hold a few samples at most).
  LeafList leaves;
  computeListOfLeafNodes(leaves, *one);
  SupportSumsStore first_half(leaves.size()), all(leaves.size());
  std::vector<Point> batch(points.begin(), points.begin() + points.size() / 2);
  computeSupportSums(*one, leaves, batch, first_half);
  batch = points;
  computeSupportSums(*one, leaves, batch, all);
  std::size_t split = 0, reached = 0;
  SeedSums part, whole;
  for (std::size_t li = 0; li < leaves.size(); ++li) {
    first_half.load(li, part);
    all.load(li, whole);
    if (whole.total() == 0) continue;
    ++reached;
    if (part.total() > 0 && part.total() < whole.total()) ++split;
  }
  EXPECT_GT(split * 4, reached);

  for (int batches : {2, 5}) {
    const auto several = buildInMemory(points, batches, bisectors);
    const octree_compare::Differences d = octree_compare::compareOctrees(*one, *several);
    EXPECT_TRUE(d.same_nodes) << batches << " batches";
    EXPECT_EQ(d.presence, 0u) << batches << " batches";
    EXPECT_EQ(d.cluster_count, 0u) << batches << " batches\n" << d;
    EXPECT_EQ(d.manhattan, 0u) << batches << " batches\n" << d;
    EXPECT_LE(d.max_value_difference, 4e-3) << batches << " batches\n" << d;
  }
}

TEST_P(ByDistanceMode, ThreadCountChangesNoByte) {
  const bool bisectors = GetParam().bisectors;
  const std::vector<Point> points = scatteredSphere(20000);
  std::unique_ptr<Octree> serial, parallel;
  {
    ThreadCount threads(1);
    serial = buildInMemory(points, 2, bisectors);
  }
  {
    ThreadCount threads(2);
    parallel = buildInMemory(points, 2, bisectors);
  }
  const auto& a = serial->node_data;
  const auto& b = parallel->node_data;
  ASSERT_EQ(a.keys, b.keys);
  EXPECT_EQ(a.histogram_idx, b.histogram_idx);
  ASSERT_EQ(a.histograms.size(), b.histograms.size());
  EXPECT_EQ(std::memcmp(a.histograms.data(), b.histograms.data(), a.histograms.size() * sizeof(Voxel)), 0);
  // Records follow the node order.
  std::int32_t previous = -1;
  for (std::int32_t index : a.histogram_idx) {
    if (index < 0) continue;
    EXPECT_EQ(index, previous + 1);
    previous = index;
  }
}

TEST(BuilderReproducibility, OctreeFileIsByteIdenticalAcrossRunsAndThreads) {
  const test_support::ScratchDir scratch_dir("repro");
  const fs::path& dir = scratch_dir.path();
  const std::string points = (dir / "points.ply").string();
  auto r = runCommand("cd " + dir.string() + " && " + binary("vorlax_sample") +
                      " --scene multiscale --points 30000 --seed 5 -o " + points);
  ASSERT_EQ(r.status, 0) << r.output;
  std::string files[3];
  const int threads[3] = {1, 2, 2};
  for (int i = 0; i < 3; ++i) {
    const fs::path out = dir / ("run" + std::to_string(i) + ".oct");
    r = runCommand("cd " + dir.string() + " && OMP_NUM_THREADS=" + std::to_string(threads[i]) + " " +
                   binary("vorlax_octree") + " -o " + out.string() + " " + points);
    ASSERT_EQ(r.status, 0) << r.output;
    files[i] = readFile(out);
    ASSERT_FALSE(files[i].empty());
  }
  EXPECT_TRUE(files[0] == files[1]) << "1 and 2 threads give different files";
  EXPECT_TRUE(files[1] == files[2]) << "two runs with 2 threads give different files";
}

// The user's memory setting does not change the octree: the smallest input
// that the least batch size (2^20 points) splits, built in one batch and in
// two, gives the same nodes, clusters and Manhattan distances, and every
// record's values within 0.004 of its weight.
TEST_P(ByDistanceMode, BatchSizeOptionChangesNoRecord) {
  const test_support::ScratchDir scratch_dir("batches_" + std::string(GetParam().name));
  const fs::path& dir = scratch_dir.path();
  const std::string points = (dir / "points.ply").string();
  auto r = runCommand(binary("vorlax_sample") + " --scene multiscale --points 1100000 --seed 5 -o " + points);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string mode = GetParam().bisectors ? "" : " --no-curvature-correction";
  std::unique_ptr<Octree> octrees[2];
  const char* batch_sizes[2] = {"16777216", "1048576"};
  for (int i = 0; i < 2; ++i) {
    const std::string out = (dir / ("batch" + std::to_string(i) + ".oct")).string();
    r = runCommand("cd " + dir.string() + " && OMP_NUM_THREADS=2 " + binary("vorlax_octree") + mode +
                   " --batch-size " + batch_sizes[i] + " -o " + out + " " + points);
    ASSERT_EQ(r.status, 0) << r.output;
    octrees[i] = loadOctree(out);
  }
  EXPECT_EQ(octrees[0]->bisector_distances, GetParam().bisectors);
  const octree_compare::Differences d = octree_compare::compareOctrees(*octrees[0], *octrees[1]);
  ASSERT_TRUE(d.same_nodes) << d;
  EXPECT_GT(d.records, 1000000u) << d;
  EXPECT_EQ(d.presence, 0u) << d;
  EXPECT_EQ(d.cluster_count, 0u) << d;
  EXPECT_EQ(d.manhattan, 0u) << d;
  EXPECT_LE(d.max_value_difference, 4e-3) << d;
}

INSTANTIATE_TEST_SUITE_P(BuilderReproducibility, ByDistanceMode,
                         ::testing::Values(DistanceMode{true, "bisectors"}, DistanceMode{false, "plain"}),
                         [](const ::testing::TestParamInfo<DistanceMode>& info) { return info.param.name; });
