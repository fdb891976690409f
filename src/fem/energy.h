// The energy over the dual grid's fields u (signed distance) and v (normal
// field) that the solver minimises:
//
//   E = 2*lambda1*D1 + 2*lambda2*D2 + alpha1*C + 2*alpha2*S
//
// D1: per active vertex with data, robust distance of u/scale to the
//     voxel's signed-distance histogram; D2: robust distance of v to the
//     voxel's orientation clusters (both weighted by the node's cubed edge);
// C:  per tetrahedron, |grad u - mean v| (or its square) times the volume;
// S:  per tetrahedron, smoothed total variation of v times volume and the
//     tetrahedron's weight.
#pragma once

namespace vorlax {

class DualGrid;

namespace fem {

// Raw sums of one evaluation (without the weights) and the weighted total.
struct EnergyTerms {
  double data1 = 0, data2 = 0, coupling = 0, smooth = 0, curl = 0;
  double total = 0;
};

// When set, every tetrahedron visited by the energy is written to stderr as
// a notebook block (positions, depths and values of its corners).
extern bool debug_print;

// Evaluates the energy, writes " Energy <total>  (data1=... )" to stderr
// (setting its precision to 8) and returns the total. `alpha3` has no
// effect. If `terms` is given it receives the individual sums. Throws
// std::runtime_error when the octree lacks one voxel record per node. Throws
// std::runtime_error beginning " energy is not finite" when a regularisation
// sum is not finite.
double computeEnergy(const DualGrid& grid, float lambda1, float lambda2, float alpha1, float alpha2, float alpha3,
                     bool squared_coupling, EnergyTerms* terms = nullptr);

template <bool SQUARED_COUPLING>
double _computeEnergy(const DualGrid& grid, float lambda1, float lambda2, float alpha1, float alpha2, float alpha3,
                      EnergyTerms* terms = nullptr);

}  // namespace fem

}  // namespace vorlax
