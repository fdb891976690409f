#include "fem/solver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dualgrid/dualgrid.h"
#include "fem/fem_common.h"
#include "logging.h"
#include "octree.h"
#include "partitioning/partitioning.h"
#include "timer.h"

namespace fem {

int mesh_dump_counter = 0;

namespace {

// Incident-tetrahedron counters. A balanced grid gives a vertex at most 26
// complexes of six tetrahedra, but hand-made or unusual grids can give more
// than an 8-bit counter holds; 16 bits with an overflow check never wrap
// silently.
using TetraCounter = std::uint16_t;
constexpr TetraCounter kMaxTetraCounter = 0xFFFF;

const char* const kIterationsTimer = "iterations";

// Per-vertex work record of one solve, indexed by vertex number
// (DualGrid::active_index): the accumulated coupling to the neighbours, the
// right-hand side and the diagonal of the vertex's system (components v.x,
// v.y, v.z, u), its incident/visited tetrahedron counters, and whether one
// of the tetrahedra visited so far in this sweep is cut by the zero level
// set. One cache line per vertex, so a corner visit touches one line instead
// of five arrays.
struct alignas(64) VertexWork {
  Eigen::Vector4f offdiag;
  Eigen::Vector4f rhs;
  Eigen::Vector4f diag;
  TetraCounter incident_count;
  TetraCounter visited;
  bool on_surface;
};
static_assert(sizeof(VertexWork) == 64, "one cache line per vertex");

struct WorkArrays {
  std::vector<VertexWork> vertices;

  explicit WorkArrays(std::size_t n) {
    VertexWork zero;
    zero.offdiag.setZero();
    zero.rhs.setZero();
    zero.diag.setZero();
    zero.incident_count = 0;
    zero.visited = 0;
    zero.on_surface = false;
    vertices.assign(n, zero);
  }
};

// Counts, per vertex, the tetrahedra having it as a corner. False when some
// counter would overflow.
bool countIncidentTetras(const DualGrid& grid, Partitioning& partitioning, WorkArrays& work) {
  bool overflow = false;
  partitioning.beginNewIteration();
#pragma omp parallel reduction(|| : overflow)
  {
    Tetra t;
    while (ComplexIndexPartition* unit = partitioning.getComplexIndexPartition()) {
      for (const std::uint32_t* c = unit->begin; c != unit->end; ++c) {
        const Complex& complex = grid.complexes[*c];
        for (int i = 0; complex.unpackTetra(t, i, false); ++i) {
          if (!tetraHasShape(t)) continue;
          for (int k = 0; k < 4; ++k) {
            TetraCounter& count = work.vertices[grid.active_index[t.v[k]]].incident_count;
            if (count == kMaxTetraCounter) overflow = true;
            else ++count;
          }
        }
      }
      partitioning.returnComplexIndexPartition(unit);
    }
  }
  return !overflow;
}

// One thread's view of a sweep: processes tetrahedra and solves vertices.
template <bool QUADRATIC_COUPLING, bool ZERO_V>
class Sweeper {
 public:
  Sweeper(DualGrid& grid, WorkArrays& work, const DepthTable& depth, float lambda1, float lambda2, float alpha1,
          float alpha2)
      : grid_(grid),
        values_(grid.values),
        keys_(grid.octree->node_data.keys),
        scale_(grid.octree->node_data.scale),
        histograms_(grid.octree->node_data.histograms),
        work_(work),
        depth_(depth),
        lambda1_(lambda1),
        lambda2_(lambda2),
        alpha1_(alpha1),
        alpha2_(alpha2),
        eps_d_(Voxel::distance_hist_bin_center[4]) {}

  void processComplex(const Complex& complex) {
    Tetra t;
    for (int i = 0; complex.unpackTetra(t, i, false); ++i)
      if (tetraHasShape(t)) processTetra(t);
  }

  float maxChange() const { return max_change_; }
  float maxSurfaceChange() const { return max_surface_change_; }
  bool sawSurface() const { return saw_surface_; }

 private:
  // Lagged coupling weights for the current |grad u - mean v|.
  static float couplingWeightU(float norm) {
    if (QUADRATIC_COUPLING) return 1.f;
    return norm < 0.001f ? 999.99994f : 1.f / norm;
  }
  static float couplingWeightV(float norm) {
    if (QUADRATIC_COUPLING) return 0.010416667f;  // 0.25^2 / 6
    return norm < 0.001f ? 10.416666f : (1.f / norm) * 0.0625f * kSixth;
  }

