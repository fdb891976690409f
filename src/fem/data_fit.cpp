#include "fem/data_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "dualgrid/dualgrid.h"
#include "fem/fem_common.h"
#include "util/half.h"
#include "octree/voxel.h"
#include "fem/seams.h"
#include "util/half.h"
#include "octree/voxel.h"

namespace vorlax {

namespace fem {
namespace {

// Half-width of the window around u whose bins are averaged, in bin
// spacings: a sample within about a spacing of u falls wholly inside.
constexpr float kWindowBins = 1.5f;
// Moves of the window to its own mean (a flat-kernel mean shift; the mean
// of discrete bins settles within a few).
constexpr int kWindowSteps = 4;
// Largest change of u taken from a histogram, in node edges.
constexpr float kMaxShiftEdges = 0.5f;
// ... and the largest where the samples are sure of it (see fitToData),
// and where they come from two sides of the surface.
constexpr float kMaxTwoSidedShiftEdges = 0.25f;
constexpr float kMaxSureShiftEdges = 2.0f;
// Corners whose unit normals have a smaller dot product are not averaged.
constexpr float kMinNormalCos = 0.7f;
// The averaging moves a reading by at most this many of its standard
// errors: where the neighbours' readings would carry it farther, the
// samples place the surface more surely than its neighbourhood does (steps,
// thin parts, edges: detail the data carries), and the vertex keeps its own
// reading.
constexpr float kDetailErrors = 4.5f;
// The cube of a typical ratio of a sample's scale to its leaf's edge:
// samples land where that ratio lies between 1 and 2, and the mean of its
// cube over that range (evenly spread on a log scale) is 7 / (3 ln 2).
constexpr float kTypicalScaleRatioCubed = 3.366f;
// Orientation clusters further apart than the merge angle (kClusterMergeCos)
// belong to two sides of the surface; a cluster counts with at least this
// share of the record's cluster weight.
constexpr float kOtherSideShare = 0.1f;

// True when the record's samples come from two sides of the surface (a thin
// gap, a thin part, a sharp edge): its histogram mixes the distances of two
// sheets, and its mean places neither.
bool twoSided(const VoxelRecord& vox) {
  const int n = vox.clusterCount();
  float total = 0.f, heaviest = 0.f;
  int first = -1;
  for (int c = 0; c < n; ++c) {
    const float w = halfToFloat(vox.cluster(c).weight);
    if (!(w > 0.f)) continue;
    total += w;
    if (w > heaviest) heaviest = w, first = c;
  }
  if (first < 0) return false;
  const Eigen::Vector3f main = clusterDirection(vox.cluster(first));
  for (int c = 0; c < n; ++c) {
    const float w = halfToFloat(vox.cluster(c).weight);
    if (w > kOtherSideShare * total && clusterDirection(vox.cluster(c)).dot(main) < kClusterMergeCos) return true;
  }
  return false;
}

bool ownNode(const DualGrid& grid, std::size_t k) {
  return grid.owned.empty() || ((grid.owned[k >> 5] >> (k & 31)) & 1u);
}

// The vertices of a share's grid that the complexes of other processes
// touch too (fem/seams.h), by node index: a vertex's sums over the
// complexes around it are added up by its owner, whose values the others
// take. Inactive in a run of one process.
class FitSeams {
 public:
  FitSeams(const DualGrid& grid, const ProcessShare* share) {
    if (!share || !share->processes || share->processes->size() < 2) return;
    share_ = share;
    std::vector<bool> touched(grid.octree->node_data.keys.size(), false);
    for (const Complex& complex : grid.complexes)
      for (int s = 0; s < 8; ++s) touched[std::size_t(complex.vertex[s])] = true;
    plan_ = planSeams(*share, grid.octree->node_data.keys, touched);
  }

  // Each seam vertex's `count` partial sums (read by pack(node, out)) to its
  // owner, which adds them with add(node, in).
  template <typename Pack, typename Add>
  void toOwners(int count, Pack&& pack, Add&& add) const {
    if (share_) exchangeSeams(*share_, plan_, count, false, pack, add);
  }
  // The owners' values of the seam vertices to the others.
  template <typename Pack, typename Take>
  void fromOwners(int count, Pack&& pack, Take&& take) const {
    if (share_) exchangeSeams(*share_, plan_, count, true, pack, take);
  }

