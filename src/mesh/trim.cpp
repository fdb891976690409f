#include "mesh/trim.h"

#include <algorithm>
#include <vector>

#include <Eigen/Geometry>

#include "mesh/cut_regions.h"
#include "mesh/pinched_vertices.h"
#include "mesh/short_loops.h"

namespace vorlax {

namespace trim_internal {

double faceArea(const SurfaceMesh& mesh, const std::int32_t* corners, int size) {
  const Eigen::Vector3d a = mesh.positions[corners[0]].cast<double>();
  double area = 0;
  for (int k = 1; k + 1 < size; ++k) {
    const Eigen::Vector3d b = mesh.positions[corners[k]].cast<double>();
    const Eigen::Vector3d c = mesh.positions[corners[k + 1]].cast<double>();
    area += 0.5 * (b - a).cross(c - a).norm();
  }
  return area;
}

namespace {

// Rounds of closing short loops: each ring of restored faces lengthens a
// speck's rim or fills a pinhole further, and a few rings settle every case
// met on real scans.
constexpr int kShortLoopRounds = 8;

// Union-find over vertex indices with path halving; parent[v] == v for roots.
std::int32_t findRoot(std::vector<std::int32_t>& parent, std::int32_t v) {
  while (parent[v] != v) {
    parent[v] = parent[parent[v]];
    v = parent[v];
  }
  return v;
}

// Keeps the faces for which keep(face number, first corner) is true, in
// order; returns how many were kept.
template <typename Keep>
std::size_t compactFaces(SurfaceMesh& mesh, Keep keep) {
  std::size_t read = 0, write = 0, faces_kept = 0;
  for (std::size_t f = 0; f < mesh.faceCount(); ++f) {
    const int size = mesh.face_sizes[f];
    if (keep(f, &mesh.face_indices[read])) {
      std::copy(mesh.face_indices.begin() + read, mesh.face_indices.begin() + read + size,
                mesh.face_indices.begin() + write);
      mesh.face_sizes[faces_kept++] = static_cast<std::uint8_t>(size);
      write += size;
    }
    read += size;
  }
  mesh.face_sizes.resize(faces_kept);
  mesh.face_indices.resize(write);
  return faces_kept;
}

template <typename T>
void compactVertexArray(std::vector<T>& values, const std::vector<std::int32_t>& new_index, std::size_t kept) {
  for (std::size_t v = 0; v < new_index.size(); ++v)
    if (new_index[v] >= 0) values[new_index[v]] = values[v];
  values.resize(kept);
  values.shrink_to_fit();
}

}  // namespace
}  // namespace trim_internal

TrimReport trimMesh(SurfaceMesh& mesh, const TrimLimits& limits) {
  using namespace trim_internal;
  TrimReport report;
  const std::size_t n_vertices = mesh.vertexCount();
  report.faces_before = mesh.faceCount();
  report.vertices_before = n_vertices;

  // 1. The cut: the faces with an unsupported corner (the comparisons are
  // written so that NaN fails them), then decided on regions: cuts too
  // narrow to be holes are restored, then the cut faces that would pinch a
  // vertex between two borders, then the cuts behind a mouth too narrow
  // for a hole (which pinches no vertex).
  {
    std::vector<std::uint8_t> cut(mesh.faceCount());
    {
      std::vector<std::uint8_t> supported(n_vertices);
      for (std::size_t v = 0; v < n_vertices; ++v)
        supported[v] =
            mesh.manhattan_distance[v] <= limits.max_manhattan_distance || mesh.density[v] >= limits.min_density;
      forEachFace(mesh, [&](std::size_t f, const std::int32_t* corners, int size) {
        for (int k = 0; k < size; ++k)
          if (!supported[corners[k]]) cut[f] = 1;
      });
    }
    report.faces_restored_narrow = restoreNarrowCuts(mesh, cut, limits.min_hole_radius);
    const PinchRepair pinch = restorePinchedVertices(mesh, cut);
    report.faces_restored_pinched = pinch.faces;
    report.pinched_vertices = pinch.vertices;
    report.faces_restored_narrow += restoreNarrowMouths(mesh, cut, limits.min_hole_radius);
    if (limits.min_hole_radius > 0.f) {
      const ShortLoopRepair loops = restoreShortLoops(mesh, cut, TrimLimits::kMaxShortLoopEdges, kShortLoopRounds);
      report.faces_restored_loops = loops.faces;
      report.short_loops = loops.loops;
    }
    compactFaces(mesh, [&](std::size_t f, const std::int32_t*) { return !cut[f]; });
    report.faces_removed_by_limits = report.faces_before - mesh.faceCount();
  }

  // 2. Connected pieces and their areas. parent is reused afterwards as the
  // vertex renumbering.
  std::vector<std::int32_t> parent(n_vertices);
  for (std::size_t v = 0; v < n_vertices; ++v) parent[v] = static_cast<std::int32_t>(v);
  {
    std::size_t first = 0;
    for (std::uint8_t size : mesh.face_sizes) {
      const std::int32_t a = findRoot(parent, mesh.face_indices[first]);
      for (int k = 1; k < size; ++k) {
        const std::int32_t b = findRoot(parent, mesh.face_indices[first + k]);
        if (a != b) parent[b] = a;
      }
      first += size;
    }
  }
  {
    // Areas are summed on the roots. piece: 1 marks the root of a kept
    // piece, 2 of a dropped one; a vertex used by no face roots no piece.
    std::vector<double> area(n_vertices, 0.0);
    std::vector<std::uint8_t> piece(n_vertices, 0);
    std::size_t first = 0;
    for (std::uint8_t size : mesh.face_sizes) {
      const double a = faceArea(mesh, &mesh.face_indices[first], size);
      const std::int32_t root = findRoot(parent, mesh.face_indices[first]);
      area[root] += a;
      piece[root] = 1;
      report.area_before += a;
      first += size;
    }
    const double min_area = limits.min_component_area * report.area_before;
    report.area_after = report.area_before;
    for (std::size_t v = 0; v < n_vertices; ++v) {
      if (!piece[v]) continue;
      ++report.components_before;
      if (area[v] < min_area) {
        piece[v] = 2;
        ++report.components_removed;
        report.area_after -= area[v];
      }
    }
    if (report.components_removed > 0)
      compactFaces(mesh, [&](std::size_t, const std::int32_t* corners) { return piece[findRoot(parent, corners[0])] != 2; });
  }

  // 3. Vertices that no kept face uses go; the others are renumbered in
  // their old order.
  std::vector<std::int32_t>& new_index = parent;
  std::fill(new_index.begin(), new_index.end(), -1);
  for (std::int32_t corner : mesh.face_indices) new_index[corner] = 0;
  std::int32_t kept = 0;
  for (std::size_t v = 0; v < n_vertices; ++v)
    if (new_index[v] == 0) new_index[v] = kept++;
  for (std::int32_t& corner : mesh.face_indices) corner = new_index[corner];
  compactVertexArray(mesh.positions, new_index, kept);
  compactVertexArray(mesh.colors, new_index, kept);
  compactVertexArray(mesh.manhattan_distance, new_index, kept);
  compactVertexArray(mesh.density, new_index, kept);
  compactVertexArray(mesh.level, new_index, kept);
  compactVertexArray(mesh.scale, new_index, kept);
  mesh.face_sizes.shrink_to_fit();
  mesh.face_indices.shrink_to_fit();

  report.faces_removed = report.faces_before - mesh.faceCount();
  report.vertices_removed = report.vertices_before - mesh.vertexCount();
  return report;
}

}  // namespace vorlax
