#include "triangulate/triangulate.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <libcuckoo/cuckoohash_map.hh>

#include "util/errors.h"
#include "mesh/surface_mesh_layout.h"
#include "util/logging.h"
#include "octree/octree_base.h"
#include "distributed/single_process_communicator.h"
#include "triangulate/mesh_parts_writer.h"
#include "triangulate/chord_offset.h"
#include "triangulate/polygons.h"
#include "triangulate/sheets.h"

namespace vorlax {

namespace triangulate_internal {

const int kCubeEdges[12][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {4, 5}, {5, 7},
                               {7, 6}, {6, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
const int kCubeFaces[6][4] = {{0, 1, 3, 2}, {1, 5, 7, 3}, {2, 3, 7, 6}, {4, 6, 7, 5}, {0, 2, 6, 4}, {0, 4, 5, 1}};
const int kEdgeFaces[12][2] = {{0, 5}, {0, 1}, {0, 2}, {0, 4}, {3, 5}, {1, 3},
                               {2, 3}, {3, 4}, {4, 5}, {1, 5}, {2, 4}, {1, 2}};

namespace {

// The three edges of a complex searched for sign changes. Together the
// complexes around a grid edge cover it with these.
const int kSearchedEdges[3][2] = {{0, 1}, {1, 3}, {1, 5}};

constexpr int kSpinLocks = 512;

inline std::uint64_t edgeKey(std::int32_t p, std::int32_t q) {
  const std::uint32_t lo = static_cast<std::uint32_t>(std::min(p, q));
  const std::uint32_t hi = static_cast<std::uint32_t>(std::max(p, q));
  return (std::uint64_t(lo) << 32) | hi;
}


// First index of thread `t`'s contiguous block of n items.
inline std::size_t blockBegin(std::size_t n, int t, int threads) {
  return n / threads * t + std::min<std::size_t>(n % threads, t);
}

class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(1, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) {
      }
    }
  }
  void unlock() { flag_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint8_t> flag_{0};
};

}  // namespace

void Mesh::appendVertex(const Eigen::Vector3f& p, const Vector4uc& c, float md, float d, float l, float s) {
  positions.push_back(p);
  colors.push_back(c);
  manhattan_distance.push_back(md);
  density.push_back(d);
  level.push_back(l);
  scale.push_back(s);
}

void Mesh::append(Mesh&& o) {
  if (positions.empty()) {
    *this = std::move(o);
    return;
  }
  positions.insert(positions.end(), o.positions.begin(), o.positions.end());
  colors.insert(colors.end(), o.colors.begin(), o.colors.end());
  manhattan_distance.insert(manhattan_distance.end(), o.manhattan_distance.begin(), o.manhattan_distance.end());
  density.insert(density.end(), o.density.begin(), o.density.end());
  level.insert(level.end(), o.level.begin(), o.level.end());
  scale.insert(scale.end(), o.scale.begin(), o.scale.end());
  face_indices.insert(face_indices.end(), o.face_indices.begin(), o.face_indices.end());
  o = Mesh();
}

int faceNodes(const std::int32_t (&slot_nodes)[4], std::int32_t (&nodes)[4]) {
  std::int32_t sorted[4] = {slot_nodes[0], slot_nodes[1], slot_nodes[2], slot_nodes[3]};
  std::sort(sorted, sorted + 4);
  for (int i = 0; i < 4; ++i) nodes[i] = sorted[i];
  int n = 0;
  for (int i = 0; i < 4; ++i)
    if (i == 0 || sorted[i] != sorted[i - 1]) nodes[n++] = sorted[i];
  return n;
}

namespace {

// Corners whose unit normals have a smaller dot product with the vertex's
// are left out of its projection (the far side of a thin part, a crease).
constexpr double kProjectionMinCos = 0.7;

// Moves a sheet vertex along the mean unit normal n of the sheet's corners
// (the ends of its crossed edges, bits of `corners`) by its signed distance,
// estimated as the mean over those corners j of u_j + (n_j + n) / 2 .
// (x - x_j): exact to second order for a smooth distance field, so the
// vertex lands on the surface that u (fitted to the samples) describes. The
// planes' least-squares point lies off it, on the convex side, by an amount
// that depends on how the crossings are spread. A vertex whose corners'
// normals disagree (a crease, a part thinner than a cell) stays, and so does
// one that would move by more than a tenth of its distance to the corners.
Eigen::Vector3d projectOntoFit(const Eigen::Vector3d& point, const Complex& complex, const DualGrid& grid,
                               const Eigen::Vector3d (&x)[8], unsigned corners) {
  Eigen::Vector3d normal[8];
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  int with_normal = 0;
  double reach = 0.0;
  for (int s = 0; s < 8; ++s) {
    if (!(corners >> s & 1u)) continue;
    normal[s] = grid.values[complex.vertex[s]].head<3>().cast<double>();
    const double len = normal[s].norm();
    normal[s] = len > 0.0 ? Eigen::Vector3d(normal[s] / len) : Eigen::Vector3d::Zero();
    with_normal += len > 0.0;
    mean += normal[s];
    reach += (x[s] - point).norm();
  }
  if (with_normal == 0 || !(mean.norm() >= 0.5 * with_normal)) return point;
  mean.normalize();
  double sum = 0.0;
  int count = 0;
  for (int s = 0; s < 8; ++s) {
    if (!(corners >> s & 1u) || normal[s].dot(mean) < kProjectionMinCos) continue;
    sum += double(grid.values[complex.vertex[s]][3]) + 0.5 * (normal[s] + mean).dot(point - x[s]);
    ++count;
  }
  if (count == 0) return point;
  const double distance = sum / count;
  const double corner_count = double(__builtin_popcount(corners));
  if (!(std::fabs(distance) <= 0.1 * reach / corner_count)) return point;
  return point - distance * mean;
}

int complexFaceNodes(const Complex& c, int face, std::int32_t (&nodes)[4]) {
  const std::int32_t slot_nodes[4] = {c.vertex[kCubeFaces[face][0]], c.vertex[kCubeFaces[face][1]],
                                      c.vertex[kCubeFaces[face][2]], c.vertex[kCubeFaces[face][3]]};
  return faceNodes(slot_nodes, nodes);
}

// The look whose colour a node shows: its own when it has data or an
// inherited colour, else that of its parent or (with `search_ancestors`) of
// its nearest ancestor with data; null when there is none.
const NodeLook* colourSource(const Octree& octree, const std::vector<NodeLook>& looks, std::int32_t node,
                             bool search_ancestors) {
  if (looks[node].has_data || looks[node].inherited) return &looks[node];
  std::uint64_t key = octree.node_data.keys[node];
  const int max_steps = search_ancestors ? 1000 : 1;
  for (int step = 0; step < max_steps && key > 1; ++step) {
    key >>= 3;
    const std::int64_t idx = octree.findNodeIndex(key);
    if (idx >= 0 && looks[idx].has_data) return &looks[idx];
  }
  return nullptr;
}

// Data of one node as seen by a mesh vertex.
struct NodeInfo {
  double manhattan_distance, density, level, scale;
  double color[3];
};

NodeInfo nodeInfo(const Octree& octree, const std::vector<NodeLook>& looks, std::int32_t node,
                  bool search_ancestors) {
  const auto& nd = octree.node_data;
  NodeInfo info;
  info.manhattan_distance = nd.manhattan_distance[node];
  info.scale = nd.scale[node];
  info.level = keyLevel(nd.keys[node]);
  info.density = 0.0;

  if (looks[node].has_data) info.density = looks[node].density;
  const NodeLook* source = colourSource(octree, looks, node, search_ancestors);
  if (source) {
    for (int i = 0; i < 3; ++i) info.color[i] = source->colour[i];
  } else {
    info.color[0] = 0;
    info.color[1] = 255;
    info.color[2] = 0;
  }
  return info;
}

}  // namespace

NodeLook standAloneLook(const Octree& octree, const std::vector<NodeLook>& looks, std::int32_t node) {
  NodeLook look = looks[node];
  if (look.has_data || look.inherited) return look;
  if (const NodeLook* source = colourSource(octree, looks, node, true)) {
    std::copy(source->colour, source->colour + 3, look.colour);
    look.inherited = true;
  }
  return look;
}

std::vector<NodeLook> nodeLooks(const Octree& octree) {
  const auto& nd = octree.node_data;
  const std::int64_t n = static_cast<std::int64_t>(nd.keys.size());
  if (!octree.hasVoxelRecordLayout())
    throw FatalError("nodeLooks: the octree needs a voxel record or none for every node");
  std::vector<NodeLook> looks(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const VoxelRecord v = octree.voxelRecord(std::size_t(i));
    NodeLook& look = looks[i];
    look.has_data = bool(v);
    if (!look.has_data) continue;
    look.density = halfToFloat(v->hist_sum);
    look.colour[0] = toByte(255.0 * halfToFloat(v->r));
    look.colour[1] = toByte(255.0 * halfToFloat(v->g));
    look.colour[2] = toByte(255.0 * halfToFloat(v->b));
  }
  return looks;
}

void computePoint(Eigen::Vector3f& position, Vector4uc& colour, float& manhattan_distance, float& density,
                  float& level, float& scale, const Complex& complex, const DualGrid& grid, bool mass_point_only,
                  bool search_ancestors, bool /*unused_flag*/) {
  computeSheetPoint(position, colour, manhattan_distance, density, level, scale, complex, grid,
                    nodeLooks(*grid.octree), mass_point_only, search_ancestors, 0xFFFu);
}

void computeSheetPoint(Eigen::Vector3f& position, Vector4uc& colour, float& manhattan_distance, float& density,
                       float& level, float& scale, const Complex& complex, const DualGrid& grid,
                       const std::vector<NodeLook>& looks, bool mass_point_only, bool search_ancestors,
                       unsigned edge_mask) {
  const Octree& octree = *grid.octree;
  const auto& keys = octree.node_data.keys;

  NodeInfo info[8];
  Eigen::Vector3d x[8];
  for (int s = 0; s < 8; ++s) {
    int same = -1;
    for (int r = 0; r < s; ++r)
      if (complex.vertex[r] == complex.vertex[s]) {
        same = r;
        break;
      }
    if (same >= 0) {
      info[s] = info[same];
      x[s] = x[same];
    } else {
      info[s] = nodeInfo(octree, looks, complex.vertex[s], search_ancestors);
      x[s] = grid.computeFloatPosition(keys[complex.vertex[s]]).cast<double>();
    }
  }

  constexpr int kMaxPlanes = 24;
  Eigen::Vector3d plane_point[kMaxPlanes], plane_normal[kMaxPlanes];
  int planes = 0;
  Eigen::Vector3d mass = Eigen::Vector3d::Zero();
  double md = 0, dens = 0, lev = 0, sc = 0, col[3] = {0, 0, 0};
  int crossings = 0;
  unsigned sheet_corners = 0;  // slots at the ends of the sheet's crossed edges

  for (int e = 0; e < 12; ++e) {
    if (!(edge_mask >> e & 1u)) continue;
    const int sp = kCubeEdges[e][0], so = kCubeEdges[e][1];
    const std::int32_t p = complex.vertex[sp], o = complex.vertex[so];
    if (p == o) continue;
    const Eigen::Vector4f& vp = grid.values[p];
    const Eigen::Vector4f& vo = grid.values[o];
    if (!signChange(vp[3], vo[3])) continue;

    double t = -double(vp[3]) / (double(vo[3]) - double(vp[3]));
    if (std::isnan(t) || t < 0.0 || t > 1.0) t = 0.5;
    const Eigen::Vector3d c = (1.0 - t) * x[sp] + t * x[so];
    Eigen::Vector3d d = x[so] - x[sp];
    if (vp[3] > vo[3]) d = -d;
    const Eigen::Vector3d np = vp.head<3>().cast<double>();
    const Eigen::Vector3d no = vo.head<3>().cast<double>();
    if (np.dot(d) > 0.0) {
      plane_point[planes] = c;
      plane_normal[planes++] = np;
    }
    if (no.dot(d) > 0.0) {
      plane_point[planes] = c;
      plane_normal[planes++] = no;
    }
    mass += c;
    const NodeInfo& a = info[sp];
    const NodeInfo& b = info[so];
    md += (1.0 - t) * a.manhattan_distance + t * b.manhattan_distance;
    dens += (1.0 - t) * a.density + t * b.density;
    lev += (1.0 - t) * a.level + t * b.level;
    sc += (1.0 - t) * a.scale + t * b.scale;
    for (int i = 0; i < 3; ++i) col[i] += (1.0 - t) * a.color[i] + t * b.color[i];
    ++crossings;
    sheet_corners |= 1u << sp | 1u << so;
  }

  if (crossings == 0) {
    LOG(FATAL) << "cannot compute point for complex without intersecting edge";
    // Not reached (the record throws) unless an exception is already on its
    // way: fall back to the centre of the complex.
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (int s = 0; s < 8; ++s) centre += x[s];
    position = (centre / 8.0).cast<float>();
    colour = Vector4uc(0, 255, 0, 255);
    manhattan_distance = static_cast<float>(info[0].manhattan_distance);
    density = 0.f;
    level = static_cast<float>(info[0].level);
    scale = static_cast<float>(info[0].scale);
    return;
  }

  const double n = crossings;
  const Eigen::Vector3d m = mass / n;
  const double max_float = std::numeric_limits<float>::max();
  double mdn = md / n;
  if (std::fabs(mdn) > max_float) mdn = std::copysign(max_float, mdn);
  manhattan_distance = static_cast<float>(mdn);
  density = static_cast<float>(dens / n);
  level = static_cast<float>(lev / n);
  scale = static_cast<float>(sc / n);
  colour = Vector4uc(toByte(col[0] / n), toByte(col[1] / n), toByte(col[2] / n), 255);

  Eigen::Vector3d result = m;
  if (!mass_point_only && crossings > 1 && planes > 0) {
    // Least squares over the planes, regularised towards the mass point so
    // that directions the planes leave open stay at m.
    using Rows = Eigen::Matrix<double, Eigen::Dynamic, 3, 0, kMaxPlanes + 3, 3>;
    using Rhs = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxPlanes + 3, 1>;
    Rows A(planes + 3, 3);
    Rhs b(planes + 3);
    double norm_sum = 0.0;
    for (int k = 0; k < planes; ++k) {
      A.row(k) = plane_normal[k].transpose();
      b(k) = plane_normal[k].dot(plane_point[k] - m);
      norm_sum += plane_normal[k].norm();
    }
    const double s = norm_sum / planes;
    A.bottomRows<3>() = s * Eigen::Matrix3d::Identity();
    b.tail<3>().setZero();
    Eigen::JacobiSVD<Rows> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::Vector3d dx = svd.solve(b);
    if (dx.allFinite()) result = m + dx;
  }
  if (grid.u_fitted && !mass_point_only) result = projectOntoFit(result, complex, grid, x, sheet_corners);
  position = result.cast<float>();
}

void fixOrientation(Eigen::Vector2i& pair, const Face& face, const Edge& edge, const DualGrid& grid) {
  const float ua = grid.values[edge.a][3];
  const float ub = grid.values[edge.b][3];
  const std::int32_t high = ua > ub ? edge.a : edge.b;
  const std::int32_t low = ua > ub ? edge.b : edge.a;
  const Complex& c = grid.complexes[pair[0]];
  std::int32_t face_nodes[4];
  {
    const std::int32_t slot_nodes[4] = {edge.a, edge.b, face.other[0] >= 0 ? face.other[0] : edge.a,
                                        face.other[1] >= 0 ? face.other[1] : edge.a};
    faceNodes(slot_nodes, face_nodes);
  }
  for (int f = 0; f < 6; ++f) {
    std::int32_t nodes[4];
    complexFaceNodes(c, f, nodes);
    if (!(nodes[0] == face_nodes[0] && nodes[1] == face_nodes[1] && nodes[2] == face_nodes[2] &&
          nodes[3] == face_nodes[3]))
      continue;
    std::int32_t ring[4];
    for (int i = 0; i < 4; ++i) ring[i] = c.vertex[kCubeFaces[f][i]];
    for (int i = 0; i < 4; ++i)
      if (ring[i] == low && ring[(i + 1) % 4] == high) return;
    for (int i = 0; i < 4; ++i)
      if (ring[i] == high && ring[(i + 1) % 4] == low) {
        std::swap(pair[0], pair[1]);
        return;
      }
  }
  LOG(FATAL) << "cannot determine face orientation\n"
             << "complex_edge [" << pair[0] << ", " << pair[1] << "\n"
             << "edge distance values [" << ua << ", " << ub << "\n";
}

namespace {

// The nodes of a face other than the ends p and q of the grid edge it holds
// (see Face::other).
void otherFaceNodes(const std::int32_t (&nodes)[4], int n, std::int32_t p, std::int32_t q,
                    std::int32_t (&other)[2]) {
  other[0] = other[1] = -1;
  int k = 0;
  for (int i = 0; i < n && k < 2; ++i)
    if (nodes[i] != p && nodes[i] != q) other[k++] = nodes[i];
}

bool recordedFirst(const Face& x, const Face& y) {
  return x.first != y.first ? x.first < y.first : x.first_slot < y.first_slot;
}

}  // namespace

std::size_t dropComplexesAwayFromSurface(DualGrid& grid) {
  std::vector<Complex>& complexes = grid.complexes;
  const std::int64_t n = static_cast<std::int64_t>(complexes.size());
  std::vector<std::uint8_t> keep(complexes.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const Complex& c = complexes[std::size_t(i)];
    bool crossed = false;
    for (int e = 0; e < 12 && !crossed; ++e) {
      const std::int32_t p = c.vertex[kCubeEdges[e][0]], q = c.vertex[kCubeEdges[e][1]];
      crossed = p != q && signChange(grid.values[p][3], grid.values[q][3]);
    }
    keep[std::size_t(i)] = crossed;
  }
  dualgrid_internal::remove_invalid(complexes, keep);
  std::vector<std::uint8_t>().swap(keep);
  complexes.shrink_to_fit();
  return std::size_t(n) - complexes.size();
}

Mesh buildMesh(const DualGrid& grid, bool mass_point_only, bool search_ancestors) {
  return buildMesh(grid, nodeLooks(*grid.octree), mass_point_only, search_ancestors);
}

namespace {

// The box outside which a crossed grid edge makes no surface: the octree's
// box grown by the root's edge.
struct ClipBox {
  const DualGrid& grid;
  Eigen::Vector3f min, max;

