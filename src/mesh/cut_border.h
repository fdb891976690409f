// The border of the trimming's cut: the vertices with both kept and cut
// faces, each with the faces around it.
//
// Built in three passes over the faces; holds 16 bytes per face corner at
// such a vertex and 20 bytes per such vertex, besides 5 bytes per vertex of
// the mesh while it is built.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/surface_mesh.h"

namespace vorlax {

struct CutBorder {
  // A face at a border vertex, with its corners before and after the vertex
  // (in the face's own order).
  struct Incidence {
    std::size_t face;
    std::int32_t before, after;
  };
  std::vector<std::int32_t> vertices;  // in index order
  std::vector<std::size_t> begin;      // faces of vertices[i]: around[begin[i]] to around[begin[i + 1]]
  std::vector<Incidence> around;       // in face order for each vertex

  std::size_t size() const { return vertices.size(); }
};

// `cut` holds one flag per face (nonzero: cut).
CutBorder findCutBorder(const SurfaceMesh& mesh, const std::vector<std::uint8_t>& cut);

}  // namespace vorlax
