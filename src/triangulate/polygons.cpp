#include "triangulate/polygons.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>

namespace vorlax {

namespace triangulate_internal {

void Polygons::add(const std::vector<std::int32_t>& poly, const std::vector<ArcKey>& poly_arcs) {
  vertices.insert(vertices.end(), poly.begin(), poly.end());
  arcs.insert(arcs.end(), poly_arcs.begin(), poly_arcs.end());
  starts.push_back(vertices.size());
}

void Polygons::append(const Polygons& other) {
  const std::size_t offset = vertices.size();
  vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
  arcs.insert(arcs.end(), other.arcs.begin(), other.arcs.end());
  for (std::size_t p = 1; p < other.starts.size(); ++p) starts.push_back(offset + other.starts[p]);
}

namespace {

// The corners of every vertex: corner positions (indices into
// Polygons::vertices) grouped by vertex, and the polygon of each corner.
struct Corners {
  std::vector<std::size_t> begin;  // vertex v has corners [begin[v], begin[v+1]) of `corner`
  std::vector<std::size_t> corner;
  std::vector<std::uint32_t> owner;  // polygon of each position in Polygons::vertices

  Corners(const Polygons& polys, std::size_t n_vertices) : begin(n_vertices + 1, 0) {
    const std::size_t n = polys.vertices.size();
    owner.resize(n);
    for (std::size_t p = 0; p < polys.size(); ++p)
      for (std::size_t c = polys.starts[p]; c < polys.starts[p + 1]; ++c) owner[c] = static_cast<std::uint32_t>(p);
    for (std::int32_t v : polys.vertices) ++begin[v + 1];
    for (std::size_t v = 0; v < n_vertices; ++v) begin[v + 1] += begin[v];
    corner.resize(n);
    std::vector<std::size_t> fill(begin.begin(), begin.end() - 1);
    for (std::size_t c = 0; c < n; ++c) corner[fill[polys.vertices[c]]++] = c;
  }
};

inline std::size_t nextCorner(const Polygons& polys, std::uint32_t p, std::size_t c) {
  return c + 1 == polys.starts[p + 1] ? polys.starts[p] : c + 1;
}
inline std::size_t prevCorner(const Polygons& polys, std::uint32_t p, std::size_t c) {
  return c == polys.starts[p] ? polys.starts[p + 1] - 1 : c - 1;
}

struct VertexRecord {
  Eigen::Vector3f position;
  Vector4uc colour;
  float manhattan_distance, density, level, scale;
};

// Mean of the given vertices: position, colour channels (rounded) and
// attributes.
VertexRecord meanOf(const Mesh& mesh, const std::int32_t* idx, std::size_t n) {
  Eigen::Vector3f p = Eigen::Vector3f::Zero();
  double col[4] = {0, 0, 0, 0};
  double md = 0, dens = 0, lev = 0, sc = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int32_t v = idx[k];
    p += mesh.positions[v];
    for (int i = 0; i < 4; ++i) col[i] += mesh.colors[v][i];
    md += mesh.manhattan_distance[v];
    dens += mesh.density[v];
    lev += mesh.level[v];
    sc += mesh.scale[v];
  }
  const double inv = 1.0 / double(n);
  double mdn = md * inv;
  const double max_float = std::numeric_limits<float>::max();
  if (std::fabs(mdn) > max_float) mdn = std::copysign(max_float, mdn);
  return {p * static_cast<float>(inv),
          Vector4uc(toByte(col[0] * inv), toByte(col[1] * inv), toByte(col[2] * inv), toByte(col[3] * inv)),
          static_cast<float>(mdn), static_cast<float>(dens * inv), static_cast<float>(lev * inv),
          static_cast<float>(sc * inv)};
}

void appendRecord(Mesh& mesh, const VertexRecord& r) {
  mesh.appendVertex(r.position, r.colour, r.manhattan_distance, r.density, r.level, r.scale);
}

void setRecord(Mesh& mesh, std::size_t v, const VertexRecord& r) {
  mesh.positions[v] = r.position;
  mesh.colors[v] = r.colour;
  mesh.manhattan_distance[v] = r.manhattan_distance;
  mesh.density[v] = r.density;
  mesh.level[v] = r.level;
  mesh.scale[v] = r.scale;
}

// A side of a polygon that gets a vertex on its arc: the arc and the two
// vertices it joins (ascending).
struct ArcSplit {
  ArcKey arc;
  std::int32_t lo, hi;
  std::int32_t k = 1;        // place among the arcs joining lo and hi (the first, 0, keeps the side)
  std::int32_t vertex = -1;  // the new vertex
  bool operator<(const ArcSplit& o) const { return std::tie(arc, lo, hi) < std::tie(o.arc, o.lo, o.hi); }
};

// Two vertices joined by several arcs would make their edge a side of four
// polygons or more. All arcs but the first (in key order) get a vertex of
// their own, placed between the arc's two crossings.
std::size_t splitRepeatedArcs(Polygons& polys, Mesh& mesh, const Corners& corners,
                              const std::function<Eigen::Vector3f(std::uint64_t)>& crossing,
                              std::vector<VertexOrigin>* origins) {
  const std::size_t n_vertices = mesh.vertexCount();
  std::vector<ArcSplit> splits;
  {
#pragma omp parallel
    {
      std::vector<ArcSplit> local;
      std::vector<std::pair<std::int32_t, ArcKey>> around;
#pragma omp for schedule(dynamic, 4096)
      for (std::int64_t v = 0; v < static_cast<std::int64_t>(n_vertices); ++v) {
        const std::int32_t P = static_cast<std::int32_t>(v);
        around.clear();
        for (std::size_t k = corners.begin[v]; k < corners.begin[v + 1]; ++k) {
          const std::size_t c = corners.corner[k];
          const std::uint32_t p = corners.owner[c];
          const std::size_t next = nextCorner(polys, p, c), prev = prevCorner(polys, p, c);
          if (polys.vertices[next] > P) around.emplace_back(polys.vertices[next], polys.arcs[c]);
          if (polys.vertices[prev] > P) around.emplace_back(polys.vertices[prev], polys.arcs[prev]);
        }
        std::sort(around.begin(), around.end(), [](const auto& a, const auto& b) {
          return a.first != b.first ? a.first < b.first : a.second < b.second;
        });
        around.erase(std::unique(around.begin(), around.end()), around.end());
        std::size_t run = 0;
        for (std::size_t i = 1; i < around.size(); ++i) {
          if (around[i].first != around[i - 1].first) {
            run = i;
            continue;
          }
          local.push_back({around[i].second, P, around[i].first, std::int32_t(i - run)});
        }
      }
#pragma omp critical(arc_splits)
      splits.insert(splits.end(), local.begin(), local.end());
    }
  }
  if (splits.empty()) return 0;
  std::sort(splits.begin(), splits.end());

  for (ArcSplit& s : splits) {
    const std::int32_t ends[2] = {s.lo, s.hi};
    VertexRecord r = meanOf(mesh, ends, 2);
    if (s.arc.lo != 0 && s.arc.hi != 0) r.position = 0.5f * (crossing(s.arc.lo) + crossing(s.arc.hi));
    s.vertex = static_cast<std::int32_t>(mesh.vertexCount());
    appendRecord(mesh, r);
    if (origins) origins->push_back({VertexOrigin::kArc, s.lo, s.hi, s.k});
  }

  Polygons out;
  out.vertices.reserve(polys.vertices.size() + 2 * splits.size());
  out.arcs.reserve(out.vertices.capacity());
  out.starts.reserve(polys.starts.size());
  for (std::size_t p = 0; p < polys.size(); ++p) {
    for (std::size_t c = polys.starts[p]; c < polys.starts[p + 1]; ++c) {
      const std::int32_t a = polys.vertices[c], b = polys.vertices[nextCorner(polys, p, c)];
      out.vertices.push_back(a);
      out.arcs.push_back(polys.arcs[c]);
      ArcSplit key{polys.arcs[c], std::min(a, b), std::max(a, b)};
      auto it = std::lower_bound(splits.begin(), splits.end(), key);
      if (it != splits.end() && !(key < *it)) {
        out.vertices.push_back(it->vertex);
        out.arcs.push_back(polys.arcs[c]);
      }
    }
    out.starts.push_back(out.vertices.size());
  }
  polys = std::move(out);
  return splits.size();
}

// The polygons around a vertex normally form one fan: the sides leaving it
// chain into one cycle. Where two sheets meet only at a vertex they form
// several; every fan beyond the first gets a copy of the vertex. Returns
// the number of copies; `unresolved` counts vertices whose sides do not
// chain (an edge used other than twice).
// With `fan_keys` (a key per polygon), the fan with the smallest polygon key
// keeps the vertex and the others are copied in key order, so that every
// process that holds the fans decides alike.
std::size_t splitFans(Polygons& polys, Mesh& mesh, const Corners& corners, std::size_t& unresolved,
                      const std::vector<std::uint64_t>* fan_keys, std::vector<VertexOrigin>* origins) {
  const std::size_t n_vertices = mesh.vertexCount();
  // (vertex, fan, the fan's corners)
  std::vector<std::tuple<std::int32_t, int, std::vector<std::size_t>>> extra_fans;
  std::size_t bad = 0;
  {
#pragma omp parallel
    {
      std::vector<std::tuple<std::int32_t, int, std::vector<std::size_t>>> local;
      std::vector<std::size_t> cs;
      std::vector<std::int32_t> from, to;
      std::vector<int> fan;
#pragma omp for schedule(dynamic, 4096) reduction(+ : bad)
      for (std::int64_t v = 0; v < static_cast<std::int64_t>(n_vertices); ++v) {
        const std::size_t k0 = corners.begin[v], k1 = corners.begin[v + 1];
        if (k1 - k0 < 2) {
          if (k1 > k0) ++bad;
          continue;
        }
        cs.assign(corners.corner.begin() + k0, corners.corner.begin() + k1);
        const std::size_t n = cs.size();
        from.resize(n);
        to.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t p = corners.owner[cs[i]];
          from[i] = polys.vertices[prevCorner(polys, p, cs[i])];
          to[i] = polys.vertices[nextCorner(polys, p, cs[i])];
        }
        // Corner j follows corner i when it starts where i ends.
        bool clean = true;
        for (std::size_t i = 0; i < n && clean; ++i) {
          int followers = 0, twins = 0;
          for (std::size_t j = 0; j < n; ++j) {
            followers += from[j] == to[i];
            twins += to[j] == to[i];
          }
          clean = followers == 1 && twins == 1;
        }
        if (!clean) {
          ++bad;
          continue;
        }
        fan.assign(n, -1);
        int fans = 0;
        for (std::size_t s = 0; s < n; ++s) {
          if (fan[s] >= 0) continue;
          std::size_t i = s;
          while (fan[i] < 0) {
            fan[i] = fans;
            std::size_t j = 0;
            while (from[j] != to[i]) ++j;
            i = j;
          }
          ++fans;
        }
        if (fans > 1 && fan_keys) {
          // Renumber the fans by their smallest polygon key.
          std::vector<std::pair<std::uint64_t, int>> order(std::size_t(fans), {~std::uint64_t(0), 0});
          for (int f = 0; f < fans; ++f) order[std::size_t(f)].second = f;
          for (std::size_t i = 0; i < n; ++i) {
            auto& o = order[std::size_t(fan[i])];
            o.first = std::min(o.first, (*fan_keys)[corners.owner[cs[i]]]);
          }
          std::sort(order.begin(), order.end());
          std::vector<int> renamed(static_cast<std::size_t>(fans));
          for (int f = 0; f < fans; ++f) renamed[std::size_t(order[std::size_t(f)].second)] = f;
          for (std::size_t i = 0; i < n; ++i) fan[i] = renamed[std::size_t(fan[i])];
        }
        for (int f = 1; f < fans; ++f) {
          std::vector<std::size_t> members;
          for (std::size_t i = 0; i < n; ++i)
            if (fan[i] == f) members.push_back(cs[i]);
          local.emplace_back(static_cast<std::int32_t>(v), f, std::move(members));
        }
      }
#pragma omp critical(fan_splits)
      extra_fans.insert(extra_fans.end(), std::make_move_iterator(local.begin()),
                        std::make_move_iterator(local.end()));
    }
  }
  unresolved += bad;
  std::sort(extra_fans.begin(), extra_fans.end(), [](const auto& x, const auto& y) {
    return std::get<0>(x) != std::get<0>(y) ? std::get<0>(x) < std::get<0>(y) : std::get<1>(x) < std::get<1>(y);
  });
  for (const auto& [v, f, members] : extra_fans) {
    const std::int32_t copy = static_cast<std::int32_t>(mesh.vertexCount());
    appendRecord(mesh, meanOf(mesh, &v, 1));
    for (std::size_t c : members) polys.vertices[c] = copy;
    if (origins) origins->push_back({VertexOrigin::kFanCopy, v, -1, f});
  }
  return extra_fans.size();
}

// Chains the border sides into cycles and adds each cycle of three or more
// as a cap polygon. A cycle of two glues two polygon sides that already face
// each other and needs nothing. Returns the number of caps; sides that do
// not close into a cycle count as unresolved. With `split`, each cap's key
// (its smallest edge key) and whether it is written here (`emit`: this
// process writes the polygons of all its edges) are appended.
std::size_t capBorder(Polygons& polys, std::vector<BorderSide>& border, std::size_t& unresolved, PolygonSplit* split,
                      std::vector<std::uint8_t>& emit) {
  std::sort(border.begin(), border.end(), [](const BorderSide& a, const BorderSide& b) {
    return std::tie(a.from, a.to, a.arc) < std::tie(b.from, b.to, b.arc);
  });
  std::vector<char> used(border.size(), 0);
  auto firstFrom = [&](std::int32_t v) {
    auto it = std::lower_bound(border.begin(), border.end(), v,
                               [](const BorderSide& s, std::int32_t x) { return s.from < x; });
    std::size_t i = static_cast<std::size_t>(it - border.begin());
    while (i < border.size() && border[i].from == v && used[i]) ++i;
    return i < border.size() && border[i].from == v ? i : border.size();
  };
  std::size_t caps = 0;
  std::vector<std::int32_t> poly;
  std::vector<ArcKey> arcs;
  std::vector<std::size_t> cycle;
  for (std::size_t s = 0; s < border.size(); ++s) {
    if (used[s]) continue;
    poly.clear();
    arcs.clear();
    cycle.clear();
    std::size_t i = s;
    while (i < border.size()) {
      used[i] = 1;
      cycle.push_back(i);
      poly.push_back(border[i].from);
      arcs.push_back(border[i].arc);
      if (border[i].to == border[s].from) break;
      i = firstFrom(border[i].to);
    }
    if (i == border.size()) {
      unresolved += poly.size();
      continue;
    }
    if (poly.size() < 3) continue;
    polys.add(poly, arcs);
    ++caps;
    if (split) {
      std::uint64_t key = ~std::uint64_t(0);
      std::size_t mine = 0, sides = 0;
      for (std::size_t j : cycle) {
        key = std::min(key, border[j].edge);
        mine += split->emits(border[j].edge);
        ++sides;
      }
      split->edge_keys.push_back(key);
      emit.push_back(mine == sides);
      if (mine > 0 && mine < sides) ++split->caps_not_written;
    }
  }
  std::vector<BorderSide>().swap(border);
  return caps;
}

}  // namespace

