#include "trim/cut_regions.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "trim/cut_border.h"

namespace {

constexpr float kFar = std::numeric_limits<float>::infinity();

float edgeLength(const SurfaceMesh& mesh, std::int32_t a, std::int32_t b) {
  return (mesh.positions[a] - mesh.positions[b]).norm();
}

// Relaxes `distance` along the edges of the cut faces until it settles: b
// takes at most distance[a] + |ab| / unit for every a within `reach`, the
// unit being a's (b's when a has none). With carry_units b also takes a's
// unit when its distance comes from a. Distances beyond `reach` travel no
// farther, so it settles after about as many passes as the longest chain
// of edges within `reach`.
void relaxDistances(const SurfaceMesh& mesh, const std::vector<std::uint8_t>& cut, std::vector<float>& distance,
                    std::vector<float>& unit, float reach, bool carry_units) {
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
      if (!cut[f]) return;
      for (int k = 0; k < size; ++k) {
        const std::int32_t a = corners[k], b = corners[(k + 1) % size];
        const float length = edgeLength(mesh, a, b);
        relax(a, b, length);
        relax(b, a, length);
      }
    });
  }
}

}  // namespace

std::uint64_t restoreNarrowCuts(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut, float radius) {
  if (!(radius > 0)) return 0;
  const std::size_t n_vertices = mesh.vertexCount();

  // Units at the vertices of kept faces: the mean length of their edges in
  // kept faces (distance counts the edges meanwhile). Distance 0 there.
  std::vector<float> distance(n_vertices, 0.f), unit(n_vertices, 0.f);
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (cut[f]) return;
    for (int k = 0; k < size; ++k) {
      const std::int32_t a = corners[k], b = corners[(k + 1) % size];
      const float length = edgeLength(mesh, a, b);
      unit[a] += length;
      unit[b] += length;
      distance[a] += 1;
      distance[b] += 1;
    }
  });
  for (std::size_t v = 0; v < n_vertices; ++v) {
    if (distance[v] > 0) {
      unit[v] /= distance[v];
      distance[v] = 0;
    } else {
      distance[v] = kFar;
    }
  }

  // Erosion, then the core: the vertices beyond the radius and the corners
  // of the cut faces whose centroid lies beyond it (marked 2 meanwhile).
  relaxDistances(mesh, cut, distance, unit, radius, true);
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (!cut[f]) return;
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
    for (int k = 0; k < size; ++k) centroid += mesh.positions[corners[k]];
    centroid /= static_cast<float>(size);
    float depth = kFar;
    for (int k = 0; k < size; ++k) {
      const std::int32_t c = corners[k];
      if (distance[c] <= radius) depth = std::min(depth, distance[c] + (mesh.positions[c] - centroid).norm() / unit[c]);
    }
    if (!(depth <= radius)) cut[f] = 2;
  });
  for (float& d : distance) d = d > radius ? 0.f : kFar;
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (cut[f] != 2) return;
    cut[f] = 1;
    for (int k = 0; k < size; ++k) distance[corners[k]] = 0.f;
  });

  // Dilation of the core through the cut faces.
  relaxDistances(mesh, cut, distance, unit, radius, false);
  std::uint64_t restored = 0;
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (!cut[f]) return;
    float nearest = kFar;
    for (int k = 0; k < size; ++k) nearest = std::min(nearest, distance[corners[k]]);
    if (!(nearest <= radius)) {
      cut[f] = 0;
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

  // The regions: union-find over the corners of cut faces.
  std::vector<std::int32_t> parent(mesh.vertexCount());
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](std::int32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
    if (!cut[f]) return;
    const std::int32_t a = root(corners[0]);
    for (int k = 1; k < size; ++k) {
      const std::int32_t b = root(corners[k]);
      if (b != a) parent[b] = a;
    }
  });

  // Border length per region, in units of the border vertices (the mean
  // length of their kept edges). An edge v -> w of a cut face is on the
  // border when a kept face at v has it too; each is counted at the vertex
  // it leaves in its cut face.
  std::vector<float> border_length(mesh.vertexCount(), 0.f);
  for (std::size_t s = 0; s < border.size(); ++s) {
    const std::int32_t v = border.vertices[s];
    const CutBorder::Incidence* first = border.around.data() + border.begin[s];
    const CutBorder::Incidence* last = border.around.data() + border.begin[s + 1];
    float kept_length = 0;
    int kept_edges = 0;
    for (const CutBorder::Incidence* h = first; h != last; ++h)
      if (!cut[h->face]) {
        kept_length += edgeLength(mesh, v, h->before) + edgeLength(mesh, v, h->after);
        kept_edges += 2;
      }
    const float unit = kept_length / static_cast<float>(kept_edges);
    for (const CutBorder::Incidence* g = first; g != last; ++g) {
      if (!cut[g->face]) continue;
      for (const CutBorder::Incidence* h = first; h != last; ++h)
        if (!cut[h->face] && (h->before == g->after || h->after == g->after)) {
          border_length[root(v)] += edgeLength(mesh, v, g->after) / unit;
          break;
        }
    }
  }

  std::uint64_t restored = 0;
  forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int) {
    if (!cut[f]) return;
    const float length = border_length[root(corners[0])];
    if (length > 0 && length < shortest_kept) {
      cut[f] = 0;
      ++restored;
    }
  });
  return restored;
}
