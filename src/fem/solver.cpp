#include "fem/solver.h"

#include <sys/mman.h>
#include <unistd.h>
#ifdef __SSE__
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dualgrid/dualgrid.h"
#include "util/errors.h"
#include "fem/fem_common.h"
#include "fem/seams.h"
#include "util/huge_pages.h"
#include "util/logging.h"
#include "octree/octree.h"
#include "util/parked_array.h"
#include "fem/complex_partitions.h"
#include "util/progress.h"
#include "util/timer.h"
#include "util/uninitialized_allocator.h"

namespace vorlax {

namespace fem {


void ParkedNodeData::park(Octree& octree) {
  try {
    if (octree_ == &octree && keys_) {
      keys_->park();
      scales_->park();
      distances_->park();
      return;
    }
    release();
    octree_ = &octree;
    keys_ = std::make_unique<ParkedKeys>(octree.node_data.keys);
    scales_ = std::make_unique<ParkedArray<float>>(octree.node_data.scale);
    distances_ = std::make_unique<ParkedArray<float>>(octree.node_data.manhattan_distance);
  } catch (...) {
    // None of them stays away from the octree when another could not go.
    restore();
    throw;
  }
}

void ParkedNodeData::restore() {
  using Keep = ParkedArray<float>::KeepCompressed;
  if (keys_) keys_->restore(ParkedKeys::KeepCompressed::kYes);
  if (scales_) scales_->restore(Keep::kYes);
  if (distances_) distances_->restore(Keep::kYes);
}

void ParkedNodeData::release() {
  restore();
  distances_.reset();
  scales_.reset();
  keys_.reset();
  octree_ = nullptr;
}

namespace {

// Parks the node arrays for one level's sweeps; they are back when the solve
// ends, in an exception too.
class ParkedDuringSweeps {
 public:
  ParkedDuringSweeps(ParkedNodeData& data, Octree& octree) : data_(data) { data_.park(octree); }
  ~ParkedDuringSweeps() {
    try {
      data_.restore();
    } catch (...) {
      // Out of memory while unwinding: the octree stays without the arrays,
      // and the exception on its way ends the run.
    }
  }
  void restore() { data_.restore(); }
  const ParkedNodeData* operator->() const { return &data_; }

  ParkedDuringSweeps(const ParkedDuringSweeps&) = delete;
  ParkedDuringSweeps& operator=(const ParkedDuringSweeps&) = delete;

 private:
  ParkedNodeData& data_;
};

// Incident-tetrahedron counters. A balanced grid gives a vertex at most 26
// complexes of six tetrahedra, but hand-made or unusual grids can give more
// than an 8-bit counter holds; 16 bits with an overflow check never wrap
// silently.
using TetraCounter = std::uint16_t;
constexpr TetraCounter kMaxTetraCounter = 0xFFFF;

const char* const kIterationsTimer = "iterations";

// Per-vertex state of one solve, indexed by vertex number
// (DualGrid::activeIndex): the vertex's values, the right-hand side of its
// system less the couplings to its neighbours, the diagonal (one entry
// shared by v.x, v.y and v.z, which always receive the same terms, and one
// for u), its node index, packed voxel record (nullptr without data) and
// that record's cluster count, scale and depth, its incident/visited tetrahedron counters, and whether one of the
// tetrahedra visited so far in this sweep is cut by the zero level set.
// One cache line per vertex, so a corner visit touches one line.
//
// The values are held in level units: u is divided by the level's node edge
// h_L (v has no unit), and every length in the sweep is measured in h_L, so
// the arithmetic does not depend on the unit of the input.
struct alignas(64) VertexWork {
  Eigen::Vector4f value;
  Eigen::Vector4f rhs;
  float diag_v;
  float diag_u;
  const CompactVoxel* voxel;
  std::int32_t node;
  float scale;  // the node's scale in level units
  TetraCounter incident_count;
  TetraCounter visited;
  std::int8_t depth;  // the node's depth
  bool on_surface;
  std::uint8_t clusters;  // orientation clusters stored after *voxel
};
static_assert(sizeof(VertexWork) == 64, "one cache line per vertex");

static_assert(offsetof(VertexWork, diag_u) == offsetof(VertexWork, diag_v) + sizeof(float),
              "the two diagonal entries are one 8-byte pair");

// Adds lanes 0 (v) and 3 (u) of `terms` to a vertex's two diagonal entries
// with one 8-byte load and store: two scalar read-modify-writes per corner
// visit cost the sweep a few percent.
inline void addToDiagonal(VertexWork& w, const Eigen::Vector4f& terms) {
#ifdef __SSE__
  const __m128 t = _mm_load_ps(terms.data());
  const __m128 pair = _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 3, 0));
  __m64* const diag = reinterpret_cast<__m64*>(&w.diag_v);  // __m64 may alias any type
  _mm_storel_pi(diag, _mm_add_ps(_mm_loadl_pi(_mm_setzero_ps(), diag), pair));
#else
  w.diag_v += terms[0];
  w.diag_u += terms[3];
#endif
}

// Left uninitialised on resize: makeWorkArray fills it in parallel.
using WorkArray = WorkVector<VertexWork>;

// Derivatives of one tetrahedron shape in cell units, laid out for the
// sweep's column arithmetic (a corner's four values are one SIMD vector):
// the Gram matrix G of the basis gradients with every entry repeated over
// four lanes, its diagonal, the basis gradients as columns (fourth lane
// zero) and their x, y, z components as rows over the corners.
struct ShapeTerms {
  Eigen::Vector4f gram[4][4];  // gram[j][k] = G_kj in every lane
  float gram_diagonal[4];
  Eigen::Vector4f grad_column[4];  // gradient of corner k's basis function
  Eigen::Vector4f grad_row[3];     // component c of the four gradients
  float det;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
using ShapeTable = std::vector<ShapeTerms, Eigen::aligned_allocator<ShapeTerms>>;

const ShapeTable& shapeTable() {
  static const ShapeTable table = [] {
    ShapeTable t(DualGrid::td.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      const Eigen::Matrix<float, 3, 4> grad = DualGrid::td[i].gradMatrix();
      const Eigen::Matrix4f gram = grad.transpose() * grad;
      for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 4; ++k) t[i].gram[j][k].setConstant(gram(k, j));
        t[i].gram_diagonal[j] = gram(j, j);
        t[i].grad_column[j] << grad.col(j), 0.f;
      }
      for (int c = 0; c < 3; ++c) t[i].grad_row[c] = grad.row(c).transpose();
      t[i].det = DualGrid::td[i].det;
    }
    return t;
  }();
  return table;
}

