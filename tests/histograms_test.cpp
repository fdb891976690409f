// Histogram gathering, inner-node merging and finalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "build/balance.h"
#include "build/histograms.h"
#include "build/node_data.h"
#include "build/octree_checks.h"
#include "build/point_density.h"
#include "log_capture.h"
#include "octree/octree.h"
#include "octree/voxel.h"

#include "support/octree_keys.h"

using namespace vorlax;

namespace {


// Kernel value at the leaf centre for h = 1: 315 / (64 pi).
constexpr float kCentreWeight = 1.5666814f;

using test_support::keyOf;

// A finished uniform tree of level-`level` leaves in the unit box (cube edge
// 1.1), in the Index phase with scales computed.
struct UniformTree {
  Octree octree{Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 1, 1)};
  LeafList leaves;
  explicit UniformTree(int level) {
    for (int l = 0; l <= level; ++l) {
      const int n = 1 << l;
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            NodeAttribute a;
            a.leaf = l == level;
            a.original_level = l == level ? l : 255;
            octree.hashmap.insert(keyOf(x, y, z, l), a.toValue());
          }
    }
    initNodeData(octree);
    computeScaleFunction(octree);
    computeListOfLeafNodes(leaves, octree);
  }
  std::int64_t index(std::uint64_t key) const { return octree.findNodeIndex(key); }
  const Voxel* record(std::uint64_t key) const {
    const std::int32_t h = octree.node_data.histogram_idx[index(key)];
    return h < 0 ? nullptr : &octree.node_data.histograms[h];
  }
  Eigen::Vector3f center(std::uint64_t key) const {
    return octree.computeVoxelCenter(Octree::computeCoord(key));
  }
};

Point makePoint(const Eigen::Vector3f& position, const Eigen::Vector3f& normal, float scale) {
  Point p;
  p.position = position;
  p.normal = normal;
  p.scale = scale;
  p.confidence = 1.f;
  p.color << 255, 0, 0;
  return p;
}

// Mean signed distance that a histogram encodes.
float histogramMean(const FatVoxel& v) {
  float sum = 0.f, weighted = 0.f;
  for (int k = 0; k < 8; ++k) {
    sum += v.distance_hist[k];
    weighted += v.distance_hist[k] * Voxel::distance_hist_bin_center[k];
  }
  return weighted / sum;
}

float histogramTotal(const FatVoxel& v) {
  float sum = 0.f;
  for (float x : v.distance_hist) sum += x;
  return sum;
}

bool allFinite(const Voxel& v) {
  const FatVoxel f(v);
  bool ok = std::isfinite(f.hist_sum) && std::isfinite(f.r) && std::isfinite(f.g) && std::isfinite(f.b);
  for (float x : f.distance_hist) ok = ok && std::isfinite(x);
  for (const auto& o : f.orientations) ok = ok && std::isfinite(o.weight) && o.dir.allFinite();
  return ok;
}

}  // namespace

