// The dual grid: the finite-element mesh of the surface program.
//
// For an octree level L the grid's vertices are the "active" voxels: every
// node of depth L and every leaf shallower than L. Around each corner point of
// an active voxel the eight voxels covering the eight octants form a complex
// (the dual cell of that corner); a complex is split into at most six
// tetrahedra whose shapes come from a fixed table of 27 canonical
// configurations. Every octree node owns one record of four floats
// (v.x, v.y, v.z, u) in `values`, indexed by node index, so values survive
// from level to level.
//
// The octree is shared with the driver. In the surface program its hashmap is
// empty, so every node lookup is a bisection in the descending
// `node_data.keys`.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "dualgrid/tetra_lists.h"
#include "util/half.h"
#include "util/logging.h"
#include "octree/octree.h"
#include "util/uninitialized_allocator.h"

namespace vorlax {

// One tetrahedron in working form. `v` holds slot numbers 0..7 of its complex
// or, once unpacked with mapping, octree node indices. The vertex order is
// the column order of the type's gradients.
//
// Sizes and weights are kept free of world units: with D the depth of the
// tetrahedron's finest vertex and h_D = 2^(21 - D) * cell_size the edge of
// its cell, `inv_size` is cell_size / h_D = 2^(D - 21) and `weight` is the
// mean scale of the four vertices divided by h_D. tetraWorldInvSize and tetraWorldWeight give the world values.
struct Tetra {
  std::int32_t v[4] = {0, 0, 0, 0};
  std::int32_t type = -1;      // index into DualGrid::td
  float inv_size = 0.f;        // inverse cell edge, in units of 1 / cell_size
  float weight = 0.f;          // smoothness weight, in units of the cell edge
};

// The stored inverse size of a tetrahedron whose finest vertex has depth d.
inline float tetraRelativeInvSize(int depth) { return std::ldexp(1.f, depth - kMaxLevel); }


// World inverse edge and world smoothness weight of a tetrahedron.
inline float tetraWorldInvSize(const Tetra& t, float cell_size) { return t.inv_size / cell_size; }
inline float tetraWorldWeight(const Tetra& t, float cell_size) { return t.weight * (cell_size / t.inv_size); }

// Gradients of the four linear basis functions of one tetrahedron shape, in
// cell units: row 0 holds the x components for vertices 0..3, row 1 the y
// components, row 2 the z components. `det` is |det| of the edge matrix in
// cell units; the reference volume is det / 6.
struct TetraDerivatives {
  float grad[3][4];
  float det;

  Eigen::Map<const Eigen::Matrix<float, 3, 4, Eigen::RowMajor>> gradMatrix() const {
    return Eigen::Map<const Eigen::Matrix<float, 3, 4, Eigen::RowMajor>>(&grad[0][0]);
  }
};

// The dual cell of one corner. Slot s = 4*sx + 2*sy + sz names the voxel on
// the lower (0) or upper (1) side of the corner along each axis; slots may
// repeat a node. Its tetrahedra (at most six) are one entry of the shared
// TetraListTable: slot numbers and shape types; their weights and sizes
// follow from the corners' nodes (DualGrid::unpackTetra).
struct Complex {
  std::int32_t vertex[8];
  std::uint32_t tetras = 0;  // index into TetraListTable; 0: none

  // Stores the tetrahedra (at most six; slot numbers in Tetra::v and the
  // type; weights and sizes are not kept).
  void packTetras(const std::vector<Tetra>& list) { packTetras(list.data(), int(list.size())); }
  void packTetras(const Tetra* list, int count) { tetras = TetraListTable::instance().intern(list, count); }

  const TetraList& tetraList() const { return TetraListTable::instance()[tetras]; }

  // Slot numbers (in Tetra::v) and type of tetrahedron i; false when there
  // is none. The weight and the size are left as they are.
  bool tetraSlots(Tetra& out, int i) const;
  // The same with the slots' node indices in Tetra::v.
  bool tetraNodes(Tetra& out, int i) const {
    if (!tetraSlots(out, i)) return false;
    for (int k = 0; k < 4; ++k) out.v[k] = vertex[out.v[k] & 7];
    return true;
  }

