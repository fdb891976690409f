// How close a mesh from vorlax_surface is to the known surface of the
// sample scene it was made from and, optionally, to a reference mesh of the
// same scene (the one-process mesh when comparing runs across processes).
//
//   mesh_compare MESH.ply --scene NAME [--radius R] [--gap G] [--reference REF.ply]
//
// Prints one line:
//   true mean M signed S; manifold problems P components C
//   [; to reference mean A p99 B; from reference mean A' p99 B'; true mean ratio Q]
// true: |signed distance| of the mesh's vertices to the scene's surface
// (sample_scenes::signedDistance), averaged, and the signed average (> 0:
// the mesh lies outside). manifold: the edge and vertex checks of a closed,
// consistently oriented triangle mesh (the kinds of problem are listed when
// there are any) and the connected components. to / from reference: the
// distance from each vertex of one mesh to the nearest triangle of the other
// (a bounding volume hierarchy over the triangles; exact point-to-triangle
// distance), mean and 99th percentile. ratio: the mesh's true mean over the
// reference's.
// Exits 1 when a file cannot be read, 2 on a usage error.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "ply/ply_reader.h"
#include "sample_scenes.h"

using namespace vorlax;

namespace {

struct Mesh {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<std::int32_t, 3>> triangles;  // valid triangles only
  std::size_t bad_faces = 0;  // not a triangle, index out of range or repeated
};

Mesh readMesh(const std::string& path) {
  Mesh mesh;
  PlyReader reader(path);
  reader.readHeader();
  PlyReader::Element* v = reader.findElement("vertex");
  if (!v) throw std::runtime_error("'" + path + "' has no vertex element");
  mesh.vertices.reserve(v->count);
  v->callback = [&](std::uint64_t, std::uint64_t) { mesh.vertices.push_back({0.f, 0.f, 0.f}); };
  for (auto& p : v->properties) {
    const int axis = p.name == "x" ? 0 : p.name == "y" ? 1 : p.name == "z" ? 2 : -1;
    if (axis < 0) continue;
    p.slot = axis;
    p.callback = [&](const std::vector<double>& values, int slot) {
      mesh.vertices.back()[slot] = static_cast<float>(values.at(0));
    };
  }
  while (reader.readElements("vertex", 1 << 20) > 0) {
  }
  const std::int64_t n = static_cast<std::int64_t>(mesh.vertices.size());
  if (PlyReader::Element* f = reader.findElement("face")) {
    mesh.triangles.reserve(f->count);
    for (auto& p : f->properties) {
      if (p.name != "vertex_indices") continue;
      p.callback = [&](const std::vector<double>& values, int) {
        if (values.size() != 3) {
          ++mesh.bad_faces;
          return;
        }
        std::array<std::int32_t, 3> t;
        for (int k = 0; k < 3; ++k) {
          if (!(values[k] >= 0 && values[k] < n)) {
            ++mesh.bad_faces;
            return;
          }
          t[k] = static_cast<std::int32_t>(values[k]);
        }
        if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) {
          ++mesh.bad_faces;
          return;
        }
        mesh.triangles.push_back(t);
      };
    }
    while (reader.readElements("face", 1 << 20) > 0) {
    }
  }
  return mesh;
}

// ---------------------------------------------------------------------------
// Manifold checks. Every edge of a closed, consistently oriented 2-manifold
// lies in exactly two triangles that run through it in opposite directions,
// and the triangles around each vertex form one fan.

struct Manifold {
  std::size_t bad_faces = 0, boundary_edges = 0, non_manifold_edges = 0, misoriented_edges = 0,
              non_manifold_vertices = 0, components = 0;
  std::size_t problems() const {
    return bad_faces + boundary_edges + non_manifold_edges + misoriented_edges + non_manifold_vertices;
  }
};

struct UnionFind {
  std::vector<std::uint32_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
  }
  std::uint32_t root(std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void join(std::uint32_t a, std::uint32_t b) { parent[root(a)] = root(b); }
};

// Offsets and items of a compressed table of lists, filled by count, then add.
template <typename T>
struct Lists {
  std::vector<std::uint64_t> start;
  std::vector<T> items;
  explicit Lists(std::size_t n) : start(n + 2, 0) {}
  void count(std::size_t key) { ++start[key + 2]; }
  void allocate() {
    for (std::size_t i = 2; i < start.size(); ++i) start[i] += start[i - 1];
    items.resize(start.back());
  }
  void add(std::size_t key, const T& item) { items[start[key + 1]++] = item; }
  // After every add, list `key` is items[start[key], start[key + 1]).
};