 private:
  const ProcessShare* share_ = nullptr;
  SeamPlan plan_;
};

// One bit per node: the corners of complexes whose corner values of u do
// not all have one sign.
std::vector<std::uint8_t> cutCorners(const DualGrid& grid, std::size_t n) {
  std::vector<std::uint8_t> cut(n, 0);
#pragma omp parallel for schedule(static)
  for (std::int64_t c = 0; c < std::int64_t(grid.complexes.size()); ++c) {
    const Complex& complex = grid.complexes[std::size_t(c)];
    bool pos = false, neg = false;
    for (int s = 0; s < 8; ++s) {
      const float u = grid.values[std::size_t(complex.vertex[s])][3];
      pos |= u >= 0.f;
      neg |= u < 0.f;
    }
    if (pos && neg)
      for (int s = 0; s < 8; ++s) __atomic_store_n(&cut[std::size_t(complex.vertex[s])], 1, __ATOMIC_RELAXED);
  }
  return cut;
}

// A node's reading of its histogram: the samples' distance in units of its
// scale (NaN when there is none) and the spread of the distances the
// reading averages, also in units of the scale.
struct Reading {
  float distance = std::numeric_limits<float>::quiet_NaN();
  float spread = 0.f;
};

// Reads the histogram starting from t; no reading when the window ends up
// holding less than half of the weight. The spread leaves out what the
// linear binning adds (a sixth of the squared bin spacing on average), and
// is at least a tenth of a bin spacing.
Reading readHistogram(const float (&hist)[8], float t) {
  const float* centre = Voxel::distance_hist_bin_center;
  const float spacing = centre[1] - centre[0];
  const float half_window = kWindowBins * spacing;
  float total = 0.f;
  for (float w : hist) total += w;
  float inside = 0.f, second_moment = 0.f;
  for (int step = 0; step < kWindowSteps; ++step) {
    float sum = 0.f, moment = 0.f;
    for (int j = 0; j < 8; ++j)
      if (std::fabs(centre[j] - t) <= half_window) {
        sum += hist[j];
        moment += hist[j] * centre[j];
      }
    if (!(sum > 0.f)) return {};
    inside = sum;
    const float next = moment / sum;
    second_moment = 0.f;
    for (int j = 0; j < 8; ++j)
      if (std::fabs(centre[j] - t) <= half_window) second_moment += hist[j] * (centre[j] - next) * (centre[j] - next);
    second_moment /= sum;
    if (next == t) break;
    t = next;
  }
  if (!(inside > 0.5f * total)) return {};
  const float variance = std::max(0.01f * spacing * spacing, second_moment - spacing * spacing / 6.f);
  return {t, std::sqrt(variance)};
}

// The mean weight of one sample in a support of filter radius h: the
// kernel 315 / (64 pi h^9) (h^2 - q)^3 averaged over the support's disc is
// 315 / (256 pi h^3), times the cube of the sample's scale in leaf edges.
float meanSampleWeight(float h) {
  return 315.f / (256.f * 3.14159265f * h * h * h) * kTypicalScaleRatioCubed;
}

// Replaces every reading by the mean, over the corners j of the complexes
// around its vertex k, of d_j + (n_j + n_k) / 2 . (x_k - x_j), `rings`
// times. A vertex meets each neighbour once per complex they share (itself
// once per complex), a kernel that falls off with the distance. The term of
// a pair is the same dot product with opposite signs for its two ends, so
// each pair is taken once.
// A reading that the rings would move by more than allowed[k] keeps its
// own value; returns how many did.
// Across processes each ring adds up the seam vertices' sums at their owners
// (`seams`); the count is of own vertices.
std::uint64_t smoothReadings(const DualGrid& grid, std::vector<float>& fit, int rings,
                             const std::vector<float>& allowed, const FitSeams& seams) {
  const Octree& octree = *grid.octree;
  const std::size_t n = fit.size();
  // The vertices with a reading, numbered compactly.
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> slot(n, kNone);
  std::vector<std::uint32_t> node;
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isnan(fit[k])) {
      slot[k] = std::uint32_t(node.size());
      node.push_back(std::uint32_t(k));
    }
  const std::size_t m = node.size();
  std::vector<Eigen::Vector3f> position(m), normal(m);
  std::vector<float> value(m);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < std::int64_t(m); ++i) {
    const std::size_t k = node[std::size_t(i)];
    position[std::size_t(i)] = grid.computeFloatPosition(octree.node_data.keys[k]);
    const Eigen::Vector3f v = grid.values[k].head<3>();
    const float len = v.norm();
    normal[std::size_t(i)] = len > 0.f ? Eigen::Vector3f(v / len) : Eigen::Vector3f::Zero();
    value[std::size_t(i)] = fit[k];
  }
  // Serial: the sums of a vertex come from several complexes, and the
  // arrays a parallel or vertex-wise pass needs cost more memory than the
  // time they save (measured on the 2M multiscale scene: 0.25 s of 24 s
  // against 97 MB more at the program's peak).
  std::vector<float> sum(m), count(m);
  for (int ring = 0; ring < rings; ++ring) {
    std::fill(sum.begin(), sum.end(), 0.f);
    std::fill(count.begin(), count.end(), 0.f);
    for (const Complex& complex : grid.complexes) {
      // Its corners' slots, each node once (a coarse leaf fills several).
      std::uint32_t c[8];
      int used = 0;
      for (int s = 0; s < 8; ++s) {
        const std::uint32_t q = slot[std::size_t(complex.vertex[s])];
        bool seen = false;
        for (int r = 0; r < used; ++r) seen |= c[r] == q;
        if (q != kNone && !seen) c[used++] = q;
      }
      for (int a = 0; a < used; ++a) {
        const std::uint32_t p = c[a];
        sum[p] += value[p];
        count[p] += 1.f;
        for (int b = a + 1; b < used; ++b) {
          const std::uint32_t q = c[b];
          if (normal[p].dot(normal[q]) < kMinNormalCos) continue;
          const float carry = 0.5f * (normal[p] + normal[q]).dot(position[p] - position[q]);
          sum[p] += value[q] + carry;
          sum[q] += value[p] - carry;
          count[p] += 1.f;
          count[q] += 1.f;
        }
      }
    }
    seams.toOwners(
        2,
        [&](std::int32_t k, float* out) {
          const std::uint32_t p = slot[std::size_t(k)];
          out[0] = p == kNone ? 0.f : sum[p];
          out[1] = p == kNone ? 0.f : count[p];
        },
        [&](std::int32_t k, const float* in) {
          const std::uint32_t p = slot[std::size_t(k)];
          if (p == kNone) return;
          sum[p] += in[0];
          count[p] += in[1];
        });
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < std::int64_t(m); ++i) value[std::size_t(i)] = sum[std::size_t(i)] / count[std::size_t(i)];
    seams.fromOwners(
        1,
        [&](std::int32_t k, float* out) {
          const std::uint32_t p = slot[std::size_t(k)];
          out[0] = p == kNone ? 0.f : value[p];
        },
        [&](std::int32_t k, const float* in) {
          const std::uint32_t p = slot[std::size_t(k)];
          if (p != kNone) value[p] = in[0];
        });
  }
  std::uint64_t kept_own = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t k = node[i];
    if (!(std::fabs(value[i] - fit[k]) <= allowed[k]))
      kept_own += ownNode(grid, k);
    else
      fit[k] = value[i];
  }
  return kept_own;
}

