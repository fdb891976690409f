#include "mesh/cut_regions.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "mesh/cut_border.h"

namespace vorlax {

namespace {

constexpr float kFar = std::numeric_limits<float>::infinity();

float edgeLength(const SurfaceMesh& mesh, std::int32_t a, std::int32_t b) {
  return (mesh.positions[a] - mesh.positions[b]).norm();
}

// Face flags while the cut is opened.
constexpr std::uint8_t kKept = 0, kCut = 1, kCoreFace = 2, kIsland = 3;

// Relaxes `distance` along the edges of the faces for which use(face) holds
// until it settles: b takes at most distance[a] + |ab| / unit for every a
// within `reach`, the unit being a's (b's when a has none). With carry_units
// b also takes a's unit when its distance comes from a. Distances beyond
// `reach` travel no farther, so it settles after about as many passes as the
// longest chain of edges within `reach`.
template <typename Use>
void relaxDistances(const SurfaceMesh& mesh, Use use, std::vector<float>& distance, std::vector<float>& unit,
                    float reach, bool carry_units) {
  bool changed = true;
  auto relax = [&](std::int32_t a, std::int32_t b, float length) {
    if (!(distance[a] <= reach)) return;
    const float d = distance[a] + length / (unit[a] > 0 ? unit[a] : unit[b]);
    if (d < distance[b]) {
      distance[b] = d;
      if (carry_units) unit[b] = unit[a];
      changed = true;
    }
  };
  while (changed) {
    changed = false;
    forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
      if (!use(f)) return;
      for (int k = 0; k < size; ++k) {
        const std::int32_t a = corners[k], b = corners[(k + 1) % size];
        const float length = edgeLength(mesh, a, b);
        relax(a, b, length);
        relax(b, a, length);
      }
    });
  }
}

// The unit of each vertex of a kept face: the mean length of its edges in
// kept faces; 0 elsewhere. `edges` is a work array.
void keptUnits(const SurfaceMesh& mesh, const std::vector<std::uint8_t>& cut, std::vector<float>& unit,
               std::vector<float>& edges) {
  std::fill(unit.begin(), unit.end(), 0.f);
  std::fill(edges.begin(), edges.end(), 0.f);
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (cut[f]) return;
    for (int k = 0; k < size; ++k) {
      const std::int32_t a = corners[k], b = corners[(k + 1) % size];
      const float length = edgeLength(mesh, a, b);
      unit[a] += length;
      unit[b] += length;
      edges[a] += 1;
      edges[b] += 1;
    }
  });
  for (std::size_t v = 0; v < unit.size(); ++v)
    if (edges[v] > 0) unit[v] /= edges[v];
}

// Marks kIsland the kept pieces (kept faces joined through shared vertices)
// that reach no farther than `radius` from the cut: specks left in a lid,
// the scattered supported bits of a sheet. `distance` and `unit` are work
// arrays; the units of the kept vertices must be set.
void markIslands(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut, std::vector<float>& distance,
                 std::vector<float>& unit, float radius) {
  std::fill(distance.begin(), distance.end(), kFar);
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (!cut[f]) return;
    for (int k = 0; k < size; ++k) distance[corners[k]] = 0.f;
  });
  relaxDistances(
      mesh, [&](std::size_t f) { return cut[f] == kKept; }, distance, unit, radius, false);

  std::vector<std::int32_t> parent(mesh.vertexCount());
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](std::int32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (cut[f]) return;
    const std::int32_t a = root(corners[0]);
    for (int k = 1; k < size; ++k) {
      const std::int32_t b = root(corners[k]);
      if (b != a) parent[b] = a;
    }
  });
  // A piece reaches beyond the radius when one of its vertices does: marked
  // on its root with a negative distance.
  for (std::size_t v = 0; v < distance.size(); ++v)
    if (distance[v] > radius) distance[root(static_cast<std::int32_t>(v))] = -1.f;
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int) {
    if (cut[f] == kKept && distance[root(corners[0])] >= 0) cut[f] = kIsland;
  });
}

}  // namespace