// Lengths of every depth d in units of the level's node edge h_L.
struct LevelUnits {
  float h_level = 0.f;            // h_L in world units
  float edge[kMaxLevel + 1];      // h_d / h_L
  float inv_edge[kMaxLevel + 1];  // h_L / h_d
  float volume[kMaxLevel + 1];    // (h_d / h_L)^3
  float smooth_eps = 0.f;         // smoothing constant of the smoothness term for lengths in h_L

  LevelUnits(const DualGrid& grid, int level) {
    level = std::min(std::max(level, 0), kMaxLevel);
    h_level = std::ldexp(grid.cell_size, kMaxLevel - level);
    for (int d = 0; d <= kMaxLevel; ++d) {
      edge[d] = std::ldexp(1.f, level - d);
      inv_edge[d] = std::ldexp(1.f, d - level);
      volume[d] = edge[d] * edge[d] * edge[d];
    }
    const float relative = h_level / smoothingLength(grid);
    smooth_eps = kSmoothEps * relative * relative;
  }
};

// While a level is solved, the complexes name their corners by vertex number
// instead of node index, so that a corner's whole state is one record of the
// work array; the node indices come back on destruction.
class CornersAsVertices {
 public:
  CornersAsVertices(DualGrid& grid, const WorkArray& work) : grid_(grid), work_(work) {
    const std::int64_t n = static_cast<std::int64_t>(grid.complexes.size());
    bool inactive = false;
#pragma omp parallel for schedule(static) reduction(|| : inactive)
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int32_t node : grid.complexes[i].vertex) inactive = inactive || !grid.isActive(std::size_t(node));
    if (inactive) throw FatalError("solve3: a complex corner is not a vertex of the grid");
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int32_t& v : grid.complexes[i].vertex) v = grid.activeIndex(std::size_t(v));
  }
  ~CornersAsVertices() { restore(); }
  // Puts the node indices back (once); the work array must still be whole.
  void restore() {
    if (restored_) return;
    restored_ = true;
    const std::int64_t n = static_cast<std::int64_t>(grid_.complexes.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int32_t& v : grid_.complexes[i].vertex) v = work_[v].node;
  }
  CornersAsVertices(const CornersAsVertices&) = delete;
  CornersAsVertices& operator=(const CornersAsVertices&) = delete;

 private:
  DualGrid& grid_;
  const WorkArray& work_;
  bool restored_ = false;
};

// Returns the whole pages of elements [first, end) of `v` to the system;
// they are not read again (they would read as zero).
template <typename T, typename A>
void releaseTail(std::vector<T, A>& v, std::size_t first) {
  static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(v.data() + first) + page - 1) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(v.data() + v.size()) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Depth of a node from its index alone: the nodes are stored deepest level
// first, each level one block. Taken before the keys are parked.
class NodeDepths {
 public:
  explicit NodeDepths(const std::vector<std::uint64_t>& keys) {
    // Keys descend, so each depth's first node is found by bisection.
    for (int d = kMaxLevel; d >= 0; --d) {
      const std::uint64_t last_key = d == kMaxLevel ? ~std::uint64_t(0) : levelBeginKey(d + 1) - 1;
      const std::size_t first = std::size_t(
          std::lower_bound(keys.begin(), keys.end(), last_key, std::greater<std::uint64_t>()) - keys.begin());
      if (first == keys.size() || keyLevel(keys[first]) != d) continue;
      first_.push_back(first);
      depth_.push_back(std::int8_t(d));
    }
  }
  std::int8_t operator()(std::size_t node) const {
    const auto it = std::upper_bound(first_.begin(), first_.end(), node);
    return it == first_.begin() ? std::int8_t(-1) : depth_[std::size_t(it - first_.begin()) - 1];
  }

 private:
  std::vector<std::size_t> first_;  // first node of each depth present, ascending
  std::vector<std::int8_t> depth_;
};

// Nodes per block when values move between the grid and the work array.
constexpr std::int64_t kValueBlock = std::int64_t(1) << 18;

