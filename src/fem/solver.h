// Nonlinear block Gauss-Seidel minimisation of the energy (fem/energy.h) over
// the values (v.x, v.y, v.z, u) of one level's dual grid, in place.
//
// Every non-smooth term is replaced for one update by a quadratic with
// weights from the current values (iteratively reweighted least squares), so
// each vertex's four unknowns follow from a diagonal system. A vertex is
// solved as soon as all tetrahedra around it have been visited in the current
// sweep. Sweeps run in parallel over the units of a Partitioning, which never
// hands out two units sharing a vertex, so the per-vertex accumulators need
// no locks.
#pragma once

#include <memory>

#include "util/parked_array.h"

namespace vorlax {

class DualGrid;
class Octree;

namespace fem {

struct ProcessShare;

// The octree's node keys, scales and Manhattan distances, which the sweeps
// do not read, are held compressed while a level's sweeps run. They do not
// change from one level to the next: kept over the levels of a run, this
// compresses them once, and every later level only frees them again.
class ParkedNodeData {
 public:
  ParkedNodeData() = default;
  // Compresses the arrays of `octree` (the first time, or when it is another
  // octree) and frees them.
  void park(Octree& octree);
  // Puts them back, keeping the compressed copies.
  void restore();
  // Puts them back and drops the compressed copies.
  void release();
  // While parked: the scales.
  const ParkedArray<float>& scales() const { return *scales_; }
  std::size_t compressedKeyBytes() const { return keys_->compressedBytes(); }
  std::size_t compressedScaleBytes() const { return scales_->compressedBytes(); }
  std::size_t compressedDistanceBytes() const { return distances_->compressedBytes(); }

 private:
  const Octree* octree_ = nullptr;
  // Declared in this order so that the destructors put the arrays back.
  std::unique_ptr<ParkedKeys> keys_;
  std::unique_ptr<ParkedArray<float>> scales_;
  std::unique_ptr<ParkedArray<float>> distances_;
};

// Sequence number of intermediate dumps, counted over the whole run.
extern int mesh_dump_counter;

// What one solve did; for callers and tests that want to know.
struct SolveStats {
  int sweeps = 0;          // sweeps run
  float max_change = 0.f;      // largest relative change of u at the surface in the last sweep
  float max_change_all = 0.f;  // largest relative change of u at any vertex in the last sweep
  bool timed_out = false;  // stopped by the time budget
  bool plateau = false;    // stopped as the change at the surface no longer fell, just above the threshold
  // Vertex updates whose result was not finite although the vertex's system
  // had a non-zero diagonal (set to zero, as all non-finite results are).
  long long non_finite_updates = 0;
  // With a share of several processes: bytes this process sent to the
  // others in the last sweep (seam partial sums and values).
  unsigned long long seam_bytes = 0;
};

// Runs sweeps until max(min_iterations, max_iterations) sweeps are done, the
// time budget of `max_time` minutes is used up (max_time <= 0: no budget), or,
// once at least min_iterations sweeps ran, the largest change of u in a sweep
// (relative to the vertex's cell edge) at the vertices that place the surface
// (corners of tetrahedra cut by the zero level set; all vertices when no
// tetrahedron is cut) is below change_threshold. `curvature_shift`
// lowers every histogram bin's distance of a vertex by curvature_shift * K *
// s^3 (s the node's scale, K = |J|^2 - |J n|^2 of v's Jacobian J and v's
// direction n, both in level units; at most a tenth of a bin), which moves the
// surface outwards on curved parts (0: off). With `zero_v` the field v
// is held at zero and alpha2 is unused.
// Prints "iteration: i\t relative change: c" to stderr every tenth sweep
// or, when stderr is a terminal, keeps one progress line for the level
// (progress.h). Throws Interrupted when an interrupt is requested.
// `parked`, when given, keeps the compressed node arrays over the levels of a
// run (see ParkedNodeData); the arrays are back in the octree on return.
// `share`, when given with several processes, makes the grid this
// process's part of a tree split over them (fem/seams.h): collective, every
// process of the run must call solve3 for the same level.
// Throws std::runtime_error when a vertex has more tetrahedra than the
// per-vertex counters can hold (65535).
void solve3(DualGrid& grid, int level, float lambda1, float lambda2, float alpha1, float alpha2, float curvature_shift,
            int min_iterations, int max_iterations, int max_time, float change_threshold, bool quadratic_coupling,
            bool zero_v, SolveStats* stats = nullptr, ParkedNodeData* parked = nullptr,
            const ProcessShare* share = nullptr);

template <bool QUADRATIC_COUPLING, bool ZERO_V>
void _solve3(DualGrid& grid, int level, float lambda1, float lambda2, float alpha1, float alpha2, float curvature_shift,
             int min_iterations, int max_iterations, int max_time, float change_threshold,
             SolveStats* stats = nullptr, ParkedNodeData* parked = nullptr, const ProcessShare* share = nullptr);

}  // namespace fem

}  // namespace vorlax