  bool inside(std::int32_t node) const {
    const Eigen::Vector3f c = grid.computeFloatPosition(grid.octree->node_data.keys[node]);
    return (c.array() > min.array()).all() && (c.array() < max.array()).all();
  }
};

ClipBox clipBox(const DualGrid& grid) {
  const Octree& octree = *grid.octree;
  const float root_edge = std::ldexp(1.f, kMaxLevel - keyLevel(octree.node_data.keys.back())) * grid.cell_size;
  return {grid, octree.bbox_min - Eigen::Vector3f::Constant(root_edge),
          octree.bbox_max + Eigen::Vector3f::Constant(root_edge)};
}

using EdgeMap = libcuckoo::cuckoohash_map<std::uint64_t, std::size_t>;

// Stage 1: the grid edges with a sign change, inside the clip box, in the
// order the complexes search them, each once; `edge_map` takes an edge's key
// to its first entry.
std::vector<Edge> crossedEdges(const DualGrid& grid, const ClipBox& clip, EdgeMap& edge_map) {
  const std::size_t n_complexes = grid.complexes.size();
  std::vector<Edge> edges;
  // Each thread's edge ends, joined in thread order: complex order, as the
  // blocks are contiguous. The edges themselves are allocated once, at their
  // final count.
  using EdgeEnds = std::pair<std::int32_t, std::int32_t>;
  std::vector<std::vector<EdgeEnds>> thread_edges(omp_get_max_threads());

#pragma omp parallel
  {
    const int threads = omp_get_num_threads();
    const int t = omp_get_thread_num();
    const std::size_t begin = blockBegin(n_complexes, t, threads), end = blockBegin(n_complexes, t + 1, threads);
    std::vector<EdgeEnds> local;
    for (std::size_t ci = begin; ci < end; ++ci) {
      const Complex& c = grid.complexes[ci];
      for (const auto& se : kSearchedEdges) {
        const std::int32_t p = c.vertex[se[0]], q = c.vertex[se[1]];
        if (p == q || !signChange(grid.values[p][3], grid.values[q][3])) continue;
        if (!clip.inside(p) && !clip.inside(q)) continue;
        local.emplace_back(std::min(p, q), std::max(p, q));
      }
    }
    thread_edges[t] = std::move(local);
#pragma omp barrier
#pragma omp single
    {
      std::size_t total = 0;
      for (const auto& te : thread_edges) total += te.size();
      edges = std::vector<Edge>(total);
      std::size_t k = 0;
      for (auto& te : thread_edges) {
        for (const EdgeEnds& ends : te) {
          edges[k].a = ends.first;
          edges[k].b = ends.second;
          ++k;
        }
        std::vector<EdgeEnds>().swap(te);
      }
      edge_map.reserve(edges.size());
    }
    // implicit barrier of single
    // An edge searched by several complexes keeps its first entry.
    const std::size_t ebegin = blockBegin(edges.size(), t, threads), eend = blockBegin(edges.size(), t + 1, threads);
    for (std::size_t i = ebegin; i < eend; ++i)
      edge_map.upsert(edgeKey(edges[i].a, edges[i].b), [i](std::size_t& v) { v = std::min(v, i); }, i);
  }

  return edges;
}

// What stage 2 leaves for the next ones.
struct SheetStage {
  // Per complex: the sheet vertices of the complexes up to it, itself
  // included.
  std::vector<std::int32_t> complex_vertex_count;
  // Per thread: the faces of crossed grid edges that no complex searched.
  std::vector<std::vector<std::pair<std::uint64_t, Face>>> unsearched;
};

// Stage 2: one vertex per sheet of each crossed complex (appended to `mesh`
// in complex order), and the faces around each crossed edge (recorded in
// `edges`).
SheetStage sheetVerticesAndFaces(const DualGrid& grid, const std::vector<NodeLook>& looks, bool mass_point_only,
                                 bool search_ancestors, const ClipBox& clip, const EdgeMap& edge_map,
                                 std::vector<Edge>& edges, Mesh& mesh) {
  const std::size_t n_complexes = grid.complexes.size();
  // Per-complex vertex count first, turned into a running count below; each
  // thread's vertices are kept apart and joined in thread order, which is
  // complex order because the blocks are contiguous.
  SheetStage out;
  std::vector<std::int32_t>& complex_vertex_count = out.complex_vertex_count;
  complex_vertex_count.assign(n_complexes, 0);
  std::vector<SpinLock> locks(kSpinLocks);
  std::vector<Mesh> thread_meshes(omp_get_max_threads());
  // Crossed grid edges that no complex searched: next to the border of the
  // grid, where the searching complex does not exist. Their faces are
  // gathered here and the edges added after this stage.
  auto& thread_unsearched = out.unsearched;
  thread_unsearched.resize(std::size_t(omp_get_max_threads()));
  RegionErrors errors;

#pragma omp parallel
  {
    const int threads = omp_get_num_threads();
    const int t = omp_get_thread_num();
    const std::size_t begin = blockBegin(n_complexes, t, threads), end = blockBegin(n_complexes, t + 1, threads);
    Mesh& local = thread_meshes[t];
    auto& unsearched = thread_unsearched[t];
    constexpr std::size_t kUnsearched = SIZE_MAX - 1;
    for (std::size_t ci = begin; ci < end; ++ci) {
      const Complex& c = grid.complexes[ci];
      const ComplexSheets sheets = findSheets(c, grid);
      if (sheets.count == 0) continue;
      // Only sheets with a grid edge in the map take part in a polygon and
      // get a vertex; they are numbered in sheet order.
      std::size_t pos[12];
      unsigned mask[12] = {0};
      bool used[12] = {false};
      for (int e = 0; e < 12; ++e) {
        const int sheet = sheets.edge_sheet[e];
        if (sheet < 0) continue;
        mask[sheet] |= 1u << e;
        const std::int32_t p = c.vertex[kCubeEdges[e][0]], q = c.vertex[kCubeEdges[e][1]];
        if (edge_map.find(edgeKey(p, q), pos[e])) used[sheet] = true;
        else if (clip.inside(p) || clip.inside(q)) pos[e] = kUnsearched, used[sheet] = true;
        else pos[e] = SIZE_MAX;
      }
      std::int8_t rank[12];
      int vertices = 0;
      for (int k = 0; k < sheets.count; ++k) rank[k] = static_cast<std::int8_t>(used[k] ? vertices++ : -1);

      for (int e = 0; e < 12; ++e) {
        if (sheets.edge_sheet[e] < 0 || pos[e] == SIZE_MAX) continue;
        const std::int8_t sheet = rank[sheets.edge_sheet[e]];
        const std::int32_t p = c.vertex[kCubeEdges[e][0]], q = c.vertex[kCubeEdges[e][1]];
        for (int side = 0; side < 2; ++side) {
          Face face;
          std::int32_t nodes[4];
          const int n_nodes = complexFaceNodes(c, kEdgeFaces[e][side], nodes);
          if (n_nodes < 3) continue;
          otherFaceNodes(nodes, n_nodes, p, q, face.other);
          face.first = static_cast<std::int32_t>(ci);
          face.first_sheet = sheet;
          face.first_slot = static_cast<std::int8_t>(2 * e + side);
          face.partner = static_cast<std::int8_t>(sheets.partner[e][side] >= 0 ? sheets.partner[e][side] : -1);
          if (pos[e] == kUnsearched) {
            unsearched.emplace_back(edgeKey(p, q), face);
            continue;
          }
          SpinLock& lock = locks[pos[e] % kSpinLocks];
          lock.lock();
          Edge& edge = edges[pos[e]];
          const int found = edge.find(face);
          // The complex that comes first in complex order records the face
          // (its sheet, slot and partner), whichever thread got there first.
          if (found < 0) {
            edge.add(face);
          } else {
            Face& seen = edge.face(found);
            if (seen.first < face.first) {
              seen.second = face.first;
              seen.second_sheet = sheet;
            } else {
              face.second = seen.first;
              face.second_sheet = seen.first_sheet;
              seen = face;
            }
          }
          lock.unlock();
        }
      }
      for (int k = 0; k < sheets.count; ++k) {
        if (rank[k] < 0) continue;
        Eigen::Vector3f position;
        Vector4uc colour;
        float md, density, level, scale;
        errors.capture([&] {
          computeSheetPoint(position, colour, md, density, level, scale, c, grid, looks, mass_point_only,
                            search_ancestors, mask[k]);
        });
        local.appendVertex(position, colour, md, density, level, scale);
      }
      complex_vertex_count[ci] = vertices;
    }
  }
  errors.rethrow();
  for (std::size_t ci = 1; ci < n_complexes; ++ci) complex_vertex_count[ci] += complex_vertex_count[ci - 1];
  for (Mesh& m : thread_meshes) mesh.append(std::move(m));
  return out;
}

// Each edge's faces in the order a single thread records them.
void sortFacesOfEdges(std::vector<Edge>& edges) {
  // Faces in the order a single thread records them: by their first complex,
  // then by the slot (cube edge and side) in which it saw them.
#pragma omp parallel
  {
    std::vector<Face> all;
#pragma omp for schedule(dynamic, 4096)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(edges.size()); ++i) {
      Edge& edge = edges[static_cast<std::size_t>(i)];
      if (edge.count <= Edge::kInline) {
        std::sort(edge.inline_faces, edge.inline_faces + edge.count, recordedFirst);
        continue;
      }
      all.clear();
      for (int k = 0; k < edge.count; ++k) all.push_back(edge.face(k));
      std::sort(all.begin(), all.end(), recordedFirst);
      for (int k = 0; k < edge.count; ++k) edge.face(k) = all[static_cast<std::size_t>(k)];
    }
  }
}

// The edges of the faces no complex searched (next to the border of the
// grid), by key, with their faces; the lists are freed.
std::vector<Edge> borderEdges(std::vector<std::vector<std::pair<std::uint64_t, Face>>>& thread_unsearched) {
  std::vector<Edge> border_edges;
  {
    std::vector<std::pair<std::uint64_t, Face>> unsearched;
    for (auto& u : thread_unsearched) {
      unsearched.insert(unsearched.end(), u.begin(), u.end());
      std::vector<std::pair<std::uint64_t, Face>>().swap(u);
    }
    std::sort(unsearched.begin(), unsearched.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first < y.first : x.second.first < y.second.first;
    });
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < unsearched.size(); ++i)
      if (i == 0 || unsearched[i].first != unsearched[i - 1].first) ++distinct;
    border_edges.reserve(distinct);
    for (std::size_t i = 0; i < unsearched.size(); ++i) {
      if (i == 0 || unsearched[i].first != unsearched[i - 1].first) {
        border_edges.emplace_back();
        border_edges.back().a = static_cast<std::int32_t>(unsearched[i].first >> 32);
        border_edges.back().b = static_cast<std::int32_t>(unsearched[i].first & 0xFFFFFFFFu);
      }
      Edge& edge = border_edges.back();
      const Face& face = unsearched[i].second;
      const int found = edge.find(face);
      if (found >= 0) {
        edge.face(found).second = face.first;
        edge.face(found).second_sheet = face.first_sheet;
      } else {
        edge.add(face);
      }
    }
  }
  return border_edges;
}