// The work array of a solve: every vertex's node, record, scale, depth and
// values (u still in world units; toLevelUnits converts it). The values move
// out of the grid: it is left without them (see ValuesInWork), and they are
// copied block by block of nodes from the last one, each block's pages of
// the grid's array handed back to the system once copied, so that the two
// arrays are never whole at the same time. Vertex numbers grow with node
// indices, so a block's vertices are the last ones not yet filled. The
// scales come from their compressed form, a block at a time.
WorkArray makeWorkArray(DualGrid& grid, const LevelUnits& units, const NodeDepths& depths,
                        const ParkedArray<float>& scales) {
  const std::size_t count = static_cast<std::size_t>(std::max(grid.active_voxels_count, 0));
  WorkArray work;
  reserveHuge(work, count);
  work.resize(count);
  const std::int64_t nodes = static_cast<std::int64_t>(grid.values.size());
  const float to_level = 1.f / units.h_level;
  const Octree& octree = *grid.octree;
  std::vector<float> scale(std::size_t(std::min<std::int64_t>(nodes, kValueBlock)));
  for (std::int64_t end = nodes; end > 0; end -= kValueBlock) {
    const std::int64_t begin = std::max<std::int64_t>(0, end - kValueBlock);
    scales.copyRange(std::size_t(begin), std::size_t(end - begin), scale.data());
#pragma omp parallel for schedule(static)
    for (std::int64_t n = begin; n < end; ++n) {
      if (!grid.isActive(std::size_t(n))) continue;
      VertexWork& w = work[grid.activeIndex(std::size_t(n))];
      w.value = grid.values[n];
      w.rhs.setZero();
      w.diag_v = w.diag_u = 0.f;
      const VoxelRecord record = octree.voxelRecord(std::size_t(n));
      w.voxel = record.head();
      w.clusters = static_cast<std::uint8_t>(record.clusterCount());
      w.node = static_cast<std::int32_t>(n);
      w.scale = scale[std::size_t(n - begin)] * to_level;
      w.incident_count = 0;
      w.visited = 0;
      w.depth = depths(std::size_t(n));
      w.on_surface = false;
    }
    releaseTail(grid.values, std::size_t(begin));
  }
  Vector4fAligned().swap(grid.values);
  return work;
}

// u of the vertices that tetrahedra update, in level units. The others are
// never updated and keep their value exactly as it was (world units).
void toLevelUnits(WorkArray& work, const LevelUnits& units) {
  const float to_level = 1.f / units.h_level;
  const std::int64_t n = static_cast<std::int64_t>(work.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t m = 0; m < n; ++m)
    if (work[m].incident_count != 0) work[m].value[3] *= to_level;
}

// While a level is solved its values live in the work array only. This
// rebuilds the grid's array (u in world units; nodes that are not vertices
// of the level get zero) block by block of nodes from the last one, handing
// each block's work records back to the system once copied, as
// makeWorkArray did the other way.
void storeValues(DualGrid& grid, WorkArray& work, const LevelUnits& units, std::size_t node_count) {
  grid.values.resize(node_count);  // left unwritten: the pages come as they are filled
  for (std::int64_t end = std::int64_t(node_count); end > 0; end -= kValueBlock) {
    const std::int64_t begin = std::max<std::int64_t>(0, end - kValueBlock);
#pragma omp parallel for schedule(static)
    for (std::int64_t k = begin; k < end; ++k) {
      if (!grid.isActive(std::size_t(k))) {
        grid.values[k].setZero();
        continue;
      }
      const VertexWork& w = work[grid.activeIndex(std::size_t(k))];
      Eigen::Vector4f value = w.value;
      if (w.incident_count != 0) value[3] *= units.h_level;
      grid.values[k] = value;
    }
    releaseTail(work, std::size_t(grid.activeIndex(std::size_t(begin))));
  }
}

// Holds the grid's values in the work array for a solve (see makeWorkArray
// and storeValues) and, should the solve end early by an exception, puts
// them back.
class ValuesInWork {
 public:
  ValuesInWork(DualGrid& grid, WorkArray& work, const LevelUnits& units, std::size_t node_count)
      : grid_(grid), work_(work), units_(units), node_count_(node_count) {}
  // From now on u of the updated vertices is in level units.
  void markLevelUnits() { level_units_ = true; }
  ~ValuesInWork() {
    if (stored_) return;
    try {
      store(false);
    } catch (...) {
      // Out of memory while unwinding: the grid stays without values.
    }
  }
  // Puts the values back; with `release`, hands the work records back to
  // the system on the way, after which they must not be read.
  void store(bool release) {
    stored_ = true;
    if (release) {
      storeValues(grid_, work_, units_, node_count_);
      return;
    }
    grid_.values.assign(node_count_, Eigen::Vector4f::Zero());
    for (const VertexWork& w : work_) {
      Eigen::Vector4f value = w.value;
      if (level_units_ && w.incident_count != 0) value[3] *= units_.h_level;
      grid_.values[std::size_t(w.node)] = value;
    }
  }
  ValuesInWork(const ValuesInWork&) = delete;
  ValuesInWork& operator=(const ValuesInWork&) = delete;

 private:
  DualGrid& grid_;
  WorkArray& work_;
  const LevelUnits& units_;
  const std::size_t node_count_;
  bool level_units_ = false;
  bool stored_ = false;
};

// Vertex numbers of the corners of tetrahedron i (< list.count) of a
// complex whose corners are vertex numbers; false when its shape is unknown.
inline bool tetraCorners(const Complex& complex, const TetraList& list, int i, std::int32_t (&m)[4]) {
  if (list.type[i] >= DualGrid::td.size()) return false;
  const unsigned slots = list.slots[i];
  for (int k = 0; k < 4; ++k) m[k] = complex.vertex[(slots >> (4 * (3 - k))) & 7u];
  return true;
}

// Counts, per vertex, the tetrahedra having it as a corner. False when some
// counter would overflow.
bool countIncidentTetras(const DualGrid& grid, Partitioning& partitioning, WorkArray& work) {
  bool overflow = false;
  const TetraListTable& lists = TetraListTable::instance();
  partitioning.beginNewIteration();
#pragma omp parallel reduction(|| : overflow)
  {
    while (ComplexIndexPartition* unit = partitioning.getComplexIndexPartition()) {
      for (const std::uint32_t* c = unit->begin; c != unit->end; ++c) {
        const Complex& complex = grid.complexes[*c];
        const TetraList& list = lists[complex.tetras];
        for (int i = 0; i < list.count; ++i) {
          std::int32_t m[4];
          if (!tetraCorners(complex, list, i, m)) continue;
          for (int k = 0; k < 4; ++k) {
            TetraCounter& n = work[m[k]].incident_count;
            if (n == kMaxTetraCounter) overflow = true;
            else ++n;
          }
        }
      }
      partitioning.returnComplexIndexPartition(unit);
    }
  }
  return !overflow;
}

