/*
 * Converts voxel records between their packed form and a float form, and adds float records
 * together. Unpacking reads directions from sine and cosine tables filled before main; packing
 * rounds them back to two byte-sized angles. A sum does not pair up the clusters of its two
 * records: it collects them in twenty accumulators, one per seed direction, then normalises and
 * merges those and keeps the ten heaviest. Accumulation must be finished before selection, which
 * rewrites the accumulators.
 */
#include "octree/voxel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorlax {

float Voxel::distance_hist_bin_levels[9] = {-2.f, -1.5f, -1.f, -0.5f, 0.f, 0.5f, 1.f, 1.5f, 2.f};
float Voxel::distance_hist_bin_center[8] = {-1.75f, -1.25f, -0.75f, -0.25f, 0.25f, 0.75f, 1.25f, 1.75f};
float Voxel::distance_hist_bin_weight[8] = {1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f};

float Voxel::distance(int bin, float factor) { return factor * distance_hist_bin_center[bin]; }

float FatOrientation::sin_theta[256];
float FatOrientation::cos_theta[256];
float FatOrientation::sin_phi[256];
float FatOrientation::cos_phi[256];

// Vertices of a regular dodecahedron, scaled to unit length.
const float global_init_orientation_clusters[20][3] = {
    {0.187597f, -0.794651f, 0.577354f},   {0.607065f, -0.794652f, 0.f},
    {-0.491122f, -0.794652f, 0.356829f},  {-0.491122f, -0.794652f, -0.356829f},
    {0.187597f, -0.794651f, -0.577354f},  {0.982246f, -0.187597f, 0.f},
    {0.303536f, -0.187589f, 0.934171f},   {-0.794649f, -0.187587f, 0.577359f},
    {-0.794649f, -0.187587f, -0.577359f}, {0.303536f, -0.187589f, -0.934171f},
    {0.794649f, 0.187587f, 0.577359f},    {-0.303536f, 0.187589f, 0.934171f},
    {-0.982246f, 0.187597f, 0.f},         {-0.303536f, 0.187589f, -0.934171f},
    {0.794649f, 0.187587f, -0.577359f},   {0.491122f, 0.794652f, 0.356829f},
    {-0.187597f, 0.794651f, 0.577354f},   {-0.607065f, 0.794652f, 0.f},
    {-0.187597f, 0.794651f, -0.577354f},  {0.491122f, 0.794652f, -0.356829f},
};

namespace {

// Fills the unpacking tables during static initialisation, before main.
struct TrigTableInit {
  TrigTableInit() {
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < 256; ++i) {
      // Theta includes both poles, so 255 steps cover 0 to pi; phi is periodic, so 256 steps cover
      // the circle and byte 64 is a quarter turn. Packing inverts these scales, so both must
      // change together.
      const double theta = i * pi / 255.0;
      const double phi = i * 2.0 * pi * (1.0 / 256.0);
      FatOrientation::sin_theta[i] = static_cast<float>(std::sin(theta));
      FatOrientation::cos_theta[i] = static_cast<float>(std::cos(theta));
      FatOrientation::sin_phi[i] = static_cast<float>(std::sin(phi));
      FatOrientation::cos_phi[i] = static_cast<float>(std::cos(phi));
    }
  }
};
const TrigTableInit trig_table_init;

// Cluster weights ordered heaviest first; NaN counts as lighter than
// everything so that the ordering stays strict and weak.
float sortWeight(float w) { return std::isnan(w) ? -std::numeric_limits<float>::infinity() : w; }

}  // namespace

FatVoxel::FatVoxel(const Voxel& v) {
  for (int i = 0; i < 10; ++i) {
    const PackedOrientation& p = v.orientations[i];
    const float st = FatOrientation::sin_theta[p.theta];
    orientations[i].dir = Eigen::Vector3f(st * FatOrientation::cos_phi[p.phi], st * FatOrientation::sin_phi[p.phi],
                                          FatOrientation::cos_theta[p.theta]);
    orientations[i].weight = halfToFloat(p.weight);
  }
  for (int k = 0; k < 8; ++k) distance_hist[k] = halfToFloat(v.distance_hist[k]);
  r = halfToFloat(v.r);
  g = halfToFloat(v.g);
  b = halfToFloat(v.b);
  hist_sum = halfToFloat(v.hist_sum);
}