  // Number of stored tetrahedra (0..6).
  int tetraCount() const { return tetraList().count; }
};
static_assert(sizeof(Complex) == 36, "Complex must stay compact");

// Aligned, and resize() leaves new elements unwritten (assign() to fill):
// the solver writes the values of a level in place, block by block.
using Vector4fAligned =
    std::vector<Eigen::Vector4f, UninitializedAllocator<Eigen::Vector4f, Eigen::aligned_allocator<Eigen::Vector4f>>>;

// The move of a share's grid (DualGrid::owned) to the next level, as the
// other processes need it. A new node takes its value from a tetrahedron of
// the old level that contains it, or its parent's where none does; the
// tetrahedron may be another process's, whose share need not even hold the
// node.
struct ShareUpgrade {
  // One bit per node index: the new own nodes a tetrahedron of this grid
  // contains.
  std::vector<std::uint32_t> interpolated;
  // The new nodes of other processes (held here or not) that a tetrahedron
  // of this grid contains, with the value interpolated there.
  struct Value {
    std::uint64_t key;
    float value[4];
  };
  std::vector<Value> for_others;
};

struct DualGrid {
  std::vector<Complex> complexes;
  // One bit per node index (bit k & 31 of word k >> 5): the node is a vertex
  // at the current level.
  std::vector<std::uint32_t> active;
  std::int32_t active_voxels_count = 0;
  // Number of active nodes before word w of `active` (one more entry than
  // words): with the bits, the vertex number of every active node
  // (activeIndex) at a 32nd of the cost of a number per node.
  std::vector<std::int32_t> active_before;
  // (v.x, v.y, v.z, u) per node index.
  Vector4fAligned values;
  float cell_size = 0.f;  // edge of a depth-21 cell
  std::int32_t offset[3] = {0, 0, 0};  // the octree's coord_offset
  std::shared_ptr<Octree> octree;
  // One bit per node index: the nodes whose complexes this grid holds (a
  // process's own nodes when the octree is one share of a tree held by
  // several processes; the other nodes are its ghosts). Empty: all nodes.
  std::vector<std::uint32_t> owned;
  // The level of a grid with owned nodes: a share of a tree need not hold a
  // node of every level, so the level cannot be read off its active nodes.
  int owned_level = -1;
  // True once u at the surface holds the samples' own distances
  // (fem::fitToData): the mesh's vertices are then placed on it.
  bool u_fitted = false;
  // Per depth with active nodes, deepest first: [first, end) node indices
  // enclosing that depth's active nodes (inactive nodes may lie between).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> level_ranges;

  // Tetrahedron shape table and the map from tetra key to its index.
  static std::vector<TetraDerivatives> td;
  static std::map<std::uint64_t, int> tetra_type;

  bool isActive(std::size_t node) const { return (active[node >> 5] >> (node & 31u)) & 1u; }
  // Calls visit(node) for the active nodes of word `w` of `active` whose
  // index is below `nodes`, in index order (parallel loops run over words).
  template <typename Visit>
  void forEachActiveInWord(std::size_t w, std::size_t nodes, Visit visit) const {
    std::uint32_t bits = active[w];
    while (bits) {
      const std::size_t k = w * 32 + std::size_t(__builtin_ctz(bits));
      bits &= bits - 1;
      if (k >= nodes) break;
      visit(k);
    }
  }
  // Number of active nodes with a smaller node index: an active node's
  // vertex number. Needs indexActiveNodes after the last change of `active`.
  std::int32_t activeIndex(std::size_t node) const {
    const std::size_t w = node >> 5;
    return active_before[w] + __builtin_popcount(active[w] & ((1u << (node & 31u)) - 1u));
  }
  // Rebuilds active_before from `active`.
  void indexActiveNodes();
  // Total number of tetrahedra (0 for a grid without complexes).
  std::int64_t tetraCount() const;
  // Tetrahedron i of a complex with node indices in Tetra::v, its type, and
  // its inverse size and weight from its corners' nodes; false when there is
  // none.
  bool unpackTetra(const Complex& complex, int i, Tetra& out) const;
  // Level the grid currently holds (-1 when nothing is active).
  int currentLevel() const;

  // Builds the grid of `level`; the caller owns the result. An octree whose
  // voxel records are not packed yet (a tree built in memory) has them
  // packed first (Octree::packVoxelRecords). With `owned` (see the member),
  // only the complexes of those nodes are made, now and on every upgrade.
  static std::unique_ptr<DualGrid> createDualGrid(std::shared_ptr<Octree> octree, int level,
                                                  std::vector<std::uint32_t> owned = {});

  // Sets `complexes` to the number of complexes and adds the number of
  // tetrahedra of a grid of `level` to `tetras` (the caller zeroes it).
  static void countDualGridComplexesAndTetras(std::size_t& complexes, std::size_t& tetras, const Octree& octree,
                                              int level);