// Largest lowering of the histogram distances by --curvature-shift, in units
// of the node's scale (a tenth of a bin): on thin parts (a tube a few cells
// across) and noisy normals the tangential curvature of v grows faster than
// the shrinkage it stands for.
constexpr float kMaxCurvatureShift = 0.05f;

// One thread's view of a sweep: processes tetrahedra and solves vertices.
template <bool QUADRATIC_COUPLING, bool ZERO_V>
class Sweeper {
 public:
  Sweeper(WorkArray& work, const LevelUnits& units, float lambda1, float lambda2, float alpha1, float alpha2,
          float curvature_shift)
      : work_(work),
        lists_(TetraListTable::instance()),
        shapes_(shapeTable()),
        units_(units),
        lambda1_(lambda1),
        lambda2_(lambda2),
        alpha1_(alpha1),
        alpha2_(alpha2),
        curvature_shift_(curvature_shift),
        eps_d_(Voxel::distance_hist_bin_center[4]) {}

  // Runs the complexes of one unit. Memory latency dominates a sweep, so the
  // data of later complexes is fetched ahead: the complex record three
  // ahead, the corners' work records two ahead, and one ahead the voxel
  // records of the corners that complex is likely to complete (their work
  // records are in cache by then).
  void processUnit(const std::vector<Complex>& complexes, const std::uint32_t* begin, const std::uint32_t* end) {
    for (const std::uint32_t* c = begin; c != end; ++c) {
      if (end - c > 3) __builtin_prefetch(&complexes[c[3]]);
      if (end - c > 2)
        for (std::int32_t m : complexes[c[2]].vertex) __builtin_prefetch(&work_[m]);
      if (end - c > 1)
        for (std::int32_t m : complexes[c[1]].vertex) {
          const VertexWork& w = work_[m];
          if (w.voxel && w.visited + 6 >= w.incident_count) {
            // A record may straddle two cache lines.
            const char* voxel = reinterpret_cast<const char*>(w.voxel);
            __builtin_prefetch(voxel);
            __builtin_prefetch(voxel + sizeof(CompactVoxel) + sizeof(PackedOrientation) * w.clusters - 1);
          }
        }
      processComplex(complexes[*c]);
    }
  }

  void processComplex(const Complex& complex) {
    const TetraList& list = lists_[complex.tetras];
    for (int i = 0; i < list.count; ++i) {
      std::int32_t m[4];
      if (tetraCorners(complex, list, i, m)) processTetra(list.type[i], m);
    }
  }

  // Solves a seam vertex once the partial sums of every process are in its
  // record (the curvature shift, which needs a tetrahedron, is left out).
  void solveVertex(VertexWork& w) { updateVertex(w, 0.f); }

  float maxChange() const { return max_change_; }
  float maxSurfaceChange() const { return max_surface_change_; }
  bool sawSurface() const { return saw_surface_; }
  std::int64_t nonFiniteUpdates() const { return non_finite_; }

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

