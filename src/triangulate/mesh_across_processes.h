// The mesh of a grid split over the processes of a run.
//
// Every process holds the complexes of its own nodes (octree_file/node_selection.h) with
// the solution's values. The polygon of a crossed grid edge is made by the
// process that owns the edge's end with the larger key. It needs all
// complexes around the edge, and, for the repair (polygons.h), all polygons
// around each of the polygon's vertices: the complexes that share a node
// with a complex around the edge. All of them touch the owned end's cell, so
// each process sends its complexes near the surface to every process whose
// cells they touch (tested conservatively, on coarse cells of the Morton
// intervals), with their corners' values and looks. Each process then runs
// the mesh builder on its own and the received complexes, and keeps the
// triangles of its own polygons.
//
// Vertices are numbered across processes in rank order. A process's block
// holds the sheet vertices of its own complexes, then the vertices the
// repair added that it owns (an arc's vertex belongs to the owner of the
// arc's lower vertex, a fan's copy to the owner of the vertex copied), then
// the centres of its polygons. Processes that hold all polygons around a
// vertex repair it alike, so a vertex another process owns is found there
// by what made it.
//
// Once u is fitted to the samples, the chord offset (chord_offset.h) moves
// each process's vertices by the sums of their faces on all processes.
// A run of one process builds the mesh the builder makes on its whole grid.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dualgrid/dualgrid.h"
#include "fem/seams.h"
#include "triangulate/triangulate.h"

namespace vorlax {

namespace triangulate_internal {

struct SplitMeshCounts {
  std::uint64_t complexes_received = 0;  // this process
  std::uint64_t bytes_sent = 0;          // this process
  std::uint64_t faces = 0;               // all processes
  std::uint64_t vertices = 0;            // all processes
  std::uint64_t caps_not_written = 0;    // all processes: openings left where processes meet
};

// Collective. `grid` holds this process's complexes that the surface
// crosses (dropComplexesAwayFromSurface) and the final values; `looks` the
// looks of its octree's nodes. Both are freed once the complexes near the
// other processes are exchanged: a caller that holds no other reference to
// the grid's octree has it freed then as well. Returns this process's part
// of the mesh: the vertices of its block and the triangles of its polygons,
// whose vertex numbers are those of the whole mesh (writeMeshParts writes
// the file). Throws std::runtime_error when the processes disagree about
// the surface near a seam.
Mesh buildMeshAcrossProcesses(std::unique_ptr<DualGrid> grid, std::vector<NodeLook> looks,
                              const fem::ProcessShare& share, SplitMeshCounts* counts = nullptr);

namespace mesh_split_internal {

// Ranks other than `self` whose intervals overlap the coarse cells around the
// cells of `keys` (eight corner keys of a complex): a superset of the
// processes owning a cell that touches one of them.
void processesNear(const std::uint64_t (&keys)[8], const std::vector<MortonInterval>& intervals, int self,
                   std::vector<int>& out);

}  // namespace mesh_split_internal

}  // namespace triangulate_internal

}  // namespace vorlax