// Cluster i goes to slot i, so a skipped cluster leaves a gap instead of moving later ones up.
// Directions need not have unit length, as only their angles are stored.
FatVoxel::operator Voxel() const {
  Voxel v;
  for (int i = 0; i < 10; ++i) {
    const FatOrientation& o = orientations[i];
    const float x = o.dir.x(), y = o.dir.y(), z = o.dir.z();
    const float sq = x * x + y * y + z * z;
    // NaN weights or directions fail these comparisons: the cluster stays empty.
    if (!(o.weight > 0.f) || !(sq > 0.001f)) continue;
    const float n = std::sqrt(sq);
    float c = z / n;
    // An infinite z gives inf / inf, which is NaN. The clamp below keeps rounding from taking acos
    // out of its domain.
    if (std::isnan(c)) c = -1.f;
    c = std::min(1.f, std::max(-1.f, c));
    PackedOrientation& p = v.orientations[i];
    p.theta = static_cast<std::uint8_t>(std::lround(std::acos(c) * 255.f / 3.1415927f));
    p.phi = 0;
    if (std::fabs(x) > 0.001f || std::fabs(y) > 0.001f) {
      // atan2 returns -pi to pi, so negative angles move up a full turn before scaling by 128 /
      // pi. The direction (0, -1, 0) gives -pi / 2, then 3 pi / 2, and packs to 192.
      float a = std::atan2(y, x);
      if (a < 0.f) a += 6.2831855f;
      // 256 (an azimuth just below 2 pi) wraps to 0 in eight bits.
      p.phi = static_cast<std::uint8_t>(std::lround(a * 128.f * 0.31830987f) & 0xff);
    }
    p.weight = floatToHalfTruncate(o.weight);
  }
  for (int k = 0; k < 8; ++k) v.distance_hist[k] = floatToHalfNearest(distance_hist[k]);
  v.r = floatToHalfNearest(r);
  v.g = floatToHalfNearest(g);
  v.b = floatToHalfNearest(b);
  v.hist_sum = floatToHalfNearest(hist_sum);
  return v;
}

FatVoxel& FatVoxel::operator+=(const FatVoxel& other) {
  SeedClusters seeds = emptySeedClusters();
  addToSeedClusters(seeds, orientations);
  addToSeedClusters(seeds, other.orientations);
  // The record's own clusters are overwritten only after both inputs have been read, so adding a
  // record to itself works.
  selectSeedClusters(seeds, true, orientations);
  addValues(other);
  return *this;
}

void FatVoxel::addValues(const FatVoxel& other) {
  for (int k = 0; k < 8; ++k) distance_hist[k] += other.distance_hist[k];
  r += other.r;
  g += other.g;
  b += other.b;
  hist_sum += other.hist_sum;
}

// The working clusters accumulate from zero, so that a cluster's direction is
// the weighted mean of what it received whatever the scale of the weights
// (starting from the seed direction would pull light clusters towards their
// seed). The seeds only decide the assignment.
SeedClusters emptySeedClusters() {
  SeedClusters seeds;
  for (FatOrientation& c : seeds) {
    c.dir = Eigen::Vector3f::Zero();
    c.weight = 0.f;
  }
  return seeds;
}

void addToSeedClusters(SeedClusters& seeds, const std::array<FatOrientation, 10>& clusters) {
  for (const FatOrientation& o : clusters) {
    // Besides saving work, this keeps a non-finite direction of an empty cluster from turning the
    // sums into NaN (0 times infinity).
    if (o.weight == 0.f) continue;
    addNormalToInitialCluster<20>(seeds, o.dir, o.weight);
  }
}