Manifold checkManifold(const Mesh& mesh) {
  Manifold m;
  m.bad_faces = mesh.bad_faces;
  const std::size_t nv = mesh.vertices.size(), nt = mesh.triangles.size();

  // Half-edges listed at their lower vertex: (higher vertex, triangle * 2 +
  // 1 when the triangle runs low -> high).
  struct Half {
    std::int32_t hi;
    std::uint32_t face_dir;
  };
  Lists<Half> halves(nv);
  for (const auto& t : mesh.triangles)
    for (int i = 0; i < 3; ++i) halves.count(std::min(t[i], t[(i + 1) % 3]));
  halves.allocate();
  for (std::size_t f = 0; f < nt; ++f)
    for (int i = 0; i < 3; ++i) {
      const std::int32_t a = mesh.triangles[f][i], b = mesh.triangles[f][(i + 1) % 3];
      halves.add(std::min(a, b), {std::max(a, b), static_cast<std::uint32_t>(2 * f + (a < b))});
    }
  UnionFind faces(nt);
  for (std::size_t lo = 0; lo < nv; ++lo) {
    Half* first = halves.items.data() + halves.start[lo];
    Half* last = halves.items.data() + halves.start[lo + 1];
    std::sort(first, last, [](const Half& x, const Half& y) { return x.hi < y.hi; });
    for (Half* i = first; i != last;) {
      Half* j = i;
      while (j != last && j->hi == i->hi) ++j;
      const std::size_t uses = j - i;
      if (uses == 1) ++m.boundary_edges;
      if (uses > 2) ++m.non_manifold_edges;
      if (uses == 2 && (i[0].face_dir & 1) == (i[1].face_dir & 1)) ++m.misoriented_edges;
      for (Half* k = i + 1; k != j; ++k) faces.join(k->face_dir >> 1, i->face_dir >> 1);
      i = j;
    }
  }
  halves = Lists<Half>(0);
  for (std::size_t f = 0; f < nt; ++f)
    if (faces.root(static_cast<std::uint32_t>(f)) == f) ++m.components;

  // Fans: around vertex v each triangle gives the edge between its two other
  // corners; the triangles form one fan when these edges form one chain.
  Lists<std::uint32_t> around(nv);
  for (const auto& t : mesh.triangles)
    for (std::int32_t v : t) around.count(v);
  around.allocate();
  for (std::size_t f = 0; f < nt; ++f)
    for (std::int32_t v : mesh.triangles[f]) around.add(v, static_cast<std::uint32_t>(f));
  std::vector<std::int32_t> ids;
  std::vector<std::uint32_t> parent;
  for (std::size_t v = 0; v < nv; ++v) {
    if (around.start[v] == around.start[v + 1]) continue;
    ids.clear();
    parent.clear();
    auto local = [&](std::int32_t w) {
      for (std::size_t k = 0; k < ids.size(); ++k)
        if (ids[k] == w) return static_cast<std::uint32_t>(k);
      ids.push_back(w);
      parent.push_back(static_cast<std::uint32_t>(parent.size()));
      return static_cast<std::uint32_t>(ids.size() - 1);
    };
    auto root = [&](std::uint32_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    for (std::uint64_t k = around.start[v]; k < around.start[v + 1]; ++k) {
      std::uint32_t ends[2];
      int e = 0;
      for (std::int32_t w : mesh.triangles[around.items[k]])
        if (w != static_cast<std::int32_t>(v)) ends[e++] = local(w);
      parent[root(ends[0])] = root(ends[1]);
    }
    std::size_t roots = 0;
    for (std::size_t k = 0; k < parent.size(); ++k)
      if (root(static_cast<std::uint32_t>(k)) == k) ++roots;
    if (roots > 1) ++m.non_manifold_vertices;
  }
  return m;
}

// ---------------------------------------------------------------------------
// Nearest triangle of a mesh: a bounding volume hierarchy over the
// triangles, split at the median of the longest axis of the centroids, with
// up to four triangles per leaf.

using Vec = std::array<double, 3>;

inline Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Squared distance from p to triangle abc (the closest-point regions of the
// triangle: corners, edges, face).
double triangleDistance2(const Vec& p, const Vec& a, const Vec& b, const Vec& c) {
  const Vec ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  auto dist2 = [&](const Vec& q) {
    const Vec d = sub(p, q);
    return dot(d, d);
  };
  auto along = [](const Vec& o, const Vec& dir, double t) {
    return Vec{o[0] + t * dir[0], o[1] + t * dir[1], o[2] + t * dir[2]};
  };
  if (d1 <= 0 && d2 <= 0) return dist2(a);
  const Vec bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return dist2(b);
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return dist2(along(a, ab, d1 / (d1 - d3)));
  const Vec cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return dist2(c);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return dist2(along(a, ac, d2 / (d2 - d6)));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0)
    return dist2(along(b, sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
  const double denom = 1 / (va + vb + vc);
  const double v = vb * denom, w = vc * denom;
  return dist2({a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w, a[2] + ab[2] * v + ac[2] * w});
}

class TriangleTree {
 public:
  explicit TriangleTree(const Mesh& mesh) : mesh_(mesh) {
    const std::size_t n = mesh.triangles.size();
    std::vector<Item> items(n);
    for (std::size_t f = 0; f < n; ++f) {
      items[f].triangle = static_cast<std::uint32_t>(f);
      for (int k = 0; k < 3; ++k)
        items[f].centroid[k] = (corner(f, 0)[k] + corner(f, 1)[k] + corner(f, 2)[k]) / 3.f;
    }
    nodes_.reserve(n / 2 + 1);
    if (n > 0) build(items, 0, n);
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = items[i].triangle;
    // Leaf boxes from their triangles, inner boxes from their children:
    // children come after their parent.
    for (std::size_t i = nodes_.size(); i-- > 0;) {
      Node& node = nodes_[i];
      for (int k = 0; k < 3; ++k) {
        node.lo[k] = std::numeric_limits<float>::max();
        node.hi[k] = -std::numeric_limits<float>::max();
      }
      if (node.count > 0) {
        for (std::uint32_t t = node.first; t < node.first + node.count; ++t)
          for (int c = 0; c < 3; ++c) grow(node, corner(order_[t], c));
      } else {
        for (const Node* child : {&nodes_[i + 1], &nodes_[node.first]}) {
          grow(node, {child->lo[0], child->lo[1], child->lo[2]});
          grow(node, {child->hi[0], child->hi[1], child->hi[2]});
        }
      }
    }
  }

  // Distance from p to the nearest triangle (infinity without triangles).
  double distance(const Vec& p) const {
    double best = std::numeric_limits<double>::infinity();
    if (nodes_.empty()) return best;
    std::uint32_t stack[128];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const std::uint32_t i = stack[--top];
      const Node& node = nodes_[i];
      if (boxDistance2(node, p) >= best) continue;
      if (node.count > 0) {
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
          const std::size_t f = order_[k];
          best = std::min(best, triangleDistance2(p, at(f, 0), at(f, 1), at(f, 2)));
        }
        continue;
      }
      // The nearer child is searched first: it goes on top of the stack.
      const std::uint32_t left = i + 1, right = node.first;
      const double dl = boxDistance2(nodes_[left], p), dr = boxDistance2(nodes_[right], p);
      if (dl < dr) {
        if (dr < best) stack[top++] = right;
        if (dl < best) stack[top++] = left;
      } else {
        if (dl < best) stack[top++] = left;
        if (dr < best) stack[top++] = right;
      }
    }
    return std::sqrt(best);
  }

 private:
  struct Node {
    float lo[3], hi[3];
    std::uint32_t first;  // leaf: first of order_; inner node: the right child (the left one follows it)
    std::uint32_t count;  // triangles of a leaf; 0 for an inner node
  };
  struct Item {
    float centroid[3];
    std::uint32_t triangle;
  };

  const std::array<float, 3>& corner(std::size_t f, int k) const { return mesh_.vertices[mesh_.triangles[f][k]]; }
  Vec at(std::size_t f, int k) const {
    const auto& v = corner(f, k);
    return {v[0], v[1], v[2]};
  }
  static void grow(Node& node, const std::array<float, 3>& p) {
    for (int k = 0; k < 3; ++k) {
      node.lo[k] = std::min(node.lo[k], p[k]);
      node.hi[k] = std::max(node.hi[k], p[k]);
    }
  }

  static double boxDistance2(const Node& node, const Vec& p) {
    double d2 = 0;
    for (int k = 0; k < 3; ++k) {
      const double d = std::max({double(node.lo[k]) - p[k], p[k] - double(node.hi[k]), 0.0});
      d2 += d * d;
    }
    return d2;
  }

  // Lays out the subtree of items[begin, end) from the next free node on.
  std::uint32_t build(std::vector<Item>& items, std::size_t begin, std::size_t end) {
    const std::uint32_t index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({});
    if (end - begin <= 4) {
      nodes_[index].first = static_cast<std::uint32_t>(begin);
      nodes_[index].count = static_cast<std::uint32_t>(end - begin);
      return index;
    }
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::numeric_limits<float>::max();
      hi[k] = -std::numeric_limits<float>::max();
    }
    for (std::size_t i = begin; i < end; ++i)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], items[i].centroid[k]);
        hi[k] = std::max(hi[k], items[i].centroid[k]);
      }
    int axis = 0;
    for (int k = 1; k < 3; ++k)
      if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
    const std::size_t mid = begin + (end - begin) / 2;
    std::nth_element(items.begin() + begin, items.begin() + mid, items.begin() + end,
                     [axis](const Item& a, const Item& b) { return a.centroid[axis] < b.centroid[axis]; });
    build(items, begin, mid);
    const std::uint32_t right = build(items, mid, end);
    nodes_[index].first = right;
    nodes_[index].count = 0;
    return index;
  }

  const Mesh& mesh_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> order_;
};