RepairCounts triangulatePolygons(Polygons& polys, std::vector<BorderSide>& border, Mesh& mesh,
                                 const std::function<Eigen::Vector3f(std::uint64_t)>& crossing,
                                 PolygonSplit* split) {
  RepairCounts counts;
  // With a split, whether this process writes each polygon's triangles.
  std::vector<std::uint8_t> emit;
  if (split) {
    if (split->edge_keys.size() != polys.size())
      throw std::logic_error("triangulatePolygons: one edge key per polygon is needed");
    emit.resize(polys.size());
    for (std::size_t p = 0; p < polys.size(); ++p) emit[p] = split->emits(split->edge_keys[p]);
  }
  counts.border_caps = capBorder(polys, border, counts.unresolved, split, emit);
  std::vector<VertexOrigin>* origins = split ? &split->origins : nullptr;
  // The corner lists are rebuilt only after a step changed the polygons.
  auto corners = std::make_unique<Corners>(polys, mesh.vertexCount());
  counts.arcs_split = splitRepeatedArcs(polys, mesh, *corners, crossing, origins);
  if (counts.arcs_split > 0) corners = std::make_unique<Corners>(polys, mesh.vertexCount());
  counts.vertices_split =
      splitFans(polys, mesh, *corners, counts.unresolved, split ? &split->edge_keys : nullptr, origins);
  if (counts.vertices_split > 0) corners = std::make_unique<Corners>(polys, mesh.vertexCount());
  std::vector<ArcKey>().swap(polys.arcs);
  // True when a polygon other than `p` holds both a and b: the diagonal
  // (a, b) of p would then repeat an edge.
  auto diagonalTaken = [&](std::uint32_t p, std::int32_t a, std::int32_t b) {
    for (std::size_t k = corners->begin[a]; k < corners->begin[a + 1]; ++k) {
      const std::uint32_t q = corners->owner[corners->corner[k]];
      if (q == p) continue;
      for (std::size_t c = polys.starts[q]; c < polys.starts[q + 1]; ++c)
        if (polys.vertices[c] == b) return true;
    }
    return false;
  };

  // Each polygon becomes one triangle, two triangles along one of its
  // diagonals, or a fan around a new centre vertex (numbered after all other
  // vertices, in polygon order). A first pass decides, a second writes the
  // triangles and centres straight to their final places: both use the same
  // contiguous static blocks, so each thread knows from the first pass where
  // its output begins, and the result does not depend on the threads.
  enum Split : std::uint8_t { kTriangle, kDiagonal02, kDiagonal13, kCentre, kNotHere };
  const std::int32_t first_centre = static_cast<std::int32_t>(mesh.vertexCount());
  const std::int64_t n_polys = static_cast<std::int64_t>(polys.size());
  std::vector<std::uint8_t> how_split(static_cast<std::size_t>(n_polys));
  const int max_threads = omp_get_max_threads();
  // Triangles and centres of the threads before thread t: entry t.
  std::vector<std::size_t> tri_base(max_threads + 1, 0), centre_base(max_threads + 1, 0);
  int team = 1;
  std::size_t fanned = 0;
#pragma omp parallel reduction(+ : fanned)
  {
    std::size_t tris = 0, centres = 0;
#pragma omp for schedule(static)
    for (std::int64_t pi = 0; pi < n_polys; ++pi) {
      const std::uint32_t p = static_cast<std::uint32_t>(pi);
      const std::int32_t* poly = polys.vertices.data() + polys.starts[p];
      const std::size_t pn = polys.starts[p + 1] - polys.starts[p];
      Split how = kCentre;
      if (split && !emit[p]) {
        how_split[std::size_t(pi)] = kNotHere;
        continue;
      }
      if (pn == 3) {
        how = kTriangle;
      } else if (pn == 4) {
        const auto& P = mesh.positions;
        const bool short02 = (P[poly[0]] - P[poly[2]]).squaredNorm() < (P[poly[1]] - P[poly[3]]).squaredNorm();
        const bool ok02 = !diagonalTaken(p, poly[0], poly[2]);
        const bool ok13 = !diagonalTaken(p, poly[1], poly[3]);
        if (ok02 && (short02 || !ok13))
          how = kDiagonal02;
        else if (ok13)
          how = kDiagonal13;
        else
          ++fanned;
      }
      how_split[std::size_t(pi)] = how;
      tris += how == kTriangle ? 1 : how == kCentre ? pn : 2;
      centres += how == kCentre;
    }
    tri_base[omp_get_thread_num() + 1] = tris;
    centre_base[omp_get_thread_num() + 1] = centres;
#pragma omp single
    team = omp_get_num_threads();
  }
  counts.quads_fanned = fanned;
  if (split)
    for (std::int64_t pi = 0; pi < n_polys; ++pi)
      if (how_split[std::size_t(pi)] == kCentre) split->origins.push_back({VertexOrigin::kCentre, std::int32_t(pi), -1, 0});
  for (int t = 0; t < max_threads; ++t) {
    tri_base[t + 1] += tri_base[t];
    centre_base[t + 1] += centre_base[t];
  }

  const std::size_t face_base = mesh.face_indices.size();
  mesh.face_indices.resize(face_base + 3 * tri_base[max_threads]);
  const std::size_t n_vertices = std::size_t(first_centre) + centre_base[max_threads];
  mesh.positions.resize(n_vertices);
  mesh.colors.resize(n_vertices);
  mesh.manhattan_distance.resize(n_vertices);
  mesh.density.resize(n_vertices);
  mesh.level.resize(n_vertices);
  mesh.scale.resize(n_vertices);
#pragma omp parallel num_threads(team)
  {
    const int t = omp_get_thread_num();
    std::int32_t* out = mesh.face_indices.data() + face_base + 3 * tri_base[t];
    std::int32_t centre = first_centre + static_cast<std::int32_t>(centre_base[t]);
    auto put = [&out](std::int32_t a, std::int32_t b, std::int32_t c) {
      out[0] = a;
      out[1] = b;
      out[2] = c;
      out += 3;
    };
#pragma omp for schedule(static)
    for (std::int64_t pi = 0; pi < n_polys; ++pi) {
      const std::uint32_t p = static_cast<std::uint32_t>(pi);
      const std::int32_t* poly = polys.vertices.data() + polys.starts[p];
      const std::size_t pn = polys.starts[p + 1] - polys.starts[p];
      switch (how_split[std::size_t(pi)]) {
        case kTriangle:
          put(poly[0], poly[1], poly[2]);
          break;
        case kDiagonal02:
          put(poly[0], poly[1], poly[2]);
          put(poly[0], poly[2], poly[3]);
          break;
        case kDiagonal13:
          put(poly[1], poly[2], poly[3]);
          put(poly[0], poly[1], poly[3]);
          break;
        case kNotHere:
          break;
        default:
          setRecord(mesh, std::size_t(centre), meanOf(mesh, poly, pn));
          for (std::size_t k = 1; k <= pn; ++k) put(poly[k - 1], poly[k % pn], centre);
          ++centre;
      }
    }
  }
  return counts;
}

}  // namespace triangulate_internal

}  // namespace vorlax
