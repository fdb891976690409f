// The polygons of a dual contour and their split into a manifold triangle
// mesh.
//
// Every crossed grid edge gives one polygon through the sheet vertices of
// the complexes around it. Each polygon side lies on the face between two
// of those complexes, where it stands for the arc of the surface that joins
// this edge's crossing to its partner crossing on that face; the arc's key
// (the two grid edges) travels with the side. The surface these arcs and
// sheets form is a closed 2-manifold; its polygon mesh is one as well except
// where two sheet vertices are joined by two different arcs, or where the
// polygons around a vertex form several fans. Both are repaired locally
// before the polygons are split into triangles.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "triangulate/triangulate.h"

namespace vorlax {

namespace triangulate_internal {

// The two grid edges (edge keys, ascending) whose crossings an arc joins;
// the second is 0 when the partner is unknown.
struct ArcKey {
  std::uint64_t lo = 0, hi = 0;
  bool operator==(const ArcKey& o) const { return lo == o.lo && hi == o.hi; }
  bool operator<(const ArcKey& o) const { return lo != o.lo ? lo < o.lo : hi < o.hi; }
};

// Polygons with their vertices in turning order; side i runs from corner i
// to corner i + 1 (the last back to the first) and carries arcs[i].
struct Polygons {
  std::vector<std::int32_t> vertices;
  std::vector<ArcKey> arcs;
  std::vector<std::size_t> starts{0};  // polygon p is [starts[p], starts[p+1])

  std::size_t size() const { return starts.size() - 1; }
  void add(const std::vector<std::int32_t>& poly, const std::vector<ArcKey>& poly_arcs);
  void append(const Polygons& other);
};

// A side that closes the surface where it leaves the grid: the cap over the
// opening runs from `from` to `to`.
struct BorderSide {
  std::int32_t from, to;
  ArcKey arc;
  std::uint64_t edge = 0;  // key of the grid edge whose polygon left the side open
};

// What the repair changed.
struct RepairCounts {
  std::size_t border_caps = 0;      // polygons closing the surface where it leaves the grid
  std::size_t arcs_split = 0;       // repeated vertex pairs given a vertex on the arc
  std::size_t vertices_split = 0;   // vertices whose polygons formed several fans
  std::size_t quads_fanned = 0;     // quads split around a centre vertex to avoid a repeated edge
  std::size_t unresolved = 0;       // vertices still touching a side used other than twice
};

// What made a vertex that the repair added.
struct VertexOrigin {
  enum Kind : std::uint8_t { kArc, kFanCopy, kCentre };
  Kind kind = kCentre;
  // kArc: the two vertices the arc joins (any order) and k >= 1, the arc's
  // place among the arcs joining them in key order. kFanCopy: the vertex
  // copied in `a` and its fan in k >= 1 (fans in the order of their
  // smallest polygon key). kCentre: the polygon in `a`.
  std::int32_t a = -1, b = -1, k = 0;
};

// A mesh built by one process of a run split over several: every process
// holds the polygons around its own grid edges and their neighbours, and
// writes only the triangles of its own. The repair decides from the polygons
// around each vertex alone, so processes that hold all polygons around a
// vertex decide alike about it.
struct PolygonSplit {
  // Per polygon (in Polygons order), the key of its grid edge. Polygon keys
  // order the fans of a vertex, as they are the same on every process.
  std::vector<std::uint64_t> edge_keys;
  // Whether this process writes the triangles of the polygon of this edge;
  // a cap is written when it writes the polygons of all the cap's edges.
  std::function<bool(std::uint64_t edge_key)> emits;
  // Out: the origin of each vertex the repair added (vertex count before
  // the repair + i for entry i).
  std::vector<VertexOrigin> origins;
  // Out: openings not capped here because some of their edges belong to
  // another process.
  std::size_t caps_not_written = 0;
};

// Closes the openings along `border` with cap polygons, repairs the polygons
// (adding vertices to `mesh`) and appends their triangles to
// `mesh.face_indices`. `crossing(key)` gives the surface point on a grid
// edge. With `split`, only the triangles of the polygons it emits are
// appended, and no centre vertex is made for the others.
RepairCounts triangulatePolygons(Polygons& polygons, std::vector<BorderSide>& border, Mesh& mesh,
                                 const std::function<Eigen::Vector3f(std::uint64_t)>& crossing,
                                 PolygonSplit* split = nullptr);

}  // namespace triangulate_internal

}  // namespace vorlax