  // All lengths in level units (see VertexWork); x_k, the four values of
  // corner k, is one vector. With G the Gram matrix of the basis gradients,
  // W_j = sum_k G_kj x_k couples corner j to the others, and |J|^2 of v is
  // sum_j x_j . W_j over the v components. Since the rows and columns of G
  // sum to zero, both are taken on x_k - x_0: the differences keep their
  // precision where x is large and nearly constant (x . W would cancel to
  // noise there, even to a negative |J|^2 and a NaN from its square root),
  // and the k = 0 terms vanish. W is kept without the factor inv^2 of G,
  // which goes into the scalar coefficients.
  //
  // The tetrahedron's size is that of its finest corner's cell, and its
  // smoothness weight the mean scale of its corners (in level units).
  void processTetra(int type, const std::int32_t (&m)[4]) {
    VertexWork* w[4];
    for (int k = 0; k < 4; ++k) w[k] = &work_[m[k]];
    const ShapeTerms& shape = shapes_[type];
    const int depth = std::max(std::max(w[0]->depth, w[1]->depth), std::max(w[2]->depth, w[3]->depth));
    const float inv = units_.inv_edge[depth];
    const float inv2 = inv * inv;
    const float f = shape.det * units_.volume[depth];
    const float weight = 0.25f * ((w[0]->scale + w[1]->scale) + (w[2]->scale + w[3]->scale));
    // Lane masks build the coefficient vectors; assembling a vector lane by
    // lane from scalars goes through memory and stalls the loads after it.
    const Eigen::Vector4f v_lanes(1.f, 1.f, 1.f, 0.f);
    const Eigen::Vector4f u_lane(0.f, 0.f, 0.f, 1.f);

    Eigen::Vector4f x[4];
    for (int k = 0; k < 4; ++k) x[k] = w[k]->value;
    // A tetrahedron whose corners' u do not all have the same sign holds a
    // piece of the surface: its corners place the surface.
    const int positive = int(x[0][3] > 0.f) + int(x[1][3] > 0.f) + int(x[2][3] > 0.f) + int(x[3][3] > 0.f);
    if (positive != 0 && positive != 4)
      for (int k = 0; k < 4; ++k) w[k]->on_surface = true;

    const Eigen::Vector4f r1 = x[1] - x[0], r2 = x[2] - x[0], r3 = x[3] - x[0];
    Eigen::Vector4f weighted[4];
    for (int j = 0; j < 4; ++j)
      weighted[j] = r1.cwiseProduct(shape.gram[j][1]) + r2.cwiseProduct(shape.gram[j][2]) +
                    r3.cwiseProduct(shape.gram[j][3]);
    Eigen::Vector4f total = (x[0] + x[1]) + (x[2] + x[3]);
    // Gradient of u (fourth lane zero), not yet multiplied by inv.
    Eigen::Vector4f grad_u = (shape.grad_column[0] * x[0][3] + shape.grad_column[1] * x[1][3]) +
                             (shape.grad_column[2] * x[2][3] + shape.grad_column[3] * x[3][3]);
    const float coupling = kSixth * (alpha1_ * f);
    // |grad u - mean v| for the lagged coupling weights.
    auto couplingNorm = [&] { return (inv * grad_u - (0.25f * total).cwiseProduct(v_lanes)).norm(); };
    float kappa_u = 1.f, kappa_v = couplingWeightV(0.f);
    if (!QUADRATIC_COUPLING) {
      const float norm = couplingNorm();
      kappa_u = couplingWeightU(norm);
      kappa_v = couplingWeightV(norm);
    }

    // The corner-pair coefficients are Mv_jk = smooth * G_jk + kappa_v * alpha1 * f
    // for the v components and Mu_jk = kappa_u * G_jk * coupling for u, fixed
    // for the tetrahedron. Per component c: scale[c] * G_jk + shift[c], with
    // inv^2 taken into scale.
    float smooth = 0.f;
    if (!ZERO_V) {
      const Eigen::Vector4f squares =
          r1.cwiseProduct(weighted[1]) + r2.cwiseProduct(weighted[2]) + r3.cwiseProduct(weighted[3]);
      // Rounding can still leave a tiny negative sum for a constant v.
      const float jacobian2 = std::max(0.f, inv2 * (squares[0] + squares[1] + squares[2]));
      smooth = (weight / std::sqrt(jacobian2 + units_.smooth_eps)) * kSixth * (alpha2_ * f);
    }
    const Eigen::Vector4f shift = (kappa_v * (alpha1_ * f)) * v_lanes;
    Eigen::Vector4f scale = (smooth * inv2) * v_lanes + (kappa_u * coupling * inv2) * u_lane;
    float rhs_scale = kappa_u * coupling;
    // The coupling's part of the right-hand side: lanes 0-2 of `drive` are
    // rhs_scale / 4 * grad u, and vbar_dot_grad[j] = rhs_scale * v-bar .
    // (gradient of corner j), for all j at once, which goes into lane 3.
    Eigen::Vector4f drive, vbar_dot_grad;
    auto couplingDrive = [&] {
      const float factor = 0.25f * rhs_scale * inv;
      drive = factor * grad_u;
      vbar_dot_grad =
          factor * (shape.grad_row[0] * total[0] + shape.grad_row[1] * total[1] + shape.grad_row[2] * total[2]);
    };
    couplingDrive();

    for (int j = 0; j < 4; ++j) {
      VertexWork& wj = *w[j];
      const float gjj = shape.gram_diagonal[j];
      // Right-hand side less the sum over the other corners k of
      // (Mv_jk, Mv_jk, Mv_jk, Mu_jk) * x_k.
      wj.rhs += (drive + vbar_dot_grad[j] * u_lane) -
                (scale.cwiseProduct(weighted[j] - gjj * x[j]) + shift.cwiseProduct(total - x[j]));
      addToDiagonal(wj, scale * gjj + shift);

      if (++wj.visited != wj.incident_count) continue;
      wj.visited = 0;
      updateVertex(wj, curvature_shift_ != 0.f ? tangentialCurvature(shape, x, j, inv) : 0.f);
      if (j == 3) break;
      // The corners solved later in this tetrahedron see the new value: what
      // depends on it is updated by the change alone.
      for (int k = 0; k < 4; ++k) {
        if (m[k] != m[j]) continue;
        const Eigen::Vector4f delta = wj.value - x[k];
        x[k] = wj.value;
        for (int l = 0; l < 4; ++l) weighted[l] += delta.cwiseProduct(shape.gram[l][k]);
        total += delta;
        grad_u += shape.grad_column[k] * delta[3];
      }
      if (!QUADRATIC_COUPLING) {
        kappa_u = couplingWeightU(couplingNorm());
        rhs_scale = kappa_u * coupling;
        scale[3] = rhs_scale * inv2;
      }
      couplingDrive();
    }
  }

  // |J|^2 - |J n|^2 at corner j of a tetrahedron, in level units: J the
  // tetrahedron's Jacobian of v, n the unit direction of corner j's v. Where
  // v is the unit normal field of the surface this is the sum of the squared
  // principal curvatures (the Jacobian less its part along the normal, which
  // the solve itself shapes). Zero where v is short (no normal to speak of).
  static float tangentialCurvature(const ShapeTerms& shape, const Eigen::Vector4f (&x)[4], int j, float inv) {
    if (ZERO_V) return 0.f;
    const Eigen::Vector3f v = x[j].head<3>();
    const float v2 = v.squaredNorm();
    if (!(v2 > 0.0625f)) return 0.f;
    const Eigen::Vector3f n = v / std::sqrt(v2);
    Eigen::Matrix3f jacobian = Eigen::Matrix3f::Zero();
    for (int k = 1; k < 4; ++k) jacobian += (x[k] - x[0]).head<3>() * shape.grad_column[k].head<3>().transpose();
    return (inv * inv) * std::max(0.f, jacobian.squaredNorm() - (jacobian * n).squaredNorm());
  }