// The value a seed gives the vertex of node k, or NaN when its node gives
// none (see seedFromData).
float seedValue(const DualGrid& grid, std::size_t k, float h, float min_weight) {
  const Octree& octree = *grid.octree;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float s = octree.node_data.scale[k];
  const float u = grid.values[k][3];
  if (!(std::fabs(u) > h * s)) return nan;
  const VoxelRecord vox = octree.voxelRecord(k);
  if (!vox) return nan;
  float hist[8];
  float total = 0.f, moment = 0.f;
  for (int j = 0; j < 8; ++j) {
    hist[j] = halfToFloat(vox->distance_hist[j]);
    if (!(hist[j] >= 0.f && hist[j] <= std::numeric_limits<float>::max())) total = -1.f;
    total += hist[j];
    moment += hist[j] * Voxel::distance_hist_bin_center[j];
  }
  // Samples from several sides (an object smaller than the support) agree
  // on the sign of the node's distance, which is what a seed needs, so they
  // are taken too.
  if (!(total >= min_weight && total <= std::numeric_limits<float>::max())) return nan;
  // The reading where the distances agree on a place; else (samples all
  // around the node, inside an object smaller than the support) their mean,
  // which still has the sign of the node's side.
  const Reading reading = readHistogram(hist, moment / total);
  return (std::isnan(reading.distance) ? moment / total : reading.distance) * s;
}

float seedMinWeight() { return kMinSeedSamples * meanSampleWeight(Voxel::distance_hist_bin_levels[8]); }

}  // namespace

