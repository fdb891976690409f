/*
 * Finds the vertices where kept and cut faces meet and lists the faces around each in one flat
 * array. The first pass picks the vertices and numbers them in slot, the second counts their face
 * corners, and the third fills the ranges those counts give.
 */
#include "mesh/cut_border.h"

#include <numeric>

namespace vorlax {

CutBorder findCutBorder(const SurfaceMesh& mesh, const std::vector<std::uint8_t>& cut) {
  CutBorder border;
  const std::size_t n_vertices = mesh.vertexCount();
  std::vector<std::int32_t> slot(n_vertices, -1);
  {
    // Bit 1: the vertex has a kept face, bit 2: a cut one.
    std::vector<std::uint8_t> touched(n_vertices, 0);
    forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
      const std::uint8_t bit = cut[f] ? 2 : 1;
      for (int k = 0; k < size; ++k) touched[corners[k]] |= bit;
    });
    for (std::size_t v = 0; v < n_vertices; ++v)
      if (touched[v] == 3) {
        slot[v] = static_cast<std::int32_t>(border.vertices.size());
        border.vertices.push_back(static_cast<std::int32_t>(v));
      }
  }
  // The extra entry keeps begin.back() valid, at 0, when no vertex is on the border.
  border.begin.assign(border.size() + 1, 0);
  forEachFace(mesh, [&](std::size_t, const std::int32_t* corners, int size) {
    for (int k = 0; k < size; ++k)
      if (slot[corners[k]] >= 0) ++border.begin[slot[corners[k]] + 1];
  });
  // Counts sit one place late, so 0, 3, 2 becomes the offsets 0, 3, 5.
  std::partial_sum(border.begin.begin(), border.begin.end(), border.begin.begin());
  std::vector<std::size_t> cursor(border.begin.begin(), border.begin.end() - 1);
  border.around.resize(border.begin.back());
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    for (int k = 0; k < size; ++k) {
      const std::int32_t s = slot[corners[k]];
      // Adding size before the modulo keeps the index from going negative at k = 0.
      if (s >= 0) border.around[cursor[s]++] = {f, corners[(k + size - 1) % size], corners[(k + 1) % size]};
    }
  });
  return border;
}

}  // namespace vorlax
