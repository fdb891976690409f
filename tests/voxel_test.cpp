// Half-precision conversions, voxel packing/unpacking, the surface
// program's packed records and orientation clustering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include <random>
#include <vector>

#include "octree/compact_voxels.h"
#include "util/half.h"
#include "octree/voxel.h"

using namespace vorlax;

namespace {

float bitsFloat(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

TEST(Half, ConversionTable) {
  const float tiny = std::ldexp(1.f, -24);  // smallest half subnormal
  struct Case {
    float in;
    std::uint16_t truncated, nearest;
  };
  const Case cases[] = {
      {0.f, 0x0000, 0x0000},
      {-0.f, 0x8000, 0x8000},
      {1.f, 0x3c00, 0x3c00},
      {1.0007f, 0x3c00, 0x3c01},                       // 1.0 vs 1.0009765625
      {-1.0007f, 0xbc00, 0xbc01},                      // symmetric in the sign
      {1.f + std::ldexp(1.f, -11), 0x3c00, 0x3c01},    // tie: away from zero, not to even
      {-(1.f + std::ldexp(1.f, -11)), 0xbc00, 0xbc01},
      {0.333333f, 0x3555, 0x3555},
      {65504.f, 0x7bff, 0x7bff},                       // largest finite half
      {65519.f, 0x7bff, 0x7bff},
      {65520.f, 0x7bff, 0x7c00},                       // rounds up out of range
      {65536.f, 0x7c00, 0x7c00},                       // beyond the range: infinity in both modes
      {70000.f, 0x7c00, 0x7c00},
      {-1e10f, 0xfc00, 0xfc00},
      {std::numeric_limits<float>::infinity(), 0x7c00, 0x7c00},
      {-std::numeric_limits<float>::infinity(), 0xfc00, 0xfc00},
      {std::ldexp(1.f, -14), 0x0400, 0x0400},          // smallest normal
      {tiny, 0x0001, 0x0001},                          // smallest subnormal
      {0.5f * tiny, 0x0000, 0x0001},                   // tie below the smallest subnormal
      {-0.5f * tiny, 0x8000, 0x8001},
      {0.49f * tiny, 0x0000, 0x0000},
      {1.5f * tiny, 0x0001, 0x0002},
      {1023.5f * tiny, 0x03ff, 0x0400},                // carries into the normal range
      {std::ldexp(1.f, -15), 0x0200, 0x0200},
      {1e-40f, 0x0000, 0x0000},                        // float subnormal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << c.in);
    EXPECT_EQ(floatToHalfTruncate(c.in).bits, c.truncated);
    EXPECT_EQ(floatToHalfNearest(c.in).bits, c.nearest);
  }
  EXPECT_EQ(halfToFloat(Half{0x0001}), tiny);
  EXPECT_EQ(halfToFloat(Half{0x03ff}), 1023.f * tiny);
  EXPECT_EQ(halfToFloat(Half{0x7bff}), 65504.f);
  EXPECT_EQ(halfToFloat(Half{0x3c01}), 1.0009765625f);
  EXPECT_EQ(halfToFloat(Half{0xfc00}), -std::numeric_limits<float>::infinity());
}

TEST(Half, NanStaysNan) {
  for (std::uint32_t bits : {0x7fc00000u, 0x7f800001u, 0xff800001u, 0x7fffffffu}) {
    const float nan = bitsFloat(bits);
    for (Half h : {floatToHalfTruncate(nan), floatToHalfNearest(nan)}) {
      EXPECT_TRUE(halfIsNonFinite(h));
      EXPECT_NE(h.bits & 0x3ffu, 0u) << std::hex << bits;
      EXPECT_TRUE(std::isnan(halfToFloat(h)));
    }
  }
}

// Every finite half converts to a float that converts back to the same half
// in both modes (the widening is exact).
TEST(Half, EveryHalfRoundTrips) {
  for (std::uint32_t b = 0; b < 0x10000u; ++b) {
    const Half h{static_cast<std::uint16_t>(b)};
    const float f = halfToFloat(h);
    if ((b & 0x7c00u) == 0x7c00u && (b & 0x3ffu) != 0) {
      ASSERT_TRUE(std::isnan(f)) << b;
      continue;
    }
    ASSERT_EQ(floatToHalfTruncate(f).bits, b) << b;
    ASSERT_EQ(floatToHalfNearest(f).bits, b) << b;
  }
}

// Sweep of float bit patterns: truncation gives the largest half magnitude
// not above the input, rounding the nearer neighbour with ties going up.
TEST(Half, RoundingModesAgainstNeighbours) {
  for (std::uint64_t u = 0; u < 0x7f800000u; u += 7919) {
    const float x = bitsFloat(static_cast<std::uint32_t>(u));
    const Half t = floatToHalfTruncate(x);
    const Half n = floatToHalfNearest(x);
    if (x >= 65536.f) {
      ASSERT_EQ(t.bits, 0x7c00);
      ASSERT_EQ(n.bits, 0x7c00);
      continue;
    }
    const double lo = halfToFloat(t);
    const double hi = t.bits == 0x7bff ? 65536.0 : halfToFloat(Half{static_cast<std::uint16_t>(t.bits + 1)});
    ASSERT_LE(lo, x);
    ASSERT_LT(x, hi);
    const std::uint16_t expect = (x - lo < hi - x) ? t.bits : static_cast<std::uint16_t>(t.bits + 1);
    ASSERT_EQ(n.bits, expect) << x;
    // The sign only mirrors the result.
    ASSERT_EQ(floatToHalfNearest(-x).bits, expect | 0x8000) << x;
  }
}

// ---------------------------------------------------------------------------

FatVoxel oneCluster(const Eigen::Vector3f& dir, float weight) {
  FatVoxel v;
  v.orientations[0].dir = dir;
  v.orientations[0].weight = weight;
  return v;
}

TEST(VoxelPacking, ClusterTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Eigen::Vector3f dir;
    float weight;
    int theta, phi;
    std::uint16_t weight_bits;
  };
  const Case cases[] = {
      {"+z", {0, 0, 1}, 1.f, 0, 0, 0x3c00},
      {"-z", {0, 0, -1}, 1.f, 255, 0, 0x3c00},
      {"-x (127.5 rounds up)", {-1, 0, 0}, 1.f, 128, 128, 0x3c00},
      {"+y", {0, 1, 0}, 1.f, 128, 64, 0x3c00},
      {"azimuth just below 2 pi wraps", {1, -1e-4f, 0}, 1.f, 128, 0, 0x3c00},
      {"unnormalised", {0, 0, 5}, 2.f, 0, 0, 0x4000},
      {"tiny x and y give phi 0", {0.0005f, 0.0005f, -1}, 1.f, 255, 0, 0x3c00},
      {"weight is truncated", {0, 0, 1}, 1.0007f, 0, 0, 0x3c00},
      {"weight overflow", {0, 0, 1}, 70000.f, 0, 0, 0x7c00},
      {"direction too short", {0.01f, 0.01f, 0.01f}, 5.f, 0, 0, 0},
      {"zero weight", {1, 0, 0}, 0.f, 0, 0, 0},
      {"negative weight", {1, 0, 0}, -1.f, 0, 0, 0},
      {"NaN weight", {1, 0, 0}, nan, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Voxel v = oneCluster(c.dir, c.weight);
    EXPECT_EQ(v.orientations[0].theta, c.theta);
    EXPECT_EQ(v.orientations[0].phi, c.phi);
    EXPECT_EQ(v.orientations[0].weight.bits, c.weight_bits);
  }
}

TEST(VoxelPacking, ValuesAreRoundedToNearest) {
  FatVoxel f;
  for (int k = 0; k < 8; ++k) f.distance_hist[k] = 1.0007f;
  f.distance_hist[3] = 70000.f;
  f.r = 1.0007f;
  f.g = 0.25f;
  f.b = -2.f;
  f.hist_sum = 1.0007f;
  const Voxel v = f;
  EXPECT_EQ(v.distance_hist[0].bits, 0x3c01);
  EXPECT_EQ(v.distance_hist[3].bits, 0x7c00);
  EXPECT_EQ(v.distance_hist[7].bits, 0x3c01);
  EXPECT_EQ(v.r.bits, 0x3c01);
  EXPECT_EQ(halfToFloat(v.g), 0.25f);
  EXPECT_EQ(halfToFloat(v.b), -2.f);
  EXPECT_EQ(v.hist_sum.bits, 0x3c01);
}

TEST(VoxelPacking, EmptyVoxelRoundTrips) {
  const FatVoxel f{Voxel()};
  for (const FatOrientation& o : f.orientations) {
    EXPECT_EQ(o.dir, Eigen::Vector3f(0, 0, 1));
    EXPECT_EQ(o.weight, 0.f);
  }
  for (float h : f.distance_hist) EXPECT_EQ(h, 0.f);
  EXPECT_EQ(f.r + f.g + f.b + f.hist_sum, 0.f);
  const Voxel v = f;
  const Voxel zero;
  EXPECT_EQ(std::memcmp(&v, &zero, sizeof(Voxel)), 0);
  const Voxel d = FatVoxel();
  EXPECT_EQ(std::memcmp(&d, &zero, sizeof(Voxel)), 0);
}

// Unpacking through the tables and packing again reproduces every index
// pair; at the poles the azimuth carries no information and becomes 0.
TEST(VoxelPacking, EveryDirectionIndexRoundTrips) {
  for (int t = 0; t < 256; ++t) {
    for (int p = 0; p < 256; ++p) {
      Voxel v;
      v.orientations[0].theta = static_cast<std::uint8_t>(t);
      v.orientations[0].phi = static_cast<std::uint8_t>(p);
      v.orientations[0].weight = floatToHalfTruncate(3.f);
      const Voxel again = FatVoxel(v);
      ASSERT_EQ(again.orientations[0].theta, t) << p;
      ASSERT_EQ(again.orientations[0].phi, (t == 0 || t == 255) ? 0 : p) << t;
      ASSERT_EQ(again.orientations[0].weight.bits, v.orientations[0].weight.bits);
    }
  }
  EXPECT_EQ(FatOrientation::cos_theta[255], -1.f);
  EXPECT_EQ(FatOrientation::sin_phi[64], 1.f);
}

// ---------------------------------------------------------------------------

float totalWeight(const FatVoxel& v, int* non_empty) {
  float w = 0;
  *non_empty = 0;
  for (const FatOrientation& o : v.orientations) {
    w += o.weight;
    if (o.weight > 0) ++*non_empty;
  }
  return w;
}

// The merged direction is the weighted mean of the inputs, however small
// the weights are (no pull towards the seed direction).
TEST(VoxelMerge, SameDirectionSums) {
  const Eigen::Vector3f d = Eigen::Vector3f(1, 2, 3).normalized();
  for (float scale : {1.f, 0.001f}) {
    SCOPED_TRACE(scale);
    FatVoxel a = oneCluster(d, 2.f * scale);
    FatVoxel b = oneCluster(d, 3.f * scale);
    a.distance_hist[1] = 1.f;
    b.distance_hist[1] = 2.f;
    a.r = 10.f;
    b.r = 5.f;
    a.hist_sum = 1.f;
    b.hist_sum = 2.f;
    a += b;
    EXPECT_FLOAT_EQ(a.orientations[0].weight, 5.f * scale);
    EXPECT_LT((a.orientations[0].dir - d).norm(), 1e-6f);
    int non_empty = 0;
    EXPECT_FLOAT_EQ(totalWeight(a, &non_empty), 5.f * scale);
    EXPECT_EQ(non_empty, 1);
    EXPECT_EQ(a.distance_hist[1], 3.f);
    EXPECT_EQ(a.r, 15.f);
    EXPECT_EQ(a.hist_sum, 3.f);
  }
}

TEST(VoxelMerge, ClustersCloserThanEightyDegreesMerge) {
  struct Case {
    float degrees;
    int clusters;
  };
  for (const Case& c : {Case{70.f, 1}, Case{85.f, 2}}) {
    SCOPED_TRACE(c.degrees);
    const float half_angle = c.degrees * 0.5f * 3.14159265f / 180.f;
    FatVoxel a = oneCluster({std::sin(half_angle), 0, std::cos(half_angle)}, 100.f);
    const FatVoxel b = oneCluster({-std::sin(half_angle), 0, std::cos(half_angle)}, 100.f);
    a += b;
    int non_empty = 0;
    EXPECT_FLOAT_EQ(totalWeight(a, &non_empty), 200.f);
    EXPECT_EQ(non_empty, c.clusters);
    // Heaviest first; a merged cluster points along the bisector.
    EXPECT_GE(a.orientations[0].weight, a.orientations[1].weight);
    if (c.clusters == 1) {
      EXPECT_LT((a.orientations[0].dir - Eigen::Vector3f(0, 0, 1)).norm(), 1e-5f);
    }
  }
}

TEST(VoxelMerge, SeedAssignmentAndSelection) {
  std::array<FatOrientation, 20> clusters;
  for (FatOrientation& c : clusters) {
    c.dir = Eigen::Vector3f::Zero();
    c.weight = 0.f;
  }
  // A seed direction itself lands in its own cluster; a zero vector ties
  // everywhere and goes to the first.
  const Eigen::Vector3f seed7(global_init_orientation_clusters[7][0], global_init_orientation_clusters[7][1],
                              global_init_orientation_clusters[7][2]);
  addNormalToInitialCluster<20>(clusters, seed7, 2.f);
  addNormalToInitialCluster<20>(clusters, Eigen::Vector3f::Zero(), 1.f);
  EXPECT_EQ(clusters[7].weight, 2.f);
  EXPECT_EQ(clusters[7].dir, 2.f * seed7);
  EXPECT_EQ(clusters[0].weight, 1.f);

  for (int i = 0; i < 20; ++i) clusters[i].weight = static_cast<float>((i * 7) % 20);  // a permutation of 0..19
  std::array<FatOrientation, 10> out;
  selectOrientations<10, 20>(out, clusters);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(out[k].weight, 19.f - k);
}

TEST(VoxelMerge, GreedyMergeUsesUpdatedCluster) {
  // 0 and 1 are 60 degrees apart and merge; the merged direction (30 deg)
  // is then within 80 degrees of cluster 2 (at 105 degrees from 0, 75 from
  // the merged direction), which the original direction 0 was not.
  std::array<FatOrientation, 20> clusters;
  for (FatOrientation& c : clusters) c.weight = 0.f;
  auto at = [](float deg) {
    const float a = deg * 3.14159265f / 180.f;
    return Eigen::Vector3f(std::cos(a), std::sin(a), 0);
  };
  clusters[0] = {at(0), 1.f};
  clusters[1] = {at(60), 1.f};
  clusters[2] = {at(105), 1.f};
  mergeSimilarClusters<20>(clusters, 0.17453292f);
  EXPECT_EQ(clusters[0].weight, 3.f);
  EXPECT_EQ(clusters[1].weight, 0.f);
  EXPECT_EQ(clusters[2].weight, 0.f);
  EXPECT_NEAR(clusters[0].dir.norm(), 1.f, 1e-6f);
}

TEST(Voxel, TextFormAndDistance) {
  FatVoxel v;
  v.hist_sum = 2.f;
  v.orientations[3] = {Eigen::Vector3f(0, 0, 1), 2.f};
  v.distance_hist[5] = 1.5f;
  v.r = 1.f;
  v.g = 2.f;
  v.b = 3.f;
  std::ostringstream os;
  os << v;
  EXPECT_EQ(os.str(),
            "hist_sum \t2\n"
            "dir (0 0 1)\t  weight 2\n"
            "distance_hist[0] \t0\ndistance_hist[1] \t0\ndistance_hist[2] \t0\ndistance_hist[3] \t0\n"
            "distance_hist[4] \t0\ndistance_hist[5] \t1.5\ndistance_hist[6] \t0\ndistance_hist[7] \t0\n"
            "r 1    g 2    b 3\n");
  EXPECT_EQ(Voxel::distance(2, 2.f), 2.f * Voxel::distance_hist_bin_center[2]);
}

// Packed records read exactly as the full ones for every reader: all fields
// bit for bit, clusters up to the last one of non-zero weight (zero weights
// inside the list and non-finite weights stay), across the blocks the
// packing runs in parallel.
TEST(CompactVoxels, PackedRecordsReadAsTheFullOnes) {
  std::mt19937 rng(11);
  auto half = [&](float lo, float hi) { return floatToHalfNearest(std::uniform_real_distribution<float>(lo, hi)(rng)); };
  const std::size_t n = 150000;  // more than two packing blocks
  std::vector<Voxel> full(n);
  std::vector<bool> present(n);
  for (std::size_t i = 0; i < n; ++i) {
    Voxel& v = full[i];
    present[i] = rng() % 7 != 0;
    for (Half& h : v.distance_hist) h = half(-1.f, 4.f);
    v.r = half(0.f, 3.f), v.g = half(0.f, 3.f), v.b = half(0.f, 3.f);
    v.hist_sum = rng() % 11 == 0 ? floatToHalfNearest(-1.f) : half(0.f, 9.f);
    const int used = int(rng() % 11);
    for (int k = 0; k < 10; ++k) {
      PackedOrientation& o = v.orientations[k];
      o.theta = std::uint8_t(rng()), o.phi = std::uint8_t(rng());
      o.weight = k < used ? half(0.1f, 5.f) : floatToHalfNearest(rng() % 2 ? 0.f : -0.f);
    }
    if (used > 2 && i % 3 == 0) v.orientations[1].weight = floatToHalfNearest(0.f);
    if (used > 1 && i % 17 == 0) v.orientations[0].weight = floatToHalfNearest(std::nanf(""));
  }
  CompactVoxels packed;
  packed.build(n, [&](std::size_t i) { return present[i] ? &full[i] : nullptr; });
  ASSERT_EQ(packed.nodeCount(), n);
  std::size_t records = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Voxel& v = full[i];
    const VoxelRecord r = packed[i];
    const bool has_data = present[i] && halfToFloat(v.hist_sum) != -1.f;
    ASSERT_EQ(bool(r), has_data) << "node " << i;
    if (!has_data) continue;
    ++records;
    const Voxel u = r.unpack();
    EXPECT_EQ(std::memcmp(u.distance_hist, v.distance_hist, sizeof v.distance_hist), 0) << "node " << i;
    EXPECT_EQ(u.r.bits, v.r.bits);
    EXPECT_EQ(u.g.bits, v.g.bits);
    EXPECT_EQ(u.b.bits, v.b.bits);
    EXPECT_EQ(u.hist_sum.bits, v.hist_sum.bits);
    int last = 0;  // one past the last cluster of non-zero weight
    for (int k = 0; k < 10; ++k)
      if (v.orientations[k].weight.bits & 0x7fffu) last = k + 1;
    ASSERT_EQ(r.clusterCount(), last) << "node " << i;
    for (int k = 0; k < last; ++k) {
      EXPECT_EQ(r.cluster(k).theta, v.orientations[k].theta);
      EXPECT_EQ(r.cluster(k).phi, v.orientations[k].phi);
      EXPECT_EQ(r.cluster(k).weight.bits, v.orientations[k].weight.bits);
    }
  }
  EXPECT_EQ(packed.recordCount(), records);
  // A record with one cluster takes 28 bytes and an offset.
  EXPECT_LT(packed.memoryBytes(), n * (4 + 24 + 40) + 64);
}

TEST(CompactVoxels, ColoursNormalisedAndEmptyTrees) {
  Voxel v;
  v.hist_sum = floatToHalfNearest(2.f);
  v.r = floatToHalfNearest(1.f), v.g = floatToHalfNearest(0.5f), v.b = floatToHalfNearest(3.f);
  CompactVoxels packed;
  packed.build(1, [&](std::size_t) { return &v; }, true);
  ASSERT_TRUE(packed[0]);
  EXPECT_EQ(packed[0].clusterCount(), 0);
  EXPECT_EQ(halfToFloat(packed[0]->r), 0.5f);
  EXPECT_EQ(halfToFloat(packed[0]->g), 0.25f);
  EXPECT_EQ(halfToFloat(packed[0]->b), 1.5f);
  packed.build(0, [&](std::size_t) { return &v; });
  EXPECT_EQ(packed.nodeCount(), 0u);
  EXPECT_EQ(packed.recordCount(), 0u);
}

}  // namespace
