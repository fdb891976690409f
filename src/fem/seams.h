// The vertices a process shares with others when a tree is split over the
// processes of a run (octree_file/node_selection.h: each process holds the complexes of
// its own nodes).
//
// A vertex whose tetrahedra all lie on its owner's process is solved in the
// sweep as on one process. Any other vertex that a process's tetrahedra
// touch is a seam vertex: every process that touches it sends its partial
// sums (right-hand side and diagonal) to the owner after its sweep, the
// owner adds them up and solves the vertex, and sends the new value back.
// Inside a process the sweep stays Gauss-Seidel; across processes it is a
// block Gauss-Seidel whose blocks meet at the seam vertices.
#pragma once

#include <cstdint>
#include <vector>

#include "distributed/communicator.h"
#include "dualgrid/dualgrid.h"
#include "octree_file/shares.h"

namespace vorlax {

namespace fem {

// The intervals of all processes of a run (entry p for rank p) and the
// processes themselves; a solve given one treats its grid as this process's
// part of the whole.
struct ProcessShare {
  distributed::Communicator* processes = nullptr;
  std::vector<MortonInterval> intervals;

  // Rank of the process that owns the node of `key`.
  int ownerOf(std::uint64_t key) const;
};

// Seam vertices by vertex number (index into the solve's work array).
struct SeamPlan {
  // Per process q: vertices owned by q whose partial sums go to q, and whose
  // values come back from q, in this order (vertex numbers ascending).
  std::vector<std::vector<std::int32_t>> partials_to;
  // Per process q: own vertices whose partial sums come from q, in the order
  // q sends them; their values go back to q in the same order.
  std::vector<std::vector<std::int32_t>> partials_from;
  // Own vertices that tetrahedra of other processes touch, ascending.
  std::vector<std::int32_t> own_seam;

  // True for a vertex that this process does not solve in its sweep.
  std::vector<bool> is_seam;
};

// Collective. `keys[m]` is the node key of vertex m (keys descending, as
// vertex numbers follow node indices), `touched[m]` whether a tetrahedron
// of this process has it as a corner. Throws std::runtime_error when a
// process names a vertex its owner does not have.
SeamPlan planSeams(const ProcessShare& share, const std::vector<std::uint64_t>& keys,
                   const std::vector<bool>& touched);

// Collective: sends `count` floats per vertex of plan.partials_to (read by
// `pack(vertex, out)`) to the owners, and hands each owner's receipts to
// `add(vertex, in)` in plan.partials_from order. With `back`, the direction
// is reversed: partials_from vertices are packed and partials_to receive.
// Returns the number of bytes this process sent.
template <typename Pack, typename Add>
std::uint64_t exchangeSeams(const ProcessShare& share, const SeamPlan& plan, int count, bool back, Pack&& pack,
                            Add&& add);

// Collective, after the move to the next level (DualGrid::
// upgradeDualGridToFinerLevel with `upgrade`). A new own node that no
// tetrahedron of this grid contains took its parent's values; where a
// tetrahedron of another process contains it, it takes the value
// interpolated there instead (from the lowest such rank), as a run of one
// process would. Returns the bytes this process sent.
std::uint64_t shareInterpolatedValues(DualGrid& grid, const ProcessShare& share, const ShareUpgrade& upgrade);

// The own vertices of `grid` (a share's grid, DualGrid::owned) with their
// values, keys ascending: what the processes of the next cuts take over
// (takeOverValues) once this grid is gone.
std::vector<ShareUpgrade::Value> ownVertexValues(const DualGrid& grid);

// Collective, when the processes move to new intervals between two levels
// (distributed/interval_partition.h: partitionOctreeLevels). `grid` is the
// new share's grid of the level just solved; every vertex of it, own or
// ghost, takes its value from the process that owned the node under
// `old_intervals` (`held`: that process's ownVertexValues). Throws
// std::runtime_error when an owner lacks a vertex asked for. Returns the
// bytes this process sent.
std::uint64_t takeOverValues(DualGrid& grid, const ProcessShare& share, const std::vector<MortonInterval>& old_intervals,
                             const std::vector<ShareUpgrade::Value>& held);

}  // namespace fem

}  // namespace vorlax

#include "fem/seams_inl.h"
