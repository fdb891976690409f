#include "triangulate/sheets.h"

#include <cmath>

#include "triangulate/triangulate.h"

namespace vorlax {

namespace triangulate_internal {

namespace {

// Cube edge joining two slots, -1 when the slots are not joined by an edge.
struct SlotEdgeTable {
  std::int8_t edge[8][8];
  SlotEdgeTable() {
    for (auto& row : edge)
      for (auto& e : row) e = -1;
    for (int e = 0; e < 12; ++e) {
      edge[kCubeEdges[e][0]][kCubeEdges[e][1]] = static_cast<std::int8_t>(e);
      edge[kCubeEdges[e][1]][kCubeEdges[e][0]] = static_cast<std::int8_t>(e);
    }
  }
};
const SlotEdgeTable kSlotEdge;

struct EdgeUnion {
  std::int8_t parent[12];
  EdgeUnion() {
    for (int i = 0; i < 12; ++i) parent[i] = static_cast<std::int8_t>(i);
  }
  int root(int x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void unite(int a, int b) {
    a = root(a);
    b = root(b);
    if (a < b) parent[b] = static_cast<std::int8_t>(a);
    else if (b < a) parent[a] = static_cast<std::int8_t>(b);
  }
};

void setPartner(ComplexSheets& s, int edge, int face, int other) {
  const int side = kEdgeFaces[edge][0] == face ? 0 : 1;
  s.partner[edge][side] = static_cast<std::int8_t>(other);
}

}  // namespace

bool positiveCornersJoined(const float (&u)[4]) {
  double positive = 1.0, negative = 1.0;
  for (float v : u) (v > 0.f ? positive : negative) *= std::fabs(double(v));
  return positive > negative;
}

ComplexSheets findSheets(const Complex& complex, const DualGrid& grid) {
  ComplexSheets s;
  float u[8];
  for (int k = 0; k < 8; ++k) u[k] = grid.values[complex.vertex[k]][3];
  bool crossed[12], any = false;
  EdgeUnion groups;
  for (int e = 0; e < 12; ++e) {
    const int a = kCubeEdges[e][0], b = kCubeEdges[e][1];
    crossed[e] = complex.vertex[a] != complex.vertex[b] && signChange(u[a], u[b]);
    s.partner[e][0] = s.partner[e][1] = -1;
    s.edge_sheet[e] = -1;
    if (!crossed[e]) continue;
    any = true;
    // The same grid edge seen twice in a collapsed complex.
    for (int f = 0; f < e; ++f) {
      if (!crossed[f]) continue;
      const std::int32_t p = complex.vertex[kCubeEdges[f][0]], q = complex.vertex[kCubeEdges[f][1]];
      const std::int32_t x = complex.vertex[a], y = complex.vertex[b];
      if ((p == x && q == y) || (p == y && q == x)) groups.unite(e, f);
    }
  }

  if (!any) return s;  // most complexes: the surface is elsewhere

  for (int f = 0; f < 6; ++f) {
    const int* corner = kCubeFaces[f];
    std::int32_t slot_nodes[4], nodes[4];
    for (int i = 0; i < 4; ++i) slot_nodes[i] = complex.vertex[corner[i]];
    if (faceNodes(slot_nodes, nodes) < 3) continue;  // collapsed to an edge: no area, no crossing inside
    // The face's crossed cube edges in cyclic order; edge i joins corners i
    // and i + 1.
    int ring[4], k = 0;
    for (int i = 0; i < 4; ++i) {
      const int e = kSlotEdge.edge[corner[i]][corner[(i + 1) % 4]];
      if (crossed[e]) ring[k++] = e;
    }
    if (k == 2) {
      groups.unite(ring[0], ring[1]);
      setPartner(s, ring[0], f, ring[1]);
      setPartner(s, ring[1], f, ring[0]);
    } else if (k == 4) {
      bool distinct = true;
      for (int i = 0; i < 4 && distinct; ++i)
        for (int j = i + 1; j < 4; ++j) distinct = distinct && slot_nodes[i] != slot_nodes[j];
      if (!distinct) {
        // A face folded onto itself: its crossings are one grid edge twice.
        for (int i = 1; i < 4; ++i) groups.unite(ring[0], ring[i]);
        continue;
      }
      // Corners alternate in sign. The crossings are paired around the
      // corners of the sign that is not joined: corner i is met by edges
      // i - 1 and i.
      const float cu[4] = {u[corner[0]], u[corner[1]], u[corner[2]], u[corner[3]]};
      const bool corner0_joined = (cu[0] > 0.f) == positiveCornersJoined(cu);
      const int first = corner0_joined ? 0 : 3;  // pairs (first, first+1), (first+2, first+3)
      for (int pair = 0; pair < 2; ++pair) {
        const int x = ring[(first + 2 * pair) % 4], y = ring[(first + 2 * pair + 1) % 4];
        groups.unite(x, y);
        setPartner(s, x, f, y);
        setPartner(s, y, f, x);
      }
    } else {
      for (int i = 1; i < k; ++i) groups.unite(ring[0], ring[i]);
    }
  }

  std::int8_t sheet_of_root[12];
  for (auto& r : sheet_of_root) r = -1;
  for (int e = 0; e < 12; ++e) {
    if (!crossed[e]) {
      s.edge_sheet[e] = -1;
      continue;
    }
    const int r = groups.root(e);
    if (sheet_of_root[r] < 0) sheet_of_root[r] = static_cast<std::int8_t>(s.count++);
    s.edge_sheet[e] = sheet_of_root[r];
  }
  return s;
}

}  // namespace triangulate_internal

}  // namespace vorlax
