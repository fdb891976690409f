// Reading a mesh written by vorlax_surface and measuring its shape.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "build_octree/ply_reader.h"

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

struct DistanceStats {
  double mean = 0, max = 0, p99 = 0;
};

// Statistics of |distance(v)| over all vertices.
inline DistanceStats measureDistance(const Mesh& mesh, const std::function<double(const Eigen::Vector3f&)>& distance) {
  DistanceStats s;
  if (mesh.vertices.empty()) return s;
  std::vector<double> d;
  d.reserve(mesh.vertices.size());
  for (const auto& v : mesh.vertices) d.push_back(std::fabs(distance(v)));
  for (double x : d) s.mean += x;
  s.mean /= d.size();
  std::sort(d.begin(), d.end());
  s.max = d.back();
  s.p99 = d[static_cast<std::size_t>(0.99 * (d.size() - 1))];
  return s;
}

}  // namespace test_support
