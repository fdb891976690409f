/*
 * Evaluates the energy that a solved field (u, v) has on a dual grid, without changing the grid.
 * Regularisation terms are summed over the tetrahedra of the complexes, data terms over the active
 * nodes that have a voxel record. Both loops run in one parallel region: each thread adds to its
 * own sums and merges them under a lock. Error text and debug output are collected inside the
 * region and dealt with after it, then the sums are weighted, logged and returned.
 */
#include "fem/energy.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "dualgrid/dualgrid.h"
#include "util/errors.h"
#include "fem/fem_common.h"
#include "octree/octree.h"
#include "util/progress.h"

namespace vorlax {

namespace fem {

// Read by every thread inside the tetrahedron loop without synchronisation, so set it only while
// no energy is being computed.
bool debug_print = false;

namespace {

// False for NaN as well as for both infinities, because a comparison with NaN is false.
bool isFiniteSum(double x) { return std::fabs(x) <= DBL_MAX; }

// Reads exactly four entries, one per corner of a tetrahedron.
template <typename T>
void writeList(std::ostream& os, const char* name, const T& values) {
  os << name << " = {" << values[0] << ", " << values[1] << ", " << values[2] << ", " << values[3] << "};\n";
}

// One tetrahedron as a block for a computer-algebra notebook.
std::string tetraForNotebook(const DualGrid& grid, const Tetra& t) {
  const Octree& octree = *grid.octree;
  std::ostringstream os;
  int levels[4];
  float u[4], vx[4], vy[4], vz[4];
  for (int k = 0; k < 4; ++k) {
    const std::uint64_t key = octree.node_data.keys[t.v[k]];
    const Eigen::Vector3f p = grid.computeFloatPosition(key);
    os << "P" << k << " = {" << p.x() << ", " << p.y() << ", " << p.z() << "};\n";
    levels[k] = keyLevel(key);
    // A node's value holds v in components 0 to 2 and u in component 3.
    const Eigen::Vector4f& value = grid.values[t.v[k]];
    vx[k] = value[0];
    vy[k] = value[1];
    vz[k] = value[2];
    u[k] = value[3];
  }
  writeList(os, "levels", levels);
  writeList(os, "uValues", u);
  writeList(os, "vxValues", vx);
  writeList(os, "vyValues", vy);
  writeList(os, "vzValues", vz);
  os << "(J = Transpose[{P1 - P0, P2 - P0, P3 - P0}]) // MatrixForm\n"
     << "(invJ = Inverse[J]) // MatrixForm\n"
     << "detJ = Abs[Det[J]]\n"
     << "Graphics3D[{Polygon[{P0-P0, P1-P0, P2-P0}], Polygon[{P0-P0, P1-P0, P3-P0}], "
        "Polygon[{P0-P0, P2-P0, P3-P0}], Polygon[{P1-P0, P2-P0, P3-P0}], "
        "Text[\"0\", P0-P0], Text[\"1\", P1-P0], Text[\"2\", P2-P0], Text[\"3\", P3-P0]}]\n";
  return os.str();
}

}  // namespace

// SQUARED_COUPLING changes only the coupling term: squared length of the residual if true, plain
// length if false. Throws FatalError when the octree is absent or has the wrong record layout, or
// when a regularisation sum is not finite.
template <bool SQUARED_COUPLING>
double _computeEnergy(const DualGrid& grid, float lambda1, float lambda2, float alpha1, float alpha2, float alpha3,
                      EnergyTerms* terms) {
  if (!grid.octree) throw FatalError("computeEnergy: dual grid without octree");
  const Octree& octree = *grid.octree;
  if (!octree.hasVoxelRecordLayout())
    throw FatalError("computeEnergy: the octree needs a voxel record or none for every node");
  const std::vector<std::uint64_t>& keys = octree.node_data.keys;
  const std::vector<float>& scale = octree.node_data.scale;
  const DepthTable depth(grid.cell_size);
  const float eps_d = Voxel::distance_hist_bin_center[4];
  const float smoothing_length = smoothingLength(grid);
  // Dividing by the squared length gives the constant the unit of a squared gradient, so it
  // compares with the Jacobian's squared norm at any grid size.
  const float smooth_eps = kSmoothEps / (smoothing_length * smoothing_length);

  double en_data1 = 0, en_data2 = 0, en_coupling = 0, en_smooth = 0, en_curl = 0;

  const std::int64_t complex_count = static_cast<std::int64_t>(grid.complexes.size());
  std::int64_t node_first = 0, node_end = 0;
  // The levels are taken as one contiguous run of nodes, from the start of the first range to the
  // end of the last. Without ranges both bounds stay 0 and the data terms are zero.
  if (!grid.level_ranges.empty()) {
    node_first = static_cast<std::int64_t>(grid.level_ranges.front().first);
    node_end = static_cast<std::int64_t>(grid.level_ranges.back().second);
  }

  // The first non-finite regularisation sum, described; thrown after the
  // region (an exception must not leave it).
  std::string non_finite;
  // With debug_print: the notebook blocks of the tetrahedra, printed after
  // the region.
  std::string notebook;
#pragma omp parallel
  {
    // Sums are double although each term is computed in float, so small contributions are not lost
    // against a large running total.
    double private_en_coupling = 0, private_en_smooth = 0, private_en_curl = 0;
    // Once a sum is not finite it stays so: report once per thread, not once
    // per remaining tetrahedron.
    bool reported = false;
    Tetra t;
    CornerValues x;

#pragma omp for schedule(static) nowait
    for (std::int64_t c = 0; c < complex_count; ++c) {
      const Complex& complex = grid.complexes[c];
      for (int i = 0; grid.unpackTetra(complex, i, t); ++i) {
        if (!tetraHasShape(t)) continue;
        if (debug_print) {
          // The text is built outside the critical section, which then covers only the append. The
          // order of the blocks depends on thread timing.
          const std::string block = tetraForNotebook(grid, t);
#pragma omp critical(en_notebook)
          notebook += block;
        }
        gatherCorners(grid, t, x);
        const WorldGradients g = worldGradients(t, grid.cell_size);
        const float f = volumeFactor(t, grid.cell_size);
        // The coupling residual: it vanishes where the gradient of u equals the mean of v over the
        // corners.
        const Eigen::Vector3f d = gradientU(g, x) - meanV(x);
        const float coupling = SQUARED_COUPLING ? d.squaredNorm() : d.norm();
        private_en_coupling += (coupling * kSixth) * f;
        // The root is taken per tetrahedron, so this is a smoothed total variation: large changes
        // of v cost linearly, not quadratically. The epsilon keeps the value above zero even for
        // constant v.
        const float tv = std::sqrt(jacobianVSquaredNorm(g, x) + smooth_eps);
        private_en_smooth += ((tv * tetraWorldWeight(t, grid.cell_size)) * kSixth) * f;

        if (!reported && (!isFiniteSum(private_en_coupling) || !isFiniteSum(private_en_smooth))) {
          reported = true;
          std::ostringstream os;
          os << " energy is not finite\n"
             << " private_en_coupling = " << private_en_coupling << "\n"
             << " private_en_smooth = " << private_en_smooth << "\n"
             << " private_en_curl = " << private_en_curl << "\n";
#pragma omp critical(en_non_finite)
          if (non_finite.empty()) non_finite = os.str();
        }
      }
    }
#pragma omp critical(en_regularizer)
    {
      // Threads arrive in any order, so the last digits of the totals can differ between runs.
      en_coupling += private_en_coupling;
      en_smooth += private_en_smooth;
      en_curl += private_en_curl;
    }

    double private_en_data1 = 0, private_en_data2 = 0;
#pragma omp for schedule(dynamic, 64)
    for (std::int64_t n = node_first; n < node_end; ++n) {
      if (!grid.isActive(static_cast<std::size_t>(n))) continue;
      const VoxelRecord record = octree.voxelRecord(std::size_t(n));
      if (!record) continue;
      const CompactVoxel& voxel = *record;
      const float a = depth.a[keyLevel(keys[n])];
      const Eigen::Vector4f& value = grid.values[n];
      // Histogram distances are in units of the node's scale, so u is converted first: u = 0.25 at
      // scale 0.5 gives r = 0.5.
      const float r = (1.f / scale[n]) * value[3];
      for (int j = 0; j < 8; ++j) {
        const float w = halfToFloat(voxel.distance_hist[j]);
        // An empty bin adds nothing and the loop goes on, since later bins may hold weight. A
        // negative weight ends the node's bins but keeps what was already added.
        if (w < 0.f) break;
        const float diff = r - Voxel::distance_hist_bin_center[j];
        private_en_data1 += std::sqrt(diff * diff + eps_d) * (w * a);
      }
      const Eigen::Vector3f v = value.head<3>();
      for (int k = 0; k < record.clusterCount(); ++k) {
        const float w = halfToFloat(record.cluster(k).weight);
        // The first cluster without a positive weight ends the list; written this way, the test
        // also stops at NaN.
        if (!(w > 0.f)) break;
        private_en_data2 += std::sqrt((v - clusterDirection(record.cluster(k))).squaredNorm() + kNormalEps) * (w * a);
      }
    }
#pragma omp critical(en_dataterms)
    {
      en_data1 += private_en_data1;
      en_data2 += private_en_data2;
    }
  }
  // Printed before the throw, so the debug blocks come out even when the energy is not finite.
  progress::out() << notebook;
  if (!non_finite.empty()) throw FatalError(non_finite);

  // Data and smoothness terms carry a factor 2, the coupling does not: lambda1 = 1 with a sum of 3
  // gives 6, alpha1 = 4 with a sum of 2 gives 8.
  const double w_data1 = static_cast<double>(2.f * lambda1) * en_data1;
  const double w_data2 = static_cast<double>(2.f * lambda2) * en_data2;
  const double w_coupling = static_cast<double>(alpha1) * en_coupling;
  const double w_smooth = 2.0 * static_cast<double>(alpha2) * en_smooth;
  const double total = w_data1 + w_data2 + w_coupling + w_smooth;

  std::ostringstream line;
  line.precision(8);
  line << " Energy " << total << "  (data1=" << w_data1 << "   data2=" << w_data2 << "   coupling=" << w_coupling
       << "   smooth=" << w_smooth << "   debug_en_curl=" << en_curl << ")\n";
  progress::out() << line.str();

  // The caller gets the raw sums, without lambdas, alphas or factors of 2; only total is weighted,
  // so the fields do not add up to it.
  if (terms) {
    terms->data1 = en_data1;
    terms->data2 = en_data2;
    terms->coupling = en_coupling;
    terms->smooth = en_smooth;
    terms->curl = en_curl;
    terms->total = total;
  }
  return total;
}

template double _computeEnergy<false>(const DualGrid&, float, float, float, float, float, EnergyTerms*);
template double _computeEnergy<true>(const DualGrid&, float, float, float, float, float, EnergyTerms*);

// Turns the runtime flag into a template argument, so the choice is not tested again for each
// tetrahedron.
double computeEnergy(const DualGrid& grid, float lambda1, float lambda2, float alpha1, float alpha2, float alpha3,
                     bool squared_coupling, EnergyTerms* terms) {
  if (squared_coupling) return _computeEnergy<true>(grid, lambda1, lambda2, alpha1, alpha2, alpha3, terms);
  return _computeEnergy<false>(grid, lambda1, lambda2, alpha1, alpha2, alpha3, terms);
}

}  // namespace fem

}  // namespace vorlax