// Turns the weighted direction sums into unit vectors in place, as the merge compares their dot
// products with a cosine; seeds cannot take further clusters afterwards. Clusters beyond the ten
// heaviest are dropped with their weight.
void selectSeedClusters(SeedClusters& seeds, bool merge, std::array<FatOrientation, 10>& out) {
  for (int i = 0; i < 20; ++i) {
    if (seeds[i].weight > 0.f) {
      seeds[i].dir.normalize();
    } else if (seeds[i].weight == 0.f) {
      // Empty clusters point along their seed.
      seeds[i].dir = Eigen::Vector3f(global_init_orientation_clusters[i][0], global_init_orientation_clusters[i][1],
                                     global_init_orientation_clusters[i][2]);
    }
  }
  if (merge) mergeSimilarClusters<20>(seeds, kClusterMergeCos);
  selectOrientations<10, 20>(out, seeds);
}

// The seed with the largest dot product wins, the lower index on a tie. The normal (0, 0, 1)
// scores 0.934171 with seeds 6 and 11 and goes to 6; with weight 2 it adds (0, 0, 2) to the
// direction. A normal with a NaN component wins no comparison and lands in cluster 0.
template <int N>
void addNormalToInitialCluster(std::array<FatOrientation, N>& clusters, const Eigen::Vector3f& normal,
                               float weight) {
  static_assert(N <= 20, "only 20 seed directions exist");
  float best = -1.f;
  int winner = 0;
  for (int i = 0; i < N; ++i) {
    const float* s = global_init_orientation_clusters[i];
    const float d = normal.x() * s[0] + normal.y() * s[1] + normal.z() * s[2];
    if (d > best) {
      best = d;
      winner = i;
    }
  }
  clusters[winner].dir += weight * normal;
  clusters[winner].weight += weight;
}

// Greedy single pass: ci moves with each cluster it absorbs and later ones are compared with the
// moved direction, so the result depends on cluster order. Pairs already rejected are not tried
// again.
template <int N>
void mergeSimilarClusters(std::array<FatOrientation, N>& clusters, float threshold) {
  for (int i = 0; i + 1 < N; ++i) {
    FatOrientation& ci = clusters[i];
    if (ci.weight == 0.f) continue;
    for (int j = i + 1; j < N; ++j) {
      FatOrientation& cj = clusters[j];
      if (cj.weight == 0.f) continue;
      if (threshold < ci.dir.dot(cj.dir)) {
        ci.dir = (ci.dir * ci.weight + cj.dir * cj.weight).normalized();
        ci.weight += cj.weight;
        // Zero weight marks cj as absorbed, so both loops pass over it.
        cj.weight = 0.f;
      }
    }
  }
}

// The output is sorted heaviest first, so with non-negative weights the empty clusters come last.
// OUT <= IN guarantees that every output slot is written.
template <int OUT, int IN>
void selectOrientations(std::array<FatOrientation, OUT>& out, const std::array<FatOrientation, IN>& clusters) {
  static_assert(OUT <= IN, "cannot select more clusters than there are");
  std::partial_sort_copy(clusters.begin(), clusters.end(), out.begin(), out.end(),
                         [](const FatOrientation& a, const FatOrientation& b) {
                           return sortWeight(a.weight) > sortWeight(b.weight);
                         });
}

// The template bodies are in this source file, so a size used elsewhere needs its own
// instantiation here.
template void addNormalToInitialCluster<20>(std::array<FatOrientation, 20>&, const Eigen::Vector3f&, float);
template void mergeSimilarClusters<20>(std::array<FatOrientation, 20>&, float);
template void selectOrientations<10, 20>(std::array<FatOrientation, 10>&, const std::array<FatOrientation, 20>&);

std::ostream& operator<<(std::ostream& os, const FatVoxel& v) {
  os << "hist_sum \t" << v.hist_sum << "\n";
  for (const FatOrientation& o : v.orientations) {
    if (o.weight > 0.f) os << "dir (" << o.dir.transpose() << ")\t  weight " << o.weight << "\n";
  }
  for (int k = 0; k < 8; ++k) os << "distance_hist[" << k << "] \t" << v.distance_hist[k] << "\n";
  os << "r " << v.r << "    g " << v.g << "    b " << v.b << "\n";
  return os;
}

}  // namespace vorlax