  void processTetra(const Tetra& t) {
    std::int32_t node[4], vertex[4];
    for (int k = 0; k < 4; ++k) {
      node[k] = t.v[k];
      vertex[k] = grid_.active_index[node[k]];
    }
    // Corners that this tetrahedron completes need their voxel record, key
    // and scale: start fetching them while the tetrahedron is evaluated.
    for (int k = 0; k < 4; ++k) {
      const VertexWork& w = work_.vertices[vertex[k]];
      if (w.visited + 1 == w.incident_count) {
        __builtin_prefetch(&histograms_[node[k]]);
        __builtin_prefetch(&keys_[node[k]]);
        __builtin_prefetch(&scale_[node[k]]);
      }
    }
    CornerValues x;
    gatherCorners(grid_, t, x);
    // A tetrahedron whose corners' u do not all have the same sign holds a
    // piece of the surface: its corners place the surface.
    const bool cut = (x.row(3).array() > 0.f).any() && (x.row(3).array() <= 0.f).any();
    if (cut)
      for (int k = 0; k < 4; ++k) work_.vertices[vertex[k]].on_surface = true;
    const WorldGradients g = worldGradients(t);
    const float f = volumeFactor(t);
    const Eigen::Matrix4f gram = g.transpose() * g;  // dot products of the basis gradients

    Eigen::Vector3f grad_u = gradientU(g, x);
    Eigen::Vector3f mean_v = meanV(x);
    const float norm = (grad_u - mean_v).norm();
    float kappa_u = couplingWeightU(norm);
    const float kappa_v = couplingWeightV(norm);
    const float coupling = kSixth * (alpha1_ * f);

    // The corner-pair coefficients are Mv_jk = smooth * G_jk + kappa_v * alpha1 * f
    // for the v components and Mu_jk = kappa_u * G_jk * coupling for u, fixed
    // for the tetrahedron. Per component c: scale[c] * G_jk + shift[c].
    const float smooth =
        ZERO_V ? 0.f : (t.weight / std::sqrt(jacobianVSquaredNorm(g, x) + kSmoothEps)) * kSixth * (alpha2_ * f);
    const float shift_v = kappa_v * (alpha1_ * f);
    const Eigen::Vector4f scale(smooth, smooth, smooth, kappa_u * coupling);
    const Eigen::Vector4f shift(shift_v, shift_v, shift_v, 0.f);

    // Column j: sum over all corners k of G_jk * x_k; and the sum of all x_k.
    Eigen::Matrix4f weighted = x * gram;
    Eigen::Vector4f total = x.rowwise().sum();
    // v-bar . (world gradient of corner j), for all j at once.
    Eigen::Vector4f vbar_dot_grad = g.transpose() * mean_v;

    bool corner_updated = false;
    for (int j = 0; j < 4; ++j) {
      if (corner_updated) {
        // A corner solved earlier in this tetrahedron enters with its new value.
        grad_u = gradientU(g, x);
        mean_v = meanV(x);
        kappa_u = couplingWeightU((grad_u - mean_v).norm());
        weighted = x * gram;
        total = x.rowwise().sum();
        vbar_dot_grad = g.transpose() * mean_v;
      }
      VertexWork& w = work_.vertices[vertex[j]];
      const float gjj = gram(j, j);
      const Eigen::Vector4f xj = x.col(j);
      // Sum over the other corners k of (Mv_jk, Mv_jk, Mv_jk, Mu_jk) * x_k.
      w.offdiag += scale.cwiseProduct(weighted.col(j) - gjj * xj) + shift.cwiseProduct(total - xj);
      w.diag += scale * gjj + shift;
      const float rhs_scale = kappa_u * coupling;
      w.rhs += Eigen::Vector4f(0.25f * grad_u.x(), 0.25f * grad_u.y(), 0.25f * grad_u.z(), vbar_dot_grad[j]) * rhs_scale;

      if (++w.visited == w.incident_count) {
        w.visited = 0;
        updateVertex(node[j], w);
        for (int k = 0; k < 4; ++k)
          if (node[k] == node[j]) x.col(k) = values_[node[j]];
        corner_updated = true;
      }
    }
  }

