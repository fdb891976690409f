// Reading a mesh written by vorlax_surface and measuring its shape.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ply/ply_reader.h"

using namespace vorlax;

namespace test_support {

struct Mesh {
  std::vector<Eigen::Vector3f> vertices;
  std::vector<std::vector<int>> faces;
};

inline Mesh readMesh(const std::string& path) {
  Mesh mesh;
  PlyReader reader(path);
  reader.readHeader();
  if (PlyReader::Element* v = reader.findElement("vertex")) {
    v->callback = [&](std::uint64_t, std::uint64_t) { mesh.vertices.emplace_back(0.f, 0.f, 0.f); };
    for (auto& p : v->properties) {
      int axis = p.name == "x" ? 0 : p.name == "y" ? 1 : p.name == "z" ? 2 : -1;
      if (axis < 0) continue;
      p.slot = axis;
      p.callback = [&](const std::vector<double>& values, int slot) {
        mesh.vertices.back()[slot] = static_cast<float>(values.at(0));
      };
    }
    while (reader.readElements("vertex", 1 << 20) > 0) {
    }
  }
  if (PlyReader::Element* f = reader.findElement("face")) {
    for (auto& p : f->properties) {
      if (p.name != "vertex_indices") continue;
      p.callback = [&](const std::vector<double>& values, int) {
        std::vector<int> face;
        for (double d : values) face.push_back(static_cast<int>(d));
        mesh.faces.push_back(std::move(face));
      };
    }
    while (reader.readElements("face", 1 << 20) > 0) {
    }
  }
  return mesh;
}

struct MeshTopology {
  std::size_t edges = 0;
  std::size_t boundary_edges = 0;      // used by one face
  std::size_t non_manifold_edges = 0;  // used by three faces or more
  std::size_t bad_faces = 0;           // not a triangle or index out of range
};

inline MeshTopology measureTopology(const Mesh& mesh) {
  MeshTopology t;
  std::map<std::pair<int, int>, int> uses;
  const int n = static_cast<int>(mesh.vertices.size());
  for (const auto& f : mesh.faces) {
    if (f.size() != 3 || *std::min_element(f.begin(), f.end()) < 0 || *std::max_element(f.begin(), f.end()) >= n) {
      ++t.bad_faces;
      continue;
    }
    for (int i = 0; i < 3; ++i) {
      int a = f[i], b = f[(i + 1) % 3];
      ++uses[{std::min(a, b), std::max(a, b)}];
    }
  }
  t.edges = uses.size();
  for (const auto& kv : uses) {
    if (kv.second == 1) ++t.boundary_edges;
    if (kv.second > 2) ++t.non_manifold_edges;
  }
  return t;
}

// Manifold checks of a triangle mesh. A closed, consistently oriented
// 2-manifold has every edge in exactly two faces that run through it in
// opposite directions, and the faces around every vertex form one closed fan.
struct ManifoldReport {
  std::size_t vertices = 0;             // referenced by a face
  std::size_t unreferenced_vertices = 0;
  std::size_t edges = 0;
  std::size_t faces = 0;
  std::size_t bad_faces = 0;            // not a triangle, index out of range or repeated index
  std::size_t boundary_edges = 0;       // in one face
  std::size_t non_manifold_edges = 0;   // in three faces or more
  std::size_t misoriented_edges = 0;    // in two faces that run through it the same way
  std::size_t non_manifold_vertices = 0;  // faces around it form more than one fan
  std::size_t components = 0;           // connected through shared edges
  long euler = 0;                       // V - E + F over referenced vertices