// What stage 3 makes.
struct EdgePolygons {
  Polygons polygons;
  std::vector<std::uint64_t> edge_keys;  // per polygon, when asked for
  std::vector<BorderSide> border;        // sides left open where the surface leaves the grid
  std::size_t dropped = 0;               // edges without a ring or chain of faces
};

// Stage 3: one polygon per crossed edge (`edges`, then `border_edges`)
// through the sheet vertices around it.
EdgePolygons edgePolygons(const DualGrid& grid, const std::vector<Edge>& edges, const std::vector<Edge>& border_edges,
                          const std::vector<std::int32_t>& complex_vertex_count, bool with_keys) {
  auto vertexOf = [&](std::int32_t c, int sheet) -> std::int32_t {
    const std::int32_t before = c > 0 ? complex_vertex_count[c - 1] : 0;
    return sheet >= 0 && before + sheet < complex_vertex_count[c] ? before + sheet : -1;
  };

  struct RingStep {
    Eigen::Vector2i complexes;
    int sheets[2];
    std::uint64_t partner;
  };
  const std::size_t n_searched = edges.size();
  const std::size_t n_edges = n_searched + border_edges.size();
  auto partnerKey = [&](const Face& f) -> std::uint64_t {
    if (f.partner < 0) return 0;
    const Complex& c = grid.complexes[f.first];
    return edgeKey(c.vertex[kCubeEdges[f.partner][0]], c.vertex[kCubeEdges[f.partner][1]]);
  };
  std::vector<Polygons> thread_polygons(omp_get_max_threads());
  std::vector<std::vector<std::uint64_t>> thread_keys(with_keys ? omp_get_max_threads() : 0);
  std::vector<std::vector<BorderSide>> thread_borders(omp_get_max_threads());
  std::size_t dropped = 0;
  RegionErrors orientation_errors;
#pragma omp parallel reduction(+ : dropped)
  {
    Polygons& local = thread_polygons[omp_get_thread_num()];
    std::vector<BorderSide>& border = thread_borders[omp_get_thread_num()];
    std::vector<RingStep> ring;
    std::vector<std::int32_t> poly;
    std::vector<ArcKey> arcs;
#pragma omp for schedule(static)
    for (std::size_t ei = 0; ei < n_edges; ++ei) {
      const Edge& edge = ei < n_searched ? edges[ei] : border_edges[ei - n_searched];
      if (edge.count == 0) continue;
      const std::uint64_t key = edgeKey(edge.a, edge.b);
      auto arcOf = [key](std::uint64_t other) {
        return other == 0 ? ArcKey{key, 0} : ArcKey{std::min(key, other), std::max(key, other)};
      };
      // Faces seen from one complex only lie on the border of the grid: the
      // ring of complexes around the edge is then a chain between them.
      ring.clear();
      int ends[2], n_ends = 0;
      for (int i = 0; i < edge.count; ++i) {
        const Face& f = edge.face(i);
        if (f.second < 0) {
          if (n_ends < 2) ends[n_ends] = i;
          ++n_ends;
          continue;
        }
        ring.push_back({Eigen::Vector2i(f.first, f.second), {f.first_sheet, f.second_sheet}, partnerKey(f)});
      }
      int start_complex = -1, start_sheet = 0, end_complex = -1;
      if (n_ends == 0 && ring.size() >= 3) {
        const Eigen::Vector2i before = ring[0].complexes;
        orientation_errors.capture([&] { fixOrientation(ring[0].complexes, edge.face(0), edge, grid); });
        if (ring[0].complexes != before) std::swap(ring[0].sheets[0], ring[0].sheets[1]);
      } else if (n_ends == 2) {
        // The chain starts at the complex whose border face leads into it.
        for (int k = 0; k < 2 && start_complex < 0; ++k) {
          const Face& f = edge.face(ends[k]);
          Eigen::Vector2i pair(f.first, -1);
          orientation_errors.capture([&] { fixOrientation(pair, f, edge, grid); });
          if (pair[0] == -1) {
            start_complex = f.first;
            start_sheet = f.first_sheet;
            end_complex = edge.face(ends[1 - k]).first;
          }
        }
        if (start_complex < 0) {
          ++dropped;
          continue;
        }
      } else {
        ++dropped;
        continue;
      }

      // Chain the steps: step k starts where step k-1 ends (the first step
      // of a chain starts at its start complex).
      const std::size_t n = ring.size();
      bool broken = false;
      for (std::size_t k = start_complex < 0 ? 1 : 0; k < n; ++k) {
        const int want = k == 0 ? start_complex : ring[k - 1].complexes[1];
        std::size_t j = k;
        while (j < n && ring[j].complexes[0] != want && ring[j].complexes[1] != want) ++j;
        if (j == n) {
          broken = true;
          break;
        }
        std::swap(ring[j], ring[k]);
        if (ring[k].complexes[1] == want) {
          std::swap(ring[k].complexes[0], ring[k].complexes[1]);
          std::swap(ring[k].sheets[0], ring[k].sheets[1]);
        }
      }
      if (broken || (start_complex >= 0 && (n == 0 ? start_complex : ring[n - 1].complexes[1]) != end_complex)) {
        ++dropped;
        continue;
      }

      // Corner k is the sheet vertex of the complex where step k starts; side
      // k lies on the face of step k.
      poly.clear();
      arcs.clear();
      for (std::size_t k = 0; k < n; ++k) {
        poly.push_back(vertexOf(ring[k].complexes[0], ring[k].sheets[0]));
        arcs.push_back(arcOf(ring[k].partner));
      }
      if (start_complex >= 0) {
        // The chain's last complex closes the polygon along the border; the
        // border cap takes the opposite side. A chain of two complexes makes
        // no polygon: its one side goes to the cap instead.
        poly.push_back(vertexOf(n == 0 ? start_complex : ring[n - 1].complexes[1],
                                n == 0 ? start_sheet : ring[n - 1].sheets[1]));
        if (std::find(poly.begin(), poly.end(), -1) != poly.end()) {
          ++dropped;
          continue;
        }
        if (poly.size() == 2) border.push_back({poly[0], poly[1], arcs[0], key});
        if (poly.size() < 3) continue;
        const ArcKey border_arc{key, ~std::uint64_t(0)};
        arcs.push_back(border_arc);
        border.push_back({poly.front(), poly.back(), border_arc, key});
      }
      if (std::find(poly.begin(), poly.end(), -1) != poly.end()) {
        ++dropped;
        continue;
      }
      local.add(poly, arcs);
      if (with_keys) thread_keys[omp_get_thread_num()].push_back(key);
    }
  }
  orientation_errors.rethrow();
  EdgePolygons out;
  out.dropped = dropped;
  // Joined at their exact size, each thread's share freed once copied.
  Polygons& polygons = out.polygons;
  {
    std::size_t n_vertices = 0, n_polygons = 0;
    for (const Polygons& p : thread_polygons) {
      n_vertices += p.vertices.size();
      n_polygons += p.size();
    }
    polygons.vertices.reserve(n_vertices);
    polygons.arcs.reserve(n_vertices);
    polygons.starts.reserve(n_polygons + 1);
    for (Polygons& p : thread_polygons) {
      polygons.append(p);
      p = Polygons();
    }
    if (with_keys) {
      out.edge_keys.reserve(n_polygons);
      for (auto& k : thread_keys) {
        out.edge_keys.insert(out.edge_keys.end(), k.begin(), k.end());
        std::vector<std::uint64_t>().swap(k);
      }
    }
  }
  for (auto& b : thread_borders) out.border.insert(out.border.end(), b.begin(), b.end());
  std::vector<std::vector<BorderSide>>().swap(thread_borders);

  return out;
}