  // Adds the vertex's data terms and solves its diagonal system.
  void updateVertex(VertexWork& w, float curvature) {
    Eigen::Vector4f& rhs = w.rhs;
    Eigen::Vector4f& value = w.value;
    const int d = w.depth;
    const float h = units_.edge[d];
    const float a = units_.volume[d];

    if (w.voxel) {
      const CompactVoxel& voxel = *w.voxel;
      const PackedOrientation* clusters = clustersOf(w.voxel);
      const int cluster_count = w.clusters;
      const float s = w.scale;
      const float u = value[3];
      // The solve shrinks curved parts inwards, by more the larger the
      // squared principal curvatures (see `tangentialCurvature`) and the
      // support; lowering every bin's distance by curvature_shift *
      // curvature * s^3 places the surface back.
      const float shift = std::min(kMaxCurvatureShift, curvature_shift_ * curvature * (s * s));
      float diag_u = 0.f, rhs_u = 0.f;
      for (int j = 0; j < 8; ++j) {
        const float w = halfToFloat(voxel.distance_hist[j]);
        if (w < 0.f) break;
        const float c = Voxel::distance_hist_bin_center[j] - shift;
        const float q = (u - c * s) / s;
        const float tw = w * (1.f / std::sqrt(q * q + eps_d_));
        diag_u += tw;
        rhs_u += tw * c;
      }
      // Stationary point of the lagged quadratic of the distance term
      // sum_j w_j * sqrt(((u - c_j s) / s)^2 + eps): diag = w t / s^2,
      // rhs = w t c / s. (Without the second 1/s the term would be weighted
      // by the scale against the other terms, so the balance would depend on
      // the unit of the input and the sweeps would not lower the energy.)
      const float inv_s = 1.f / s;
      w.diag_u += lambda1_ * a * diag_u * (inv_s * inv_s);
      rhs[3] += lambda1_ * a * rhs_u * inv_s;
      if (!ZERO_V) {  // v is reset to zero anyway in the zero-v variants
        const Eigen::Vector3f v = value.head<3>();
        float diag_v = 0.f;
        Eigen::Vector3f rhs_v = Eigen::Vector3f::Zero();
        for (int k = 0; k < cluster_count; ++k) {
          const float w = halfToFloat(clusters[k].weight);
          if (!(w > 0.f)) break;
          const Eigen::Vector3f dir = clusterDirection(clusters[k]);
          const float tw = w / std::sqrt((v - dir).squaredNorm() + kNormalEps);
          diag_v += tw;
          rhs_v += tw * dir;
        }
        w.diag_v += lambda2_ * a * diag_v;
        rhs.head<3>() += (lambda2_ * a) * rhs_v;
      }
    }

    // Relaxation factor 1: the new value is the solution of the system.
    Eigen::Vector4f next = rhs.cwiseQuotient(Eigen::Vector4f(w.diag_v, w.diag_v, w.diag_v, w.diag_u));
    if (ZERO_V) next.head<3>().setZero();
    if (!next.allFinite()) {
      // A zero diagonal (a vertex without data whose tetrahedra contribute
      // nothing) legitimately has no solution; anything else is a fault.
      if (w.diag_u != 0.f && (ZERO_V || w.diag_v != 0.f)) ++non_finite_;
      next.setZero();
    }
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
    rhs.setZero();
    w.diag_v = w.diag_u = 0.f;
  }

  WorkArray& work_;
  const TetraListTable& lists_;
  const ShapeTable& shapes_;
  const LevelUnits& units_;
  const float lambda1_, lambda2_, alpha1_, alpha2_, curvature_shift_;
  const float eps_d_;
  float max_change_ = 0.f;
  float max_surface_change_ = 0.f;
  bool saw_surface_ = false;
  std::int64_t non_finite_ = 0;
};

}  // namespace

namespace {

// A solve's exchanges with the other processes of a run (seams.h): the
// seam vertices are left out of the sweep, and after it their partial sums
// go to their owners, which solve them and send the values back.
class SeamSweeps {
 public:
  // Inactive without a share of several processes. Takes the vertices'
  // keys now: they are parked during the sweeps.
  SeamSweeps(const ProcessShare* share, const DualGrid& grid) {
    if (!share || !share->processes || share->processes->size() < 2) return;
    share_ = share;
    const auto& keys = grid.octree->node_data.keys;
    vertex_keys_.resize(std::size_t(std::max(grid.active_voxels_count, 0)));
    for (std::size_t node = 0; node < keys.size(); ++node)
      if (grid.isActive(node)) vertex_keys_[std::size_t(grid.activeIndex(node))] = keys[node];
  }
  bool active() const { return share_ != nullptr; }
  distributed::Communicator& processes() const { return *share_->processes; }

  // After the incident counts: finds the seam vertices and raises their
  // counts by one, past what the sweep reaches, so that it never solves
  // them (the counts stay non-zero for the unit conversions).
  void plan(WorkArray& work) {
    std::vector<bool> touched(work.size());
    for (std::size_t m = 0; m < work.size(); ++m) touched[m] = work[m].incident_count != 0;
    plan_ = planSeams(*share_, vertex_keys_, touched);
    std::vector<std::uint64_t>().swap(vertex_keys_);
    bool overflow = false;
    for (std::size_t m = 0; m < work.size(); ++m) {
      if (!plan_.is_seam[m]) continue;
      if (work[m].incident_count == kMaxTetraCounter) overflow = true;
      else ++work[m].incident_count;
    }
    if (processes().anyOf(overflow))
      throw FatalError("solve3: a grid vertex is a corner of more than 65535 tetrahedra");
  }

  // Once the values are in level units: the owners' values of the seam
  // vertices replace what the other processes carried up from the coarser
  // level.
  void refreshValues(WorkArray& work) {
    exchangeSeams(*share_, plan_, 4, true, [&](std::int32_t m, float* out) { storeValue(work[m], out); },
                  [&](std::int32_t m, float* in) { loadValue(work[m], in); });
  }