struct Spread {
  double mean = 0, p99 = 0;
};

Spread spreadOf(std::vector<double> d) {
  Spread s;
  if (d.empty()) return s;
  for (double x : d) s.mean += x;
  s.mean /= d.size();
  const std::size_t k = static_cast<std::size_t>(0.99 * (d.size() - 1));
  std::nth_element(d.begin(), d.begin() + k, d.end());
  s.p99 = d[k];
  return s;
}

// Distances from the vertices of `from` to the nearest triangle of `to`.
Spread meshDistance(const Mesh& from, const TriangleTree& to) {
  std::vector<double> d(from.vertices.size());
  const std::int64_t n = static_cast<std::int64_t>(d.size());
#pragma omp parallel for schedule(dynamic, 4096)
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& v = from.vertices[i];
    d[i] = to.distance({v[0], v[1], v[2]});
  }
  return spreadOf(std::move(d));
}

struct TrueDistance {
  double mean = 0, signed_mean = 0;
};

TrueDistance trueDistance(const Mesh& mesh, sample_scenes::Scene scene, double radius, double gap) {
  TrueDistance t;
  for (const auto& v : mesh.vertices) {
    const double d = sample_scenes::signedDistance(scene, radius, v[0], v[1], v[2], gap);
    t.mean += std::fabs(d);
    t.signed_mean += d;
  }
  if (!mesh.vertices.empty()) {
    t.mean /= mesh.vertices.size();
    t.signed_mean /= mesh.vertices.size();
  }
  return t;
}