std::uint64_t seedFromData(DualGrid& grid) {
  const std::size_t n = grid.octree->node_data.keys.size();
  const float h = Voxel::distance_hist_bin_levels[8];
  const float min_weight = seedMinWeight();
  std::uint64_t seeded = 0;
#pragma omp parallel for schedule(dynamic, 64) reduction(+ : seeded)
  for (std::int64_t w = 0; w < std::int64_t(grid.active.size()); ++w)
    grid.forEachActiveInWord(std::size_t(w), n, [&](std::size_t k) {
      const float value = seedValue(grid, k, h, min_weight);
      if (std::isnan(value)) return;
      grid.values[k][3] = value;
      seeded += ownNode(grid, k);
    });
  return seeded;
}

DataFitStats fitToData(DualGrid& grid, int rings, const ProcessShare* share) {
  const Octree& octree = *grid.octree;
  const std::size_t n = octree.node_data.keys.size();
  const FitSeams seams(grid, share);
  std::vector<std::uint8_t> cut = cutCorners(grid, n);
  // A seam vertex is cut where a complex of any process is.
  seams.toOwners(
      1, [&](std::int32_t k, float* out) { out[0] = cut[std::size_t(k)]; },
      [&](std::int32_t k, const float* in) { cut[std::size_t(k)] |= in[0] != 0.f; });
  seams.fromOwners(
      1, [&](std::int32_t k, float* out) { out[0] = cut[std::size_t(k)]; },
      [&](std::int32_t k, const float* in) { cut[std::size_t(k)] = in[0] != 0.f; });

  // The readings (NaN where there is none) and their weights: the
  // histogram weight inside the window is not kept, every reading counts
  // alike, so that dense and sparse parts are smoothed alike.
  std::vector<float> fit(n, std::numeric_limits<float>::quiet_NaN());
  // How far the averaging may move each reading (world units).
  std::vector<float> allowed(n, 0.f);
  const float sample_weight = meanSampleWeight(Voxel::distance_hist_bin_levels[8]);
  std::uint64_t read = 0, fitted = 0, kept_own = 0;
  double shift_sum = 0.0;
#pragma omp parallel for schedule(dynamic, 4096) reduction(+ : read, fitted, shift_sum)
  for (std::int64_t i = 0; i < std::int64_t(n); ++i) {
    const std::size_t k = std::size_t(i);
    if (!cut[k]) continue;
    const VoxelRecord vox = octree.voxelRecord(k);
    if (!vox) continue;
    float hist[8];
    float total = 0.f;
    bool valid = true;
    for (int j = 0; j < 8; ++j) {
      hist[j] = halfToFloat(vox->distance_hist[j]);
      valid = valid && hist[j] >= 0.f && hist[j] <= std::numeric_limits<float>::max();
      total += hist[j];
    }
    if (!valid || !(total > 0.f && total <= std::numeric_limits<float>::max())) continue;
    // Every process reads the vertices of its complexes; each counts its own.
    const bool own = ownNode(grid, k);
    read += own;
    const float u = grid.values[k][3];
    const float s = octree.node_data.scale[k];
    const float edge = octree.voxel_size[keyLevel(octree.node_data.keys[k])];
    const Reading reading = readHistogram(hist, u / s);
    const float shift = reading.distance * s - u;
    // The reading's standard error: the spread over the square root of the
    // number of samples the weight stands for.
    const float error = reading.spread * s / std::sqrt(std::max(1.f, total / sample_weight));
    // A shift beyond kMaxShiftEdges is taken, up to kMaxSureShiftEdges,
    // only where it stands out of the reading's noise. Neither changes the
    // sign of u where the samples come from two sides of the surface: their
    // histogram mixes two sheets' distances, and a vertex that changed
    // sides would open or join them; within its side the reading still
    // places it better than the solve.
    const float size = std::fabs(shift);
    const bool keeps_sign = (u < 0.f) == (u + shift < 0.f);
    const bool sure = size <= kMaxSureShiftEdges * edge && size > kDetailErrors * error && keeps_sign;
    if (!(size <= kMaxShiftEdges * edge || sure)) continue;
    if ((!keeps_sign || size > kMaxTwoSidedShiftEdges * edge) && twoSided(vox)) continue;
    fit[k] = u + shift;
    allowed[k] = kDetailErrors * error;
    if (own) {
      ++fitted;
      shift_sum += shift / edge;
    }
  }

  if (rings > 0) kept_own = smoothReadings(grid, fit, rings, allowed, seams);

#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < std::int64_t(n); ++i)
    if (!std::isnan(fit[std::size_t(i)])) grid.values[std::size_t(i)][3] = fit[std::size_t(i)];

  grid.u_fitted = true;
  DataFitStats stats;
  stats.cut = read;
  stats.fitted = fitted;
  stats.kept_own = kept_own;
  stats.shift_sum = shift_sum;
  return stats;
}

}  // namespace fem

}  // namespace vorlax