  // Adds the vertex's data terms and solves its diagonal system.
  void updateVertex(std::int32_t n, VertexWork& w) {
    Eigen::Vector4f& offdiag = w.offdiag;
    Eigen::Vector4f& rhs = w.rhs;
    Eigen::Vector4f& diag = w.diag;
    Eigen::Vector4f& value = values_[n];
    const int d = keyLevel(keys_[n]);
    const float h = depth_.h[d];
    const float a = depth_.a[d];

    const Voxel& voxel = histograms_[n];
    if (voxelHasData(voxel)) {
      const float s = scale_[n];
      const float u = value[3];
      float diag_u = 0.f, rhs_u = 0.f;
      for (int j = 0; j < 8; ++j) {
        const float w = halfToFloat(voxel.distance_hist[j]);
        if (w < 0.f) break;
        const float c = Voxel::distance_hist_bin_center[j];
        const float q = (u - c * s) / s;
        const float tw = w * (1.f / std::sqrt(q * q + eps_d_));
        diag_u += tw;
        rhs_u += tw * c;
      }
      // Stationary point of the lagged quadratic of the distance term
      // sum_j w_j * sqrt(((u - c_j s) / s)^2 + eps): diag = w t / s^2,
      // rhs = w t c / s. (Without the second 1/s the term would be weighted
      // by the world scale against the other terms, so the balance would
      // depend on the unit of the input and the sweeps would not lower the
      // energy.)
      const float inv_s = 1.f / s;
      diag[3] += lambda1_ * a * diag_u * (inv_s * inv_s);
      rhs[3] += lambda1_ * a * rhs_u * inv_s;
      if (!ZERO_V) {  // v is reset to zero anyway in the zero-v variants
        const Eigen::Vector3f v = value.head<3>();
        float diag_v = 0.f;
        Eigen::Vector3f rhs_v = Eigen::Vector3f::Zero();
        for (int k = 0; k < 10; ++k) {
          const float w = halfToFloat(voxel.orientations[k].weight);
          if (!(w > 0.f)) break;
          const Eigen::Vector3f dir = clusterDirection(voxel.orientations[k]);
          const float tw = w / std::sqrt((v - dir).squaredNorm() + kNormalEps);
          diag_v += tw;
          rhs_v += tw * dir;
        }
        diag.head<3>().array() += lambda2_ * a * diag_v;
        rhs.head<3>() += (lambda2_ * a) * rhs_v;
      }
    }

    // Relaxation factor 1: the new value is the solution of the system.
    Eigen::Vector4f next = (rhs - offdiag).cwiseQuotient(diag);
    if (ZERO_V) next.head<3>().setZero();
    if (!next.allFinite()) next.setZero();
    const float v2 = next.head<3>().squaredNorm();
    if (v2 > 2.f) next.head<3>() /= std::sqrt(v2);

    const float change = std::fabs(value[3] - next[3]) / h;
    max_change_ = std::max(max_change_, change);
    if (w.on_surface) {
      max_surface_change_ = std::max(max_surface_change_, change);
      saw_surface_ = true;
      w.on_surface = false;
    }
    value = next;
    offdiag.setZero();
    rhs.setZero();
    diag.setZero();
  }