TEST(HistogramHelpers, DistanceBinning) {
  struct Case {
    float t;
    float expected[8];
  } cases[] = {
      {-5.f, {1, 0, 0, 0, 0, 0, 0, 0}},        // below the first centre: all in bin 0
      {-1.75f, {1, 0, 0, 0, 0, 0, 0, 0}},
      {0.f, {0, 0, 0, 0.5f, 0.5f, 0, 0, 0}},   // halfway between two centres
      {0.75f, {0, 0, 0, 0, 0, 1, 0, 0}},       // on a centre
      {1.f, {0, 0, 0, 0, 0, 0.5f, 0.5f, 0}},
      {1.5f, {0, 0, 0, 0, 0, 0, 0.5f, 0.5f}},
      {9.f, {0, 0, 0, 0, 0, 0, 0, 1}},
      {std::numeric_limits<float>::quiet_NaN(), {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    float hist[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    build_tree_internal::addToDistanceHistogram(hist, c.t, 1.f);
    for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(hist[k], c.expected[k]) << "t=" << c.t << " bin " << k;
  }
}

// Cells beyond the minimum weight's radius are skipped whole, so the radius
// must never cut off a point whose weight, computed in float as the gather
// does, reaches 0.001; and it should not be much larger than needed.
TEST(HistogramHelpers, MinimumWeightRadiusIsTightAndNeverShort) {
  for (const float h : {0.25f, 0.5f, 1.f, 2.f, 3.f, 4.f}) {
    SCOPED_TRACE(h);
    const float kc = static_cast<float>(315.0 / (201.06192982974676 * std::pow(double(h), 9)));
    const float h2 = h * h;
    auto weight = [&](float q) {
      const float r = std::max(h2 - q, 0.f);
      return r * r * r * kc;
    };
    const float radius = build_tree_internal::minimumWeightRadius(h, kc);
    ASSERT_GT(radius, 0.f);
    ASSERT_LE(radius, h * 1.0002f);
    // Every float q from just beyond the radius on fails the weight test.
    float q = radius * radius;
    for (int i = 0; i < 2000; ++i) {
      q = std::nextafter(q, 100.f);
      ASSERT_LT(weight(q), 0.001f) << "q " << q;
    }
    const float inside = radius * (1.f - 3e-4f);
    EXPECT_GE(weight(inside * inside), 0.001f);
  }
}

TEST(HistogramHelpers, PointLevelIsNeverFinerThanTheDeepestLeaf) {
  EXPECT_EQ(build_tree_internal::pointCellLevel(10, 1.f), 10);
  EXPECT_EQ(build_tree_internal::pointCellLevel(10, 3.f), 8);
  EXPECT_EQ(build_tree_internal::pointCellLevel(10, 0.5f), 10);
  EXPECT_EQ(build_tree_internal::pointCellLevel(10, 2.f), 9);
  EXPECT_EQ(build_tree_internal::pointCellLevel(1, 4.f), 0);
}

TEST(HistogramGather, PlaneGivesSignedDistancesAndOneOrientation) {
  UniformTree t(3);
  const float s = t.octree.voxel_size[3];
  const Eigen::Vector3f n = Eigen::Vector3f(0.6f, 0.f, 0.8f);
  const Eigen::Vector3f p0(0.5f, 0.5f, 0.43f);
  const Eigen::Vector3f e1(0.8f, 0.f, -0.6f), e2(0.f, 1.f, 0.f);
  std::vector<Point> points;
  for (float u = -0.55f; u <= 0.55f; u += 0.02f)
    for (float v = -0.5f; v <= 0.5f; v += 0.02f) points.push_back(makePoint(p0 + u * e1 + v * e2, n, s));

  computeHistogramsGather(t.octree, t.leaves, points);
  EXPECT_TRUE(points.empty()) << "the gather consumes its batch";
  EXPECT_EQ(points.capacity(), 0u);

  int checked = 0;
  for (const std::uint32_t leaf_index : t.leaves) {
    const std::uint64_t leaf_key = t.octree.node_data.keys[leaf_index];
    const Eigen::Vector3f c = t.center(leaf_key);
    const float expected_t = (c - p0).dot(n) / s;
    const float u = (c - p0).dot(e1), v = (c - p0).dot(e2);
    const Voxel* rec = t.record(leaf_key);
    if (std::fabs(expected_t) > 1.01f) {
      EXPECT_EQ(rec, nullptr) << "leaf farther than R from the plane";
      continue;
    }
    if (std::fabs(expected_t) > 0.9f || std::fabs(u) > 0.4f || std::fabs(v) > 0.35f) continue;
    ASSERT_NE(rec, nullptr);
    const FatVoxel f(*rec);
    EXPECT_NEAR(histogramMean(f), expected_t, 0.01f);
    EXPECT_NEAR(histogramTotal(f), f.hist_sum, 0.01f * f.hist_sum);
    EXPECT_GT(f.orientations[0].weight, 0.f);
    EXPECT_GT(f.orientations[0].dir.dot(n), 0.999f);
    for (int k = 1; k < 10; ++k) EXPECT_EQ(f.orientations[k].weight, 0.f);
    EXPECT_NEAR(f.r / f.hist_sum, 1.f, 0.01f);
    EXPECT_NEAR(f.b, 0.f, 1e-6f);
    ++checked;
  }
  EXPECT_GT(checked, 20);

  // Inner nodes: the mean of the children, re-expressed around the parent.
  computeInnerNodesHistograms(t.octree);
  const auto& nd = t.octree.node_data;
  int inner_checked = 0;
  for (std::size_t i = 0; i < nd.keys.size(); ++i) {
    if (nd.is_leaf[i]) continue;
    bool child_record = false;
    float child_sum = 0.f;
    int children = 0;
    for (unsigned j = 0; j < 8; ++j) {
      const Voxel* r = t.record(childKey(nd.keys[i], j));
      if (r == nullptr) continue;
      child_record = true;
      const float w = halfToFloat(r->hist_sum);
      if (w > 0.001f) {
        child_sum += w;
        ++children;
      }
    }
    ASSERT_EQ(nd.histogram_idx[i] != -1, child_record) << "key " << nd.keys[i];
    if (children == 0) continue;
    const FatVoxel f(nd.histograms[nd.histogram_idx[i]]);
    EXPECT_NEAR(f.hist_sum, child_sum / children, 0.01f * f.hist_sum);
    const float expected_t = (t.center(nd.keys[i]) - p0).dot(n) / nd.scale[i];
    if (keyLevel(nd.keys[i]) == 2 && std::fabs(expected_t) < 0.5f) {
      EXPECT_NEAR(histogramMean(f), expected_t, 0.1f) << "key " << nd.keys[i];
      EXPECT_GT(f.orientations[0].dir.dot(n), 0.99f);
      ++inner_checked;
    }
  }
  EXPECT_GT(inner_checked, 3);
  EXPECT_EQ(build_tree_internal::checkFinalTree(t.octree), std::vector<std::string>{});
}

// Mean over the leaves within half a scale of the surface of (histogram mean
// - true signed distance), in units of the leaf scale, for samples of
// `surface` gathered into a level-4 tree with filter radius 3.
template <class Surface>
float meanHistogramOffset(bool correct, const std::vector<Point>& samples, Surface surface) {
  const HistogramOptions options{3.f, correct};
  UniformTree t(4);
  std::vector<Point> points = samples;
  computeHistogramsGather(t.octree, t.leaves, points, nullptr, options);
  float sum = 0.f;
  int n = 0;
  for (const std::uint32_t leaf_index : t.leaves) {
    const std::uint64_t key = t.octree.node_data.keys[leaf_index];
    const float s = t.octree.node_data.scale[leaf_index];
    const float delta = surface(t.center(key)) / s;
    const Voxel* rec = t.record(key);
    if (std::fabs(delta) > 0.5f || rec == nullptr) continue;
    sum += histogramMean(FatVoxel(*rec)) - delta;
    ++n;
  }
  EXPECT_GT(n, 50);
  return sum / static_cast<float>(std::max(n, 1));
}

// On a sphere, distances along the samples' normals alone put every leaf
// about d^2 / 2R too far inside (d the tangential distance of a sample,
// R the radius): the zero of the histograms moves outwards. Measured along
// the bisector with the mean normal the offset is gone.
TEST(HistogramGather, CurvatureCorrectionRemovesTheOffsetOnASphere) {
  const Eigen::Vector3f centre(0.5f, 0.5f, 0.5f);
  const float radius = 0.3f;
  std::vector<Point> samples;
  const int n = 40000;
  for (int i = 0; i < n; ++i) {  // a Fibonacci sphere: evenly spread directions
    const float z = 1.f - 2.f * (static_cast<float>(i) + 0.5f) / n;
    const float phi = 2.3999632f * static_cast<float>(i);
    const float r = std::sqrt(1.f - z * z);
    const Eigen::Vector3f dir(r * std::cos(phi), r * std::sin(phi), z);
    samples.push_back(makePoint(centre + radius * dir, dir, 0.05f));
  }
  auto sphere = [&](const Eigen::Vector3f& p) { return (p - centre).norm() - radius; };
  const float plain = meanHistogramOffset(false, samples, sphere);
  const float corrected = meanHistogramOffset(true, samples, sphere);
  EXPECT_LT(plain, -0.1f);
  EXPECT_LT(std::fabs(corrected), 0.03f) << "without the correction " << plain;
}

// Gathers `samples` with filter radius h into `plain` without and into
// `corrected` with the curvature correction.
static void gatherWithAndWithoutCorrection(const std::vector<Point>& samples, float h, UniformTree& plain,
                                           UniformTree& corrected) {
  for (const bool on : {false, true}) {
    std::vector<Point> points = samples;
    UniformTree& tree = on ? corrected : plain;
    computeHistogramsGather(tree.octree, tree.leaves, points, nullptr, HistogramOptions{h, on});
  }
}

// A thin sheet: the two sides lie 0.6 leaf scales apart with opposite
// normals, so every support holds samples of both. Each side is measured
// along its own normal, with or without the correction: the far side's
// samples never tilt the near side's distances.
TEST(HistogramGather, CurvatureCorrectionKeepsTheSidesOfAThinSheetApart) {
  const float s = 1.1f / 16.f;
  const float z0 = 0.52f, z1 = z0 + 0.6f * s;
  std::vector<Point> samples;
  for (float x = 0.05f; x < 0.95f; x += 0.01f)
    for (float y = 0.05f; y < 0.95f; y += 0.01f) {
      samples.push_back(makePoint(Eigen::Vector3f(x, y, z0), Eigen::Vector3f(0, 0, -1), 0.05f));
      samples.push_back(makePoint(Eigen::Vector3f(x, y, z1), Eigen::Vector3f(0, 0, 1), 0.05f));
    }
  UniformTree plain(4), corrected(4);
  gatherWithAndWithoutCorrection(samples, 3.f, plain, corrected);
  int compared = 0;
  for (const std::uint32_t leaf_index : plain.leaves) {
    const std::uint64_t key = plain.octree.node_data.keys[leaf_index];
    const Voxel* a = plain.record(key);
    const Voxel* b = corrected.record(key);
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a == nullptr) continue;
    const FatVoxel fa(*a), fb(*b);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(fa.distance_hist[k], fb.distance_hist[k], 2e-3f * fa.hist_sum);
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

// A support with more survivors than a leaf keeps (2^18) is walked a second
// time for the histogram: it must read like the single walk without the
// correction, which a plane does not change.
TEST(HistogramGather, CurvatureCorrectionOfAFullSupport) {
  const std::uint64_t leaf = keyOf(3, 4, 2, 3);
  const Eigen::Vector3f n = Eigen::Vector3f(0.f, 0.6f, 0.8f);
  const Eigen::Vector3f e1(1.f, 0.f, 0.f), e2(0.f, 0.8f, -0.6f);
  std::vector<Point> samples;
  UniformTree probe(3);
  const Eigen::Vector3f p0 = probe.center(leaf) - 0.03f * n;
  const float s = probe.octree.voxel_size[3];
  for (int i = 0; i < 600; ++i)
    for (int j = 0; j < 600; ++j)
      samples.push_back(makePoint(p0 + (-0.12f + 0.0004f * i) * e1 + (-0.12f + 0.0004f * j) * e2, n, 0.01f));
  UniformTree plain(3), corrected(3);
  gatherWithAndWithoutCorrection(samples, 1.f, plain, corrected);
  ASSERT_NE(corrected.record(leaf), nullptr);
  const FatVoxel a(*plain.record(leaf)), b(*corrected.record(leaf));
  EXPECT_NEAR(histogramMean(b), 0.03f / s, 0.01f);
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(a.distance_hist[k], b.distance_hist[k], 2e-3f * a.hist_sum);
  EXPECT_EQ(a.hist_sum, b.hist_sum);
}

TEST(HistogramGather, RecordsAreCappedAfterTheLastBatch) {
  UniformTree t(3);
  const std::uint64_t leaf = keyOf(3, 4, 2, 3);
  const float s = t.octree.voxel_size[3];
  const std::vector<Point> batch(200, makePoint(t.center(leaf), Eigen::Vector3f(0, 0, 1), s));

  // Between batches the record sums up uncapped, so that the split of the
  // input into batches does not change the proportions.
  float batch_sum = 0.f;
  for (int round = 0; round < 2; ++round) {
    std::vector<Point> points = batch;
    computeHistogramsGather(t.octree, t.leaves, points);
    const auto& idx = t.octree.node_data.histogram_idx;
    ASSERT_EQ(std::count_if(idx.begin(), idx.end(), [](std::int32_t h) { return h >= 0; }), 1)
        << "only the leaf at the points gets a record";
    const FatVoxel f(*t.record(leaf));
    if (round == 0) batch_sum = f.hist_sum;
    EXPECT_NEAR(f.hist_sum, batch_sum * (round + 1), 0.01f * batch_sum);
  }
  EXPECT_GT(batch_sum, 128.f);

  computeInnerNodesHistograms(t.octree);
  const Voxel* rec = t.record(leaf);
  ASSERT_NE(rec, nullptr);
  const FatVoxel f(*rec);
  EXPECT_EQ(f.hist_sum, 128.f);
  // Signed distance 0 lies halfway between the centres of bins 3 and 4.
  EXPECT_NEAR(f.distance_hist[3], 64.f, 0.1f);
  EXPECT_NEAR(f.distance_hist[4], 64.f, 0.1f);
  EXPECT_NEAR(f.r, 128.f, 0.2f);
  EXPECT_NEAR(f.orientations[0].weight, 128.f, 0.2f);
  EXPECT_EQ(rec->orientations[0].theta, 0);
}

TEST(HistogramGather, KernelSupportAndScaleRules) {
  struct Case {
    const char* name;
    float offset;        // along x from the leaf centre, in leaf edges
    float scale_factor;  // point scale / leaf scale
    float expected_sum;  // hist_sum of the leaf, 0 = no record
  } cases[] = {
      {"at the centre", 0.f, 1.f, kCentreWeight},
      {"exactly at distance R", 1.f, 1.f, 0.f},
      {"half scale equal to the leaf scale", 0.f, 2.f, 8.f * kCentreWeight},
      {"half scale above the leaf scale", 0.f, 2.2f, 0.f},
      {"finer point weighs less", 0.f, 0.5f, 0.125f * kCentreWeight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniformTree t(3);
    const std::uint64_t leaf = keyOf(4, 4, 4, 3);
    const float s = t.octree.voxel_size[3];
    std::vector<Point> points = {
        makePoint(t.center(leaf) + Eigen::Vector3f(c.offset * s, 0, 0), Eigen::Vector3f(1, 0, 0), c.scale_factor * s)};
    computeHistogramsGather(t.octree, t.leaves, points);
    const Voxel* rec = t.record(leaf);
    if (c.expected_sum == 0.f) {
      EXPECT_EQ(rec, nullptr);
    } else {
      ASSERT_NE(rec, nullptr);
      EXPECT_NEAR(halfToFloat(rec->hist_sum), c.expected_sum, 0.002f * c.expected_sum);
    }
  }
}

// Gathered into the support store, samples that come in several batches
// give the records of one batch, also when a support's weight passes the
// limit that keeps the sums finite between batches (along bisectors the
// batches are then all scaled by the same factor; along the samples'
// normals the sums are scaled once, after the last batch).
TEST(HistogramGather, SupportSumsGiveTheRecordsOfOneBatch) {
  const std::uint64_t leaf = keyOf(3, 4, 2, 3);
  const UniformTree shape(3);
  const float s = shape.octree.voxel_size[3];
  for (const bool bisectors : {true, false})
  for (const float confidence : {1.f, 1000.f}) {
    const HistogramOptions options{1.f, bisectors};
    // A gently curved patch around the leaf centre.
    std::vector<Point> points;
    for (int i = 0; i < 240; ++i) {
      const float u = 0.03f * float(i % 16 - 8) * s, v = 0.05f * float(i / 16 - 7) * s;
      const Eigen::Vector3f offset(u, v, 0.2f * s * std::sin(float(i)));
      const Eigen::Vector3f normal = Eigen::Vector3f(0.2f * u / s, -0.3f * v / s, 1).normalized();
      points.push_back(makePoint(shape.center(leaf) + offset, normal, s));
      points.back().confidence = confidence;
      points.back().color << static_cast<unsigned char>(i), 20, 200;
    }
    FatVoxel results[2];
    for (const int batches : {1, 3}) {
      UniformTree t(3);
      const std::size_t per_batch = points.size() / batches;
      auto forEachBatch = [&](int from, const auto& process) {
        for (int b = from; b < batches; ++b) {
          std::vector<Point> batch(points.begin() + b * per_batch, points.begin() + (b + 1) * per_batch);
          process(batch);
        }
      };
      SupportSumsStore whole(t.leaves.size());
      if (batches > 1 && bisectors) {
        // All batches but the first, as the builder does.
        forEachBatch(1, [&](std::vector<Point>& batch) { computeSupportSums(t.octree, t.leaves, batch, whole, options); });
        const std::size_t li =
            std::find(t.leaves.begin(), t.leaves.end(), std::uint32_t(t.index(leaf))) - t.leaves.begin();
        SeedSums sums;
        whole.load(li, sums);
        EXPECT_EQ(sums.total() > 32768.0, confidence > 1.f) << sums.total();
      }
      forEachBatch(0, [&](std::vector<Point>& batch) {
        computeHistogramsGather(t.octree, t.leaves, batch, batches > 1 ? &whole : nullptr, options);
      });
      if (batches > 1) writeSupportRecords(t.octree, t.leaves, whole, options);
      computeInnerNodesHistograms(t.octree);
      ASSERT_NE(t.record(leaf), nullptr) << batches << " batches";
      results[batches > 1 ? 1 : 0] = FatVoxel(*t.record(leaf));
    }
    const FatVoxel &one = results[0], &three = results[1];
    SCOPED_TRACE(std::string(bisectors ? "bisectors" : "plain") + ", confidence " + std::to_string(confidence));
    EXPECT_EQ(one.hist_sum, three.hist_sum);
    const float tolerance = 2e-3f * one.hist_sum;
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(one.distance_hist[k], three.distance_hist[k], tolerance) << k;
    EXPECT_NEAR(one.r, three.r, tolerance);
    EXPECT_NEAR(one.b, three.b, tolerance);
    for (std::size_t c = 0; c < one.orientations.size(); ++c) {
      EXPECT_EQ(one.orientations[c].weight, three.orientations[c].weight) << c;
      EXPECT_EQ(one.orientations[c].dir, three.orientations[c].dir) << c;
    }
  }
}

TEST(HistogramGather, InvalidPointsAreDroppedWithoutTouchingRecords) {
  UniformTree t(3);
  const float s = t.octree.voxel_size[3];
  const std::uint64_t a = keyOf(2, 2, 2, 3), b = keyOf(5, 5, 5, 3);
  const Eigen::Vector3f ca = t.center(a), up(0, 0, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();

  std::vector<Point> invalid;
  invalid.push_back(makePoint(ca, Eigen::Vector3f(nan, 0, 1), s));
  invalid.push_back(makePoint(Eigen::Vector3f(nan, 0.5f, 0.5f), up, s));
  invalid.push_back(makePoint(ca, up, inf));
  invalid.push_back(makePoint(ca, up, 0.f));
  invalid.push_back(makePoint(ca, up, -s));
  for (float confidence : {0.f, 0.0009f, nan, inf}) {
    invalid.push_back(makePoint(ca, up, s));
    invalid.back().confidence = confidence;
  }

  {
    LogCapture log;
    std::vector<Point> points = invalid;
    computeHistogramsGather(t.octree, t.leaves, points);
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(t.octree.node_data.histograms.empty());
    for (const std::string& m : log.messages(WARN)) EXPECT_EQ(m.find("There are"), std::string::npos) << m;
  }
  {
    LogCapture log;
    std::vector<Point> points = invalid;
    points.push_back(makePoint(t.center(b), up, s));
    points.push_back(makePoint(Eigen::Vector3f(5, 5, 5), up, s));  // outside the cube
    // Valid, but its confidence overflows the weight: kept, contributes nothing.
    points.push_back(makePoint(ca, up, 2.f * s));
    points.back().confidence = 3e38f;
    computeHistogramsGather(t.octree, t.leaves, points);
    EXPECT_TRUE(points.empty());
    EXPECT_EQ(t.record(a), nullptr);
    ASSERT_NE(t.record(b), nullptr);
    for (const Voxel& v : t.octree.node_data.histograms) EXPECT_TRUE(allFinite(v));
    const auto warnings = log.messages(WARN);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "There are 1 points outside the bounding box");
  }
}

TEST(InnerNodesHistograms, ChildrenWithoutWeightGiveAnEmptyRecord) {
  UniformTree t(1);
  auto& nd = t.octree.node_data;
  for (unsigned j : {2u, 5u}) {
    Voxel v;
    v.hist_sum = floatToHalfNearest(0.0005f);
    v.distance_hist[3] = floatToHalfNearest(0.0005f);
    nd.histogram_idx[t.index(childKey(1, j))] = static_cast<std::int32_t>(nd.histograms.size());
    nd.histograms.push_back(v);
  }
  computeInnerNodesHistograms(t.octree);
  ASSERT_EQ(nd.histograms.size(), 3u);
  const Voxel* root = t.record(1);
  ASSERT_NE(root, nullptr);
  const Voxel empty;
  EXPECT_EQ(std::memcmp(root, &empty, sizeof(Voxel)), 0);
}

TEST(FinalizeHistograms, KeepsTheRecordsWithData) {
  Octree o;
  auto& nd = o.node_data;
  nd.keys = {12, 9, 8, 1};
  Voxel weak, strong;
  weak.hist_sum = floatToHalfNearest(0.0005f);
  strong.hist_sum = floatToHalfNearest(2.f);
  strong.r = floatToHalfNearest(1.f);
  strong.g = floatToHalfNearest(0.5f);
  strong.b = floatToHalfNearest(2.f);
  strong.distance_hist[4] = floatToHalfNearest(2.f);
  nd.histograms = {weak, strong};
  nd.histogram_idx = {1, -1, 0, 7};  // 7: no such record

  LogCapture log;
  finalizeHistograms(o, 0.001f);
  // Only the packed records stay.
  EXPECT_TRUE(nd.histograms.empty());
  EXPECT_TRUE(nd.histogram_idx.empty());
  ASSERT_TRUE(o.hasVoxelRecordLayout());
  EXPECT_EQ(o.packed_records.recordCount(), 1u);
  ASSERT_TRUE(o.voxelRecord(0));
  const FatVoxel f(o.voxelRecord(0).unpack());
  EXPECT_EQ(f.hist_sum, 2.f);
  EXPECT_EQ(f.r, 0.5f);
  EXPECT_EQ(f.g, 0.25f);
  EXPECT_EQ(f.b, 1.f);
  EXPECT_EQ(f.distance_hist[4], 2.f);
  for (int i : {1, 2, 3}) EXPECT_FALSE(o.voxelRecord(std::size_t(i))) << "node " << i;
  const auto info = log.messages(INFO);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "3 nodes without data");
}

// The whole build chain on points sampled from a sphere: the finished tree
// passes the consistency check, histograms see the right side of the
// surface, and the Manhattan distance is 0 on the surface and grows away
// from it.
TEST(BuildChain, SampledSphere) {
  const HistogramOptions options{2.f, true};
  const Eigen::Vector3f center(0.5f, 0.4f, 0.6f);
  const float r = 0.3f, point_scale = 0.02f, threshold = 5.f;
  std::vector<Point> points;
  const int n = 20000;
  const float golden = 2.39996323f;
  Eigen::Vector3f lo = center, hi = center;
  for (int i = 0; i < n; ++i) {
    const float z = 1.f - 2.f * (i + 0.5f) / n;
    const float rho = std::sqrt(1.f - z * z);
    const Eigen::Vector3f dir(rho * std::cos(golden * i), rho * std::sin(golden * i), z);
    points.push_back(makePoint(center + r * dir, dir, point_scale));
    lo = lo.cwiseMin(points.back().position);
    hi = hi.cwiseMax(points.back().position);
  }

  LogCapture log;
  Octree octree(lo, hi);
  {
    std::vector<Point> batch = points;
    addPointDensity(octree, batch);
  }
  computeInnerNodesDensity(octree);
  removeLeavesBelowThreshold(octree, threshold);
  initAttributes(octree);
  balanceTree2(octree);
  initNodeData(octree);
  computeScaleFunction(octree);
  LeafList leaves;
  computeListOfLeafNodes(leaves, octree);
  // Two batches, as the driver streams them.
  std::vector<Point> first(points.begin(), points.begin() + n / 2), second(points.begin() + n / 2, points.end());
  computeHistogramsGather(octree, leaves, first, nullptr, options);
  computeHistogramsGather(octree, leaves, second, nullptr, options);
  computeInnerNodesHistograms(octree);
  computeManhattanDistance(octree, threshold);
  EXPECT_EQ(build_tree_internal::checkFinalTree(octree), std::vector<std::string>{});
  EXPECT_TRUE(log.messages(FATAL).empty());

  const auto& nd = octree.node_data;
  int sided = 0, dense = 0;
  for (std::size_t i = 0; i < nd.keys.size(); ++i) {
    if (!nd.is_leaf[i]) continue;
    EXPECT_LT(nd.manhattan_distance[i], std::numeric_limits<float>::max()) << "every leaf is reached";
    const std::int32_t h = nd.histogram_idx[i];
    if (h < 0) continue;
    const FatVoxel f(nd.histograms[h]);
    ASSERT_TRUE(allFinite(nd.histograms[h]));
    if (f.hist_sum >= threshold) {
      EXPECT_EQ(nd.manhattan_distance[i], 0.f);
      ++dense;
    }
    const Eigen::Vector3f c = octree.computeVoxelCenter(Octree::computeCoord(nd.keys[i]));
    const float off = ((c - center).norm() - r) / nd.scale[i];
    if (f.hist_sum > 1.f && std::fabs(off) > 0.6f && std::fabs(off) < 1.5f) {
      EXPECT_EQ(histogramMean(f) > 0.f, off > 0.f) << "offset " << off << " mean " << histogramMean(f);
      ++sided;
    }
  }
  EXPECT_GT(dense, 100);
  EXPECT_GT(sided, 100);
  // The cell at the sphere's centre is far from the surface.
  float centre_distance = 0.f;
  for (std::size_t i = 0; i < nd.keys.size(); ++i) {
    if (!nd.is_leaf[i]) continue;
    const Octree::Coord c = Octree::computeCoord(nd.keys[i]);
    if (octree.computeKey(center, c.level) == nd.keys[i]) centre_distance = nd.manhattan_distance[i];
  }
  EXPECT_GT(centre_distance, 5.f);
}