  // Number of tetrahedra of the complex with these slot nodes and keys.
  // Throws std::runtime_error ("invalid tetra configuration") for a shape
  // that a balanced octree cannot produce.
  static int countTetrasForComplex(const std::int32_t* vertex, const std::uint64_t* keys);
  // Appends the complex's tetrahedra (slot numbers in Tetra::v) and returns
  // how many were appended. `scale` is the octree's per-node scale. A
  // tetrahedron whose shape is not in the table (impossible on a balanced
  // tree) is logged as "invalid tetra key: " and left out.
  static int createTetrasForComplex(std::vector<Tetra>& tetras, const std::int32_t* vertex,
                                    const std::uint64_t* keys, const std::vector<float>& scale, float cell_size);

  // World position of the centre of the voxel with this key.
  Eigen::Vector3f computeFloatPosition(std::uint64_t key) const;

  // Turns the grid of level L into the grid of level L+1 in place, carrying
  // the values to the new nodes by linear interpolation. False (grid
  // unchanged) when there is no finer level; FatalError (grid unchanged)
  // when nothing is active. A grid with owned nodes (one process's share of
  // a tree) always moves on below level 21, also when its share holds no
  // finer node: its ghost nodes may still stop being vertices; with
  // `share_upgrade` it tells what the other processes need (see there).
  bool upgradeDualGridToFinerLevel(ShareUpgrade* share_upgrade = nullptr);
};

namespace dualgrid_internal {

// One record of the tetrahedron shape table.
struct TetraLutRecord {
  std::uint64_t key;
  float det;
  float grad[12];
  std::uint32_t zero;
};

// The shape table in ascending key order (513 records), built on first use.
const std::vector<TetraLutRecord>& tetraDerivativesLut();

std::vector<TetraDerivatives> initTetraDerivatives();
std::map<std::uint64_t, int> initTetraTypeMap();

// Fills 27 node indices and keys around the voxel `key` at `coord` (entry
// 9*(dx+1) + 3*(dy+1) + (dz+1)); missing neighbours get index 0 and key 0.
void getVoxelNeighbourhood(std::uint32_t* indices, std::uint64_t* keys, std::uint64_t const& key,
                           Octree::Coord const& coord, Octree const& octree, int level);

// Rebuilds grid.level_ranges from grid.active.
void createDualGridIndexStructures(DualGrid& grid);

// Configuration code of a complex from the node ids and depths of its slots.
int computeConfiguration(const int* ids, const int* depths);
// Permutes eight slot entries in place: new[s] = old[f(s)] for the named
// permutation 'x', 'y' or 'z'; throws std::runtime_error otherwise.
void rotateVertices(int* v, char axis);
// Smallest configuration code over the 24 rotations; `perm`, when given,
// receives the winning permutation (perm[s] = complex slot of canonical s).
int computeUniqueConfiguration(const int* ids, const int* depths, int* perm = nullptr);
// Tetra key of the edge vectors v[1], v[2], v[3] (v[0] is not read).
std::uint64_t computeTetraKey(const Eigen::Vector3i* v);

// Weight of a tetrahedron with these corner nodes whose finest corner has
// depth `deepest`: the mean scale of the corners in units of that depth's
// cell edge.
inline float tetraRelativeWeight(const std::int32_t* nodes, const std::vector<float>& scale, float cell_size,
                                 int deepest) {
  float sum = 0.f;
  for (int k = 0; k < 4; ++k) sum += scale[std::size_t(nodes[k])];
  return 0.25f * sum / std::ldexp(cell_size, kMaxLevel - deepest);
}

// Orders cell centres by z, then y, then x.
struct less_Vec3i {
  bool operator()(const Eigen::Vector3i& a, const Eigen::Vector3i& b) const {
    if (a.z() != b.z()) return a.z() < b.z();
    if (a.y() != b.y()) return a.y() < b.y();
    return a.x() < b.x();
  }
};

// Removes, keeping order, every element of `data` whose flag is zero.
template <typename T, typename F, typename A1, typename A2>
void remove_invalid(std::vector<T, A1>& data, const std::vector<F, A2>& valid) {
  if (data.size() != valid.size()) LOG(FATAL) << "data.size() != valid.size()";
  const std::size_t n = std::min(data.size(), valid.size());
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (valid[i]) {
      if (out != i) data[out] = std::move(data[i]);
      ++out;
    }
  }
  // Elements beyond the flags have no flag: they are kept.
  for (std::size_t i = n; i < data.size(); ++i) data[out++] = std::move(data[i]);
  data.resize(out);
}

}  // namespace dualgrid_internal

// Writes the values of a dense 2^level grid (level < 0: the finest depth)
// as n^3 records of four little-endian floats, z slowest, x fastest.
void dumpOctree(DualGrid const& grid, std::string file, int level);
// Writes the cube faces of the octree cells cut at `level` as the binary PLY
// file `path`.
void visualizeOctree(DualGrid const& grid, std::string path, int level);

}  // namespace vorlax