  DualGrid& grid_;
  Vector4fAligned& values_;
  const std::vector<std::uint64_t>& keys_;
  const std::vector<float>& scale_;
  const std::vector<Voxel>& histograms_;
  WorkArrays& work_;
  const DepthTable& depth_;
  const float lambda1_, lambda2_, alpha1_, alpha2_;
  const float eps_d_;
  float max_change_ = 0.f;
  float max_surface_change_ = 0.f;
  bool saw_surface_ = false;
};

}  // namespace

template <bool QUADRATIC_COUPLING, bool ZERO_V>
void _solve3(DualGrid& grid, int level, float lambda1, float lambda2, float alpha1, float alpha2, float alpha3,
             int min_iterations, int max_iterations, int max_time, float change_threshold, SolveStats* stats) {
  if (stats) *stats = SolveStats();
  if (!grid.octree) throw std::runtime_error("solve3: dual grid without octree");
  const Octree& octree = *grid.octree;
  if (octree.node_data.histograms.size() < octree.node_data.keys.size())
    throw std::runtime_error("solve3: the octree needs one voxel record per node (finalised histograms)");

  Partitioning partitioning(grid, level);
  WorkArrays work(static_cast<std::size_t>(std::max(grid.active_voxels_count, 0)));
  if (!countIncidentTetras(grid, partitioning, work))
    throw std::runtime_error("solve3: a grid vertex is a corner of more than 65535 tetrahedra");

  const DepthTable depth(grid.cell_size);
  const int cap = std::max(max_iterations, min_iterations);
  // Guarded so that min_iterations <= 0 cannot make the modulus zero.
  const int dump_every = std::max(1, std::min(min_iterations, 50));
  // The loop stops on the largest change among the vertices that place the
  // surface (corners of tetrahedra cut by the zero level set): vertices far
  // from the surface, mostly without data, relax by smoothing alone at a rate
  // of about 1e-3 of their cell edge per sweep for hundreds of sweeps without
  // moving the surface. Without any cut tetrahedron, all vertices count.
  float max_change = 0.f;
  timer::reset(kIterationsTimer);

  int i = 0;
  for (; i < cap; ++i) {
    timer::stop(kIterationsTimer);
    // A budget of zero minutes or less means no time limit: the command line
    // accepts such values, and stopping before the first sweep would leave
    // the level unsolved.
    if (max_time > 0 && timer::elapsedTime(kIterationsTimer) > static_cast<float>(max_time) * 60.f) {
      LOG(INFO) << "timeout reached after " << i << " iterations\n"
                << timer::toString(kIterationsTimer, timer::AutoCommon, timer::ByName, true);
      if (stats) stats->timed_out = true;
      break;
    }
    timer::start(kIterationsTimer);

    if (i % dump_every == 0) {
      // Intermediate meshes would be built and thrown away here (nothing is
      // written), so only the hook and the sequence number remain.
      sendDualGridValues(grid, "grid_values", 0);
      ++mesh_dump_counter;
    }
    if (i % 10 == 0) std::cerr << "iteration: " << i << "\t relative change: " << max_change << std::endl;
    if (change_threshold > max_change && i >= min_iterations) break;

    max_change = 0.f;
    float max_all_change = 0.f;
    bool saw_surface = false;
    partitioning.beginNewIteration();
#pragma omp parallel
    {
      Sweeper<QUADRATIC_COUPLING, ZERO_V> sweeper(grid, work, depth, lambda1, lambda2, alpha1, alpha2);
      while (ComplexIndexPartition* unit = partitioning.getComplexIndexPartition()) {
        for (const std::uint32_t* c = unit->begin; c != unit->end; ++c) sweeper.processComplex(grid.complexes[*c]);
        partitioning.returnComplexIndexPartition(unit);
      }
#pragma omp critical(max_relative_change)
      {
        max_change = std::max(max_change, sweeper.maxSurfaceChange());
        max_all_change = std::max(max_all_change, sweeper.maxChange());
        saw_surface = saw_surface || sweeper.sawSurface();
      }
    }
    if (!saw_surface) max_change = max_all_change;
    if (stats) {
      stats->sweeps = i + 1;
      stats->max_change = max_change;
      stats->max_change_all = max_all_change;
    }
  }
  timer::stop(kIterationsTimer);
}

template void _solve3<false, false>(DualGrid&, int, float, float, float, float, float, int, int, int, float,
                                    SolveStats*);
template void _solve3<true, false>(DualGrid&, int, float, float, float, float, float, int, int, int, float,
                                   SolveStats*);
template void _solve3<false, true>(DualGrid&, int, float, float, float, float, float, int, int, int, float,
                                   SolveStats*);
template void _solve3<true, true>(DualGrid&, int, float, float, float, float, float, int, int, int, float,
                                  SolveStats*);

void solve3(DualGrid& grid, int level, float lambda1, float lambda2, float alpha1, float alpha2, float alpha3,
            int min_iterations, int max_iterations, int max_time, float change_threshold, bool quadratic_coupling,
            bool zero_v, SolveStats* stats) {
  if (quadratic_coupling) {
    if (zero_v)
      _solve3<true, true>(grid, level, lambda1, lambda2, alpha1, alpha2, alpha3, min_iterations, max_iterations,
                          max_time, change_threshold, stats);
    else
      _solve3<true, false>(grid, level, lambda1, lambda2, alpha1, alpha2, alpha3, min_iterations, max_iterations,
                           max_time, change_threshold, stats);
  } else {
    if (zero_v)
      _solve3<false, true>(grid, level, lambda1, lambda2, alpha1, alpha2, alpha3, min_iterations, max_iterations,
                           max_time, change_threshold, stats);
    else
      _solve3<false, false>(grid, level, lambda1, lambda2, alpha1, alpha2, alpha3, min_iterations, max_iterations,
                            max_time, change_threshold, stats);
  }
}

}  // namespace fem
