// Compact per-node summaries of the samples near a node.
//
// `Voxel` is the 64-byte packed record stored in the octree and its file:
// ten orientation clusters (quantised direction + half weight), an 8-bin
// signed-distance histogram, a colour and the histogram's total weight.
// `FatVoxel` is the full-precision form the builder accumulates and merges.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include <Eigen/Core>

#include "util/half.h"

namespace vorlax {

struct PackedOrientation {
  std::uint8_t theta = 0;  // polar angle index: theta * pi / 255, 0 = +z
  std::uint8_t phi = 0;    // azimuth index: phi * 2pi / 256 from +x towards +y
  Half weight;
};

struct Voxel {
  PackedOrientation orientations[10];
  Half distance_hist[8];
  Half r, g, b;
  Half hist_sum;  // total histogram weight: the node's density from here on

  // Bin edges, centres and weights of distance_hist. The builder derives them
  // from the filter radius; the surface program reads them from the file.
  static float distance_hist_bin_levels[9];
  static float distance_hist_bin_center[8];
  static float distance_hist_bin_weight[8];

  // factor * distance_hist_bin_center[bin]
  static float distance(int bin, float factor);
};
static_assert(sizeof(Voxel) == 64, "Voxel must stay 64 bytes");

struct FatOrientation {
  Eigen::Vector3f dir = Eigen::Vector3f(0, 0, 1);
  float weight = 0.f;

  // Unpacking tables, filled before main.
  static float sin_theta[256];
  static float cos_theta[256];
  static float sin_phi[256];
  static float cos_phi[256];
};

// Clusters whose mean directions have a larger dot product (closer than
// about 80 degrees) are merged into one: they count as one side of the
// surface.
constexpr float kClusterMergeCos = 0.17453292f;

// The 20 seed directions of orientation clustering.
extern const float global_init_orientation_clusters[20][3];

struct FatVoxel {
  std::array<FatOrientation, 10> orientations;
  float distance_hist[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  float r = 0.f, g = 0.f, b = 0.f;
  float hist_sum = 0.f;

  FatVoxel() = default;
  explicit FatVoxel(const Voxel& v);  // unpacking
  operator Voxel() const;             // packing
  // Merges another summary into this one: clusters of both are re-clustered
  // over the seeds, similar clusters (less than about 80 degrees apart)
  // merged and the ten heaviest kept; histogram, colour and hist_sum add up.
  FatVoxel& operator+=(const FatVoxel& other);
  // Adds the other summary's histogram, colour and hist_sum (not its
  // orientation clusters).
  void addValues(const FatVoxel& other);
};

std::ostream& operator<<(std::ostream& os, const FatVoxel& v);

// Orientation clustering over the 20 seed directions. Instantiated for
// N = 20 and for selecting 10 of 20 (OUT = 10, IN = 20) in voxel.cpp.
//
// Adds weight * normal to the dir and weight of the cluster whose seed
// direction has the largest dot product with `normal` (the first on ties).
template <int N>
void addNormalToInitialCluster(std::array<FatOrientation, N>& clusters, const Eigen::Vector3f& normal,
                               float weight);
// Seed-wise sums of orientation clusters: cluster i sums the weighted
// directions whose nearest seed direction is seed i.
using SeedClusters = std::array<FatOrientation, 20>;
// All 20 sums zero.
SeedClusters emptySeedClusters();
// Adds every cluster of non-zero weight (a unit direction and its weight) to
// the sum of its nearest seed.
void addToSeedClusters(SeedClusters& seeds, const std::array<FatOrientation, 10>& clusters);
// Normalises the sums, folds similar ones together when `merge` is set (as
// FatVoxel::operator+= does) and copies the ten heaviest into `out`. Sums of
// weight 0 take their seed direction.
void selectSeedClusters(SeedClusters& seeds, bool merge, std::array<FatOrientation, 10>& out);

// Greedy merging: cluster j is folded into an earlier cluster i when
// threshold < dot(dir_i, dir_j); directions must be unit length on entry.
template <int N>
void mergeSimilarClusters(std::array<FatOrientation, N>& clusters, float threshold);
// Copies the OUT heaviest clusters into `out`, heaviest first.
template <int OUT, int IN>
void selectOrientations(std::array<FatOrientation, OUT>& out, const std::array<FatOrientation, IN>& clusters);

}  // namespace vorlax