// The surface point on the grid edge of `key`, for vertices placed on arcs.
Eigen::Vector3f edgeCrossing(const DualGrid& grid, std::uint64_t key) {
  const auto& keys = grid.octree->node_data.keys;
  const std::int32_t a = static_cast<std::int32_t>(key >> 32), b = static_cast<std::int32_t>(key & 0xFFFFFFFFu);
  const Eigen::Vector3f xa = grid.computeFloatPosition(keys[a]), xb = grid.computeFloatPosition(keys[b]);
  const double ua = grid.values[a][3], ub = grid.values[b][3];
  double t = -ua / (ub - ua);
  if (std::isnan(t) || t < 0.0 || t > 1.0) t = 0.5;
  return ((1.0 - t) * xa.cast<double>() + t * xb.cast<double>()).cast<float>();
}

}  // namespace

Mesh buildMesh(const DualGrid& grid, const std::vector<NodeLook>& looks, bool mass_point_only,
               bool search_ancestors, MeshSplit* split) {
  const std::size_t n_complexes = grid.complexes.size();
  Mesh mesh;
  if (grid.octree->node_data.keys.empty() || n_complexes == 0) {
    if (split) split->complex_first_vertex.assign(n_complexes + 1, 0);
    return mesh;
  }
  const ClipBox clip = clipBox(grid);
  // Released after stage 2 (clear() would keep its buckets).
  auto edge_map = std::make_unique<EdgeMap>(1u << 20);
  std::vector<Edge> edges = crossedEdges(grid, clip, *edge_map);
  SheetStage sheets =
      sheetVerticesAndFaces(grid, looks, mass_point_only, search_ancestors, clip, *edge_map, edges, mesh);
  edge_map.reset();
  sortFacesOfEdges(edges);
  // Edges next to the border of the grid, after the searched ones.
  std::vector<Edge> border_edges = borderEdges(sheets.unsearched);
  if (split) {
    split->complex_first_vertex.assign(n_complexes + 1, 0);
    std::copy(sheets.complex_vertex_count.begin(), sheets.complex_vertex_count.end(),
              split->complex_first_vertex.begin() + 1);
  }
  EdgePolygons polygons = edgePolygons(grid, edges, border_edges, sheets.complex_vertex_count, split != nullptr);
  std::vector<Edge>().swap(edges);
  std::vector<Edge>().swap(border_edges);
  std::vector<std::int32_t>().swap(sheets.complex_vertex_count);
  if (split) split->polygons.edge_keys = std::move(polygons.edge_keys);

  // Stage 4: the openings capped, the polygons repaired and triangulated.
  const RepairCounts repair = triangulatePolygons(
      polygons.polygons, polygons.border, mesh, [&](std::uint64_t key) { return edgeCrossing(grid, key); },
      split ? &split->polygons : nullptr);
  LOG(INFO) << "manifold repair: " << repair.border_caps << " caps where the surface leaves the grid, "
            << repair.arcs_split << " arcs given a vertex, " << repair.vertices_split
            << " vertices split into fans, " << repair.quads_fanned << " quads split around a centre, "
            << repair.unresolved << " vertices left on irregular edges, " << polygons.dropped
            << " edges without a ring or chain of faces";
  // The flat triangles between vertices on a curved surface lie on its
  // concave side; once the vertices sit on the samples' surface, they are
  // moved so that the triangles straddle it.
  if (grid.u_fitted && !split) offsetForChords(mesh);
  return mesh;
}

void writeMesh(const Mesh& mesh, const std::string& file_name) {
  distributed::SingleProcessCommunicator one;
  writeMeshParts(one, mesh, file_name);
}

}  // namespace triangulate_internal

void triangulate(DualGrid& grid, const std::string& file_name, bool mass_point_only, bool search_ancestors) {
  using namespace triangulate_internal;
  // Without a file the mesh would be thrown away at once (the solver asks
  // for such meshes between iterations), so it is not built at all.
  if (!file_name.empty()) {
    LOG(INFO) << "triangulating surface";
    const Mesh mesh = buildMesh(grid, mass_point_only, search_ancestors);
    LOG(INFO) << "done";
    LOG(INFO) << "writing to ply file " << file_name;
    writeMesh(mesh, file_name);
  } else {
    LOG(INFO) << "done";
  }
  LOG(INFO) << "triangulate end";
}

}  // namespace vorlax