std::uint64_t restoreNarrowCuts(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut, float radius) {
  if (!(radius > 0)) return 0;
  const std::size_t n_vertices = mesh.vertexCount();

  std::vector<float> distance(n_vertices), unit(n_vertices);
  keptUnits(mesh, cut, unit, distance);

  // Islands are measured across as cut: they stay kept, but they do not
  // make the cut around them narrow.
  markIslands(mesh, cut, distance, unit, radius);
  auto across = [&](std::size_t f) { return cut[f] != kKept; };

  // Erosion from the other kept faces, then the core: the vertices beyond
  // the radius and the corners of the cut faces whose centroid lies beyond
  // it.
  std::fill(distance.begin(), distance.end(), kFar);
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (cut[f] != kKept) return;
    for (int k = 0; k < size; ++k) distance[corners[k]] = 0.f;
  });
  relaxDistances(mesh, across, distance, unit, radius, true);
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (cut[f] != kCut) return;
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
    for (int k = 0; k < size; ++k) centroid += mesh.positions[corners[k]];
    centroid /= static_cast<float>(size);
    float depth = kFar;
    for (int k = 0; k < size; ++k) {
      const std::int32_t c = corners[k];
      if (distance[c] <= radius) depth = std::min(depth, distance[c] + (mesh.positions[c] - centroid).norm() / unit[c]);
    }
    if (!(depth <= radius)) cut[f] = kCoreFace;
  });
  for (float& d : distance) d = d > radius ? 0.f : kFar;
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (cut[f] != kCoreFace) return;
    cut[f] = kCut;
    for (int k = 0; k < size; ++k) distance[corners[k]] = 0.f;
  });

  // Dilation of the core across the cut and the islands.
  relaxDistances(mesh, across, distance, unit, radius, false);
  std::uint64_t restored = 0;
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (cut[f] == kIsland) cut[f] = kKept;
    if (cut[f] != kCut) return;
    float nearest = kFar;
    for (int k = 0; k < size; ++k) nearest = std::min(nearest, distance[corners[k]]);
    if (!(nearest <= radius)) {
      cut[f] = kKept;
      ++restored;
    }
  });
  return restored;
}

std::uint64_t restoreNarrowMouths(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut, float radius) {
  if (!(radius > 0)) return 0;
  const double shortest_kept = 4 * (double(radius) + 1);
  const CutBorder border = findCutBorder(mesh, cut);
  if (border.size() == 0) return 0;
  const std::size_t n_vertices = mesh.vertexCount();
  std::vector<float> unit(n_vertices);
  {
    std::vector<float> distance(n_vertices);
    keptUnits(mesh, cut, unit, distance);
    markIslands(mesh, cut, distance, unit, radius);
  }

  // The regions: union-find over the corners of cut faces.
  std::vector<std::int32_t> parent(n_vertices);
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](std::int32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (cut[f] != kCut) return;
    const std::int32_t a = root(corners[0]);
    for (int k = 1; k < size; ++k) {
      const std::int32_t b = root(corners[k]);
      if (b != a) parent[b] = a;
    }
  });

  // Border length per region with the kept faces outside islands (a cut
  // around an island is not a mouth: the island is what is small), in units
  // of the border vertices. An edge v -> w of a cut face is on the border
  // when a kept face at v has it too; each is counted at the vertex it
  // leaves in its cut face.
  std::vector<float>& border_length = unit;
  std::vector<float> vertex_unit(border.size());
  for (std::size_t s = 0; s < border.size(); ++s) vertex_unit[s] = unit[border.vertices[s]];
  std::fill(border_length.begin(), border_length.end(), 0.f);
  for (std::size_t s = 0; s < border.size(); ++s) {
    const std::int32_t v = border.vertices[s];
    const CutBorder::Incidence* first = border.around.data() + border.begin[s];
    const CutBorder::Incidence* last = border.around.data() + border.begin[s + 1];
    for (const CutBorder::Incidence* g = first; g != last; ++g) {
      if (cut[g->face] != kCut) continue;
      for (const CutBorder::Incidence* h = first; h != last; ++h)
        if (cut[h->face] == kKept && (h->before == g->after || h->after == g->after)) {
          border_length[root(v)] += edgeLength(mesh, v, g->after) / vertex_unit[s];
          break;
        }
    }
  }

  std::uint64_t restored = 0;
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int) {
    if (cut[f] == kIsland) cut[f] = kKept;
    if (cut[f] != kCut) return;
    const float length = border_length[root(corners[0])];
    if (length > 0 && length < shortest_kept) {
      cut[f] = kKept;
      ++restored;
    }
  });
  return restored;
}

}  // namespace vorlax