  // After a sweep: the partial sums to the owners, the owners solve, the
  // values back. Returns the bytes this process sent.
  template <typename S>
  std::uint64_t finishSweep(WorkArray& work, S& seam_sweeper) {
    std::uint64_t bytes = exchangeSeams(
        *share_, plan_, 7, false,
        [&](std::int32_t m, float* out) {
          VertexWork& w = work[m];
          for (int k = 0; k < 4; ++k) out[k] = w.rhs[k];
          out[4] = w.diag_v;
          out[5] = w.diag_u;
          out[6] = w.on_surface ? 1.f : 0.f;
          w.rhs.setZero();
          w.diag_v = w.diag_u = 0.f;
          w.on_surface = false;
          w.visited = 0;
        },
        [&](std::int32_t m, float* in) {
          VertexWork& w = work[m];
          w.rhs += Eigen::Vector4f(in[0], in[1], in[2], in[3]);
          w.diag_v += in[4];
          w.diag_u += in[5];
          w.on_surface = w.on_surface || in[6] != 0.f;
        });
    for (std::int32_t m : plan_.own_seam) {
      work[m].visited = 0;
      seam_sweeper.solveVertex(work[m]);
    }
    bytes += exchangeSeams(*share_, plan_, 4, true, [&](std::int32_t m, float* out) { storeValue(work[m], out); },
                           [&](std::int32_t m, float* in) { loadValue(work[m], in); });
    return bytes;
  }

 private:
  static void storeValue(const VertexWork& w, float* out) {
    for (int k = 0; k < 4; ++k) out[k] = w.value[k];
  }
  static void loadValue(VertexWork& w, const float* in) { w.value = Eigen::Vector4f(in[0], in[1], in[2], in[3]); }

  const ProcessShare* share_ = nullptr;
  std::vector<std::uint64_t> vertex_keys_;
  SeamPlan plan_;
};

// A level whose largest change at the surface hovers just above the
// threshold (a few vertices trade small moves back and forth: sparse and
// noisy scenes show it) gains nothing from more sweeps. The level stops
// once the change lies within kPlateauMargin times the threshold and has
// not fallen by kPlateauGain over the last kPlateauSweeps sweeps.
class ChangePlateau {
 public:
  static constexpr int kPlateauSweeps = 20;
  static constexpr float kPlateauMargin = 3.f;
  static constexpr float kPlateauGain = 0.1f;

  // Takes the largest change of the sweep just done; true on a plateau.
  bool reached(float change, float threshold) {
    if (!(change <= kPlateauMargin * threshold)) {
      since_ = 0;
      lowest_ = change;
      return false;
    }
    if (since_ == 0 || change < (1.f - kPlateauGain) * lowest_) {
      lowest_ = change;
      since_ = 1;
      return false;
    }
    return ++since_ > kPlateauSweeps;
  }

 private:
  float lowest_ = 0.f;
  int since_ = 0;  // sweeps since the change last fell by kPlateauGain
};

std::string changeNote(float max_change) {
  char text[48];
  std::snprintf(text, sizeof text, "relative change %.3g", max_change);
  return text;
}

}  // namespace