int usage() {
  std::cerr << "usage: mesh_compare MESH.ply --scene sphere|torus|multiscale|twospheres|handle [--radius R] "
               "[--gap G] [--reference REF.ply]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mesh_path, reference_path, scene_name;
  double radius = 1.0, gap = sample_scenes::kDefaultGap;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--scene" && has_value) scene_name = argv[++i];
    else if (arg == "--radius" && has_value) radius = std::atof(argv[++i]);
    else if (arg == "--gap" && has_value) gap = std::atof(argv[++i]);
    else if (arg == "--reference" && has_value) reference_path = argv[++i];
    else if (!arg.empty() && arg[0] != '-' && mesh_path.empty()) mesh_path = arg;
    else return usage();
  }
  sample_scenes::Scene scene;
  if (mesh_path.empty() || !sample_scenes::parseScene(scene_name, scene) || !(radius > 0)) return usage();
  try {
    const Mesh mesh = readMesh(mesh_path);
    const TrueDistance truth = trueDistance(mesh, scene, radius, gap);
    const Manifold m = checkManifold(mesh);
    char line[512];
    std::snprintf(line, sizeof line, "true mean %.4g signed %.4g; manifold problems %zu components %zu", truth.mean,
                  truth.signed_mean, m.problems(), m.components);
    std::cout << line;
    if (m.problems() > 0) {
      std::snprintf(line, sizeof line,
                    " (bad faces %zu, boundary edges %zu, non-manifold edges %zu, misoriented edges %zu, "
                    "non-manifold vertices %zu)",
                    m.bad_faces, m.boundary_edges, m.non_manifold_edges, m.misoriented_edges,
                    m.non_manifold_vertices);
      std::cout << line;
    }
    if (!reference_path.empty()) {
      const Mesh reference = readMesh(reference_path);
      const TrueDistance reference_truth = trueDistance(reference, scene, radius, gap);
      const Spread to = meshDistance(mesh, TriangleTree(reference));
      const Spread from = meshDistance(reference, TriangleTree(mesh));
      std::snprintf(line, sizeof line,
                    "; to reference mean %.4g p99 %.4g; from reference mean %.4g p99 %.4g; true mean ratio %.4f",
                    to.mean, to.p99, from.mean, from.p99,
                    reference_truth.mean > 0 ? truth.mean / reference_truth.mean : 0.0);
      std::cout << line;
    }
    std::cout << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "mesh_compare: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