  std::size_t problems() const {
    return bad_faces + boundary_edges + non_manifold_edges + misoriented_edges + non_manifold_vertices;
  }
  // True when every component is a closed surface, each of genus `genus`.
  bool eulerMatches(int genus) const { return euler == long(components) * (2 - 2 * genus); }
};

inline std::ostream& operator<<(std::ostream& os, const ManifoldReport& r) {
  return os << "V " << r.vertices << " E " << r.edges << " F " << r.faces << " components " << r.components
            << " euler " << r.euler << "; bad faces " << r.bad_faces << ", boundary edges " << r.boundary_edges
            << ", non-manifold edges " << r.non_manifold_edges << ", misoriented edges " << r.misoriented_edges
            << ", non-manifold vertices " << r.non_manifold_vertices << ", unreferenced vertices "
            << r.unreferenced_vertices;
}

inline ManifoldReport checkManifold(const Mesh& mesh) {
  ManifoldReport r;
  const int n = static_cast<int>(mesh.vertices.size());
  std::vector<std::array<int, 3>> tris;
  for (const auto& f : mesh.faces) {
    if (f.size() != 3 || *std::min_element(f.begin(), f.end()) < 0 || *std::max_element(f.begin(), f.end()) >= n ||
        f[0] == f[1] || f[1] == f[2] || f[2] == f[0]) {
      ++r.bad_faces;
      continue;
    }
    tris.push_back({f[0], f[1], f[2]});
  }
  r.faces = tris.size();

  // Half-edges sorted by undirected edge: (low, high, face, direction).
  struct HalfEdge {
    int lo, hi, face;
    bool forward;  // runs low -> high
  };
  std::vector<HalfEdge> half;
  half.reserve(3 * tris.size());
  for (std::size_t f = 0; f < tris.size(); ++f)
    for (int i = 0; i < 3; ++i) {
      const int a = tris[f][i], b = tris[f][(i + 1) % 3];
      half.push_back({std::min(a, b), std::max(a, b), static_cast<int>(f), a < b});
    }
  std::sort(half.begin(), half.end(), [](const HalfEdge& x, const HalfEdge& y) {
    return x.lo != y.lo ? x.lo < y.lo : x.hi != y.hi ? x.hi < y.hi : x.face < y.face;
  });

  // Faces joined through manifold edges, for the components.
  std::vector<int> parent(tris.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<int>(i);
  std::function<int(int)> root = [&](int x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (std::size_t i = 0; i < half.size();) {
    std::size_t j = i;
    while (j < half.size() && half[j].lo == half[i].lo && half[j].hi == half[i].hi) ++j;
    ++r.edges;
    const std::size_t uses = j - i;
    if (uses == 1) ++r.boundary_edges;
    if (uses > 2) ++r.non_manifold_edges;
    if (uses == 2 && half[i].forward == half[i + 1].forward) ++r.misoriented_edges;
    for (std::size_t k = i + 1; k < j; ++k) parent[root(half[k].face)] = root(half[i].face);
    i = j;
  }
  for (std::size_t f = 0; f < tris.size(); ++f)
    if (root(static_cast<int>(f)) == static_cast<int>(f)) ++r.components;

  // Fans: around vertex v each face contributes the link edge between its two
  // other corners; the faces form one fan when the link edges form one
  // connected chain.
  std::vector<std::vector<int>> vertex_faces(n);
  for (std::size_t f = 0; f < tris.size(); ++f)
    for (int v : tris[f]) vertex_faces[v].push_back(static_cast<int>(f));
  for (int v = 0; v < n; ++v) {
    const auto& fs = vertex_faces[v];
    if (fs.empty()) {
      ++r.unreferenced_vertices;
      continue;
    }
    ++r.vertices;
    std::map<int, int> link_parent;
    std::function<int(int)> link_root = [&](int x) {
      auto it = link_parent.find(x);
      if (it == link_parent.end()) return link_parent[x] = x;
      return it->second == x ? x : it->second = link_root(it->second);
    };
    for (int f : fs) {
      int others[2], k = 0;
      for (int w : tris[f])
        if (w != v) others[k++] = w;
      link_parent[link_root(others[0])] = link_root(others[1]);
    }
    std::size_t roots = 0;
    for (const auto& kv : link_parent)
      if (link_root(kv.first) == kv.first) ++roots;
    if (roots > 1) ++r.non_manifold_vertices;
  }
  r.euler = long(r.vertices) - long(r.edges) + long(r.faces);
  return r;
}

// The edge counts of the boundary loops (holes and open borders) of a
// consistently oriented triangle mesh: the edges of one face, chained head to
// tail. Where two loops touch at a non-manifold vertex they may be chained
// into one; check the vertices first.
inline std::vector<std::size_t> boundaryLoops(const Mesh& mesh) {
  std::map<std::pair<int, int>, int> directed;
  for (const auto& f : mesh.faces)
    for (std::size_t i = 0; i < f.size(); ++i) ++directed[{f[i], f[(i + 1) % f.size()]}];
  std::multimap<int, int> leaving;  // tail -> head of the edges without a reverse
  for (const auto& kv : directed)
    if (!directed.count({kv.first.second, kv.first.first})) leaving.emplace(kv.first.first, kv.first.second);
  std::vector<std::size_t> loops;
  while (!leaving.empty()) {
    const int start = leaving.begin()->first;
    int at = start;
    std::size_t edges = 0;
    do {
      const auto next = leaving.find(at);
      if (next == leaving.end()) break;
      at = next->second;
      leaving.erase(next);
      ++edges;
    } while (at != start);
    loops.push_back(edges);
  }
  return loops;
}

struct DistanceStats {
  double mean = 0, max = 0, p99 = 0;
  double signed_mean = 0;  // mean of distance(v) itself: an offset outwards (> 0) or inwards
};

// Statistics of |distance(v)| over all vertices, and the mean signed distance.
inline DistanceStats measureDistance(const Mesh& mesh, const std::function<double(const Eigen::Vector3f&)>& distance) {
  DistanceStats s;
  if (mesh.vertices.empty()) return s;
  std::vector<double> d;
  d.reserve(mesh.vertices.size());
  for (const auto& v : mesh.vertices) {
    const double x = distance(v);
    s.signed_mean += x;
    d.push_back(std::fabs(x));
  }
  for (double x : d) s.mean += x;
  s.mean /= d.size();
  s.signed_mean /= d.size();
  std::sort(d.begin(), d.end());
  s.max = d.back();
  s.p99 = d[static_cast<std::size_t>(0.99 * (d.size() - 1))];
  return s;
}

// The same over the surface rather than the vertices: the distance at
// each triangle's centroid and at the midpoints between it and its corners,
// weighted by the triangle's area (max and p99 are left at 0). Triangles
// between vertices on a curved surface lie on its concave side, which only
// this shows.
inline DistanceStats measureSurfaceDistance(const Mesh& mesh,
                                            const std::function<double(const Eigen::Vector3f&)>& distance) {
  DistanceStats s;
  double area_sum = 0;
  for (const auto& f : mesh.faces) {
    if (f.size() != 3) continue;
    const Eigen::Vector3f a = mesh.vertices[std::size_t(f[0])], b = mesh.vertices[std::size_t(f[1])],
                          c = mesh.vertices[std::size_t(f[2])];
    const double area = 0.5 * double((b - a).cross(c - a).norm());
    const Eigen::Vector3f centroid = (a + b + c) / 3.f;
    for (const Eigen::Vector3f& p : {centroid, Eigen::Vector3f(0.5f * (centroid + a)),
                                     Eigen::Vector3f(0.5f * (centroid + b)), Eigen::Vector3f(0.5f * (centroid + c))}) {
      const double x = distance(p);
      s.mean += area * std::fabs(x);
      s.signed_mean += area * x;
    }
    area_sum += 4 * area;
  }
  if (area_sum > 0) {
    s.mean /= area_sum;
    s.signed_mean /= area_sum;
  }
  return s;
}

}  // namespace test_support