template <bool QUADRATIC_COUPLING, bool ZERO_V>
void _solve3(DualGrid& grid, int level, float lambda1, float lambda2, float alpha1, float alpha2, float curvature_shift,
             int min_iterations, int max_iterations, int max_time, float change_threshold, SolveStats* stats,
             ParkedNodeData* parked, const ProcessShare* share) {
  if (stats) *stats = SolveStats();
  if (!grid.octree) throw FatalError("solve3: dual grid without octree");
  const Octree& octree = *grid.octree;
  if (!octree.hasVoxelRecordLayout())
    throw FatalError("solve3: the octree needs a voxel record or none for every node");

  Partitioning partitioning(grid, level);
  const LevelUnits units(grid, level);
  // From here until the end of the solve the current values live in `work`
  // only and the complexes' corners are vertex numbers; both go back at the
  // end (or on an exception).
  const std::size_t node_count = grid.values.size();
  // Nothing from here to the end of the sweeps reads the node keys, scales
  // or Manhattan distances (the work array takes the depths and scales):
  // they stay compressed until the values are back in the grid.
  const NodeDepths depths(octree.node_data.keys);
  SeamSweeps seams(share, grid);
  ParkedNodeData local_parked;
  ParkedDuringSweeps parked_node_data(parked ? *parked : local_parked, *grid.octree);
  LOG(INFO) << "node keys, scales and Manhattan distances held in " << parked_node_data->compressedKeyBytes() << ", "
            << parked_node_data->compressedScaleBytes() << " and " << parked_node_data->compressedDistanceBytes()
            << " bytes during the sweeps";
  WorkArray work = makeWorkArray(grid, units, depths, parked_node_data->scales());
  ValuesInWork values(grid, work, units, node_count);
  CornersAsVertices corners(grid, work);
  if (!countIncidentTetras(grid, partitioning, work))
    throw FatalError("solve3: a grid vertex is a corner of more than 65535 tetrahedra");
  if (seams.active()) seams.plan(work);
  toLevelUnits(work, units);
  values.markLevelUnits();
  if (seams.active()) seams.refreshValues(work);

  const int cap = std::max(max_iterations, min_iterations);
  // Guarded so that min_iterations <= 0 cannot make the modulus zero.
  // The loop stops on the largest change among the vertices that place the
  // surface (corners of tetrahedra cut by the zero level set): vertices far
  // from the surface, mostly without data, relax by smoothing alone at a rate
  // of about 1e-3 of their cell edge per sweep for hundreds of sweeps without
  // moving the surface. Without any cut tetrahedron, all vertices count.
  float max_change = 0.f;
  ChangePlateau plateau;
  std::int64_t non_finite = 0;
  timer::reset(kIterationsTimer);

  // On a terminal one updating line per level; elsewhere the plain lines
  // below.
  ProgressLine progress_line("level " + std::to_string(level) + " sweeps", static_cast<std::uint64_t>(cap),
                             ProgressLine::PlainLines::None);
  const bool plain_lines = !progress::interactive();
  int i = 0;
  for (; i < cap; ++i) {
    timer::stop(kIterationsTimer);
    // A budget of zero minutes or less means no time limit: the command line
    // accepts such values, and stopping before the first sweep would leave
    // the level unsolved.
    bool out_of_time = max_time > 0 && timer::elapsedTime(kIterationsTimer) > static_cast<float>(max_time) * 60.f;
    if (seams.active()) out_of_time = seams.processes().anyOf(out_of_time);
    if (out_of_time) {
      LOG(INFO) << "timeout reached after " << i << " iterations\n"
                << timer::toString(kIterationsTimer, timer::AutoCommon, timer::ByName, true);
      if (stats) stats->timed_out = true;
      break;
    }
    timer::start(kIterationsTimer);

    if (plain_lines && i % 10 == 0)
      progress::out() << "iteration: " << i << "\t relative change: " << max_change << std::endl;
    progress_line.update(static_cast<std::uint64_t>(i), changeNote(max_change));
    if (change_threshold > max_change && i >= min_iterations) break;
    if (i > 0 && i >= min_iterations && plateau.reached(max_change, change_threshold)) {
      if (stats) stats->plateau = true;
      break;
    }

    max_change = 0.f;
    float max_all_change = 0.f;
    bool saw_surface = false;
    partitioning.beginNewIteration();
#pragma omp parallel
    {
      Sweeper<QUADRATIC_COUPLING, ZERO_V> sweeper(work, units, lambda1, lambda2, alpha1, alpha2, curvature_shift);
      while (ComplexIndexPartition* unit = partitioning.getComplexIndexPartition()) {
        sweeper.processUnit(grid.complexes, unit->begin, unit->end);
        partitioning.returnComplexIndexPartition(unit);
      }
#pragma omp critical(max_relative_change)
      {
        max_change = std::max(max_change, sweeper.maxSurfaceChange());
        max_all_change = std::max(max_all_change, sweeper.maxChange());
        saw_surface = saw_surface || sweeper.sawSurface();
      }
#pragma omp atomic
      non_finite += sweeper.nonFiniteUpdates();
    }
    if (seams.active()) {
      Sweeper<QUADRATIC_COUPLING, ZERO_V> seam_sweeper(work, units, lambda1, lambda2, alpha1, alpha2, curvature_shift);
      const std::uint64_t bytes = seams.finishSweep(work, seam_sweeper);
      if (stats) stats->seam_bytes = bytes;
      max_change = std::max(max_change, seam_sweeper.maxSurfaceChange());
      max_all_change = std::max(max_all_change, seam_sweeper.maxChange());
      saw_surface = saw_surface || seam_sweeper.sawSurface();
      non_finite += seam_sweeper.nonFiniteUpdates();
      double changes[2] = {max_change, max_all_change};
      seams.processes().maxInPlace(changes, 2);
      max_change = float(changes[0]);
      max_all_change = float(changes[1]);
      saw_surface = seams.processes().anyOf(saw_surface);
    }
    if (!saw_surface) max_change = max_all_change;
    if (stats) {
      stats->sweeps = i + 1;
      stats->max_change = max_change;
      stats->max_change_all = max_all_change;
    }
  }
  timer::stop(kIterationsTimer);
  progress_line.finish(changeNote(max_change));
  corners.restore();
  values.store(true);
  parked_node_data.restore();
  if (stats) stats->non_finite_updates = non_finite;
}

template void _solve3<false, false>(DualGrid&, int, float, float, float, float, float, int, int, int, float,
                                    SolveStats*, ParkedNodeData*, const ProcessShare*);
template void _solve3<true, false>(DualGrid&, int, float, float, float, float, float, int, int, int, float,
                                   SolveStats*, ParkedNodeData*, const ProcessShare*);
template void _solve3<false, true>(DualGrid&, int, float, float, float, float, float, int, int, int, float,
                                   SolveStats*, ParkedNodeData*, const ProcessShare*);
template void _solve3<true, true>(DualGrid&, int, float, float, float, float, float, int, int, int, float,
                                  SolveStats*, ParkedNodeData*, const ProcessShare*);

void solve3(DualGrid& grid, int level, float lambda1, float lambda2, float alpha1, float alpha2, float curvature_shift,
            int min_iterations, int max_iterations, int max_time, float change_threshold, bool quadratic_coupling,
            bool zero_v, SolveStats* stats, ParkedNodeData* parked, const ProcessShare* share) {
  if (quadratic_coupling) {
    if (zero_v)
      _solve3<true, true>(grid, level, lambda1, lambda2, alpha1, alpha2, curvature_shift, min_iterations,
                          max_iterations, max_time, change_threshold, stats, parked, share);
    else
      _solve3<true, false>(grid, level, lambda1, lambda2, alpha1, alpha2, curvature_shift, min_iterations,
                           max_iterations, max_time, change_threshold, stats, parked, share);
  } else {
    if (zero_v)
      _solve3<false, true>(grid, level, lambda1, lambda2, alpha1, alpha2, curvature_shift, min_iterations,
                           max_iterations, max_time, change_threshold, stats, parked, share);
    else
      _solve3<false, false>(grid, level, lambda1, lambda2, alpha1, alpha2, curvature_shift, min_iterations,
                            max_iterations, max_time, change_threshold, stats, parked, share);
  }
}

}  // namespace fem

}  // namespace vorlax
