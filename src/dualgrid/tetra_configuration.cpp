// Classification of complexes and their split into typed tetrahedra.
//
// The shape of a complex (which slots share a node, which slots are deeper)
// is reduced to a 28-bit configuration code; the smallest code over the 24
// cube rotations names one of 27 canonical configurations, each with a fixed
// list of tetrahedra. Every tetrahedron gets a shape key from its edge
// vectors and, through the shape table, the precomputed gradients of its
// linear basis functions.
#include <algorithm>
#include <array>
#include <limits>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "dualgrid/dualgrid.h"
#include "util/errors.h"

namespace vorlax {

namespace dualgrid_internal {
namespace {

// The twelve cube edges: four along z, four along y, four along x.
constexpr int kEdges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                               {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

constexpr int kRotX[8] = {2, 3, 6, 7, 0, 1, 4, 5};
constexpr int kRotY[8] = {4, 0, 6, 2, 5, 1, 7, 3};
constexpr int kRotZ[8] = {1, 3, 0, 2, 5, 7, 4, 6};

// One canonical configuration: its code, its tetrahedra as four hex digits
// of canonical slots (first vertex in the highest digit), and whether the
// slots are used as they are instead of being mapped through the rotation.
struct Decomposition {
  int code;
  int count;
  bool fixed;
  std::uint16_t tetras[6];
};

#define SPLIT_A 0x0236, 0x0135, 0x0456, 0x3567, 0x0356, 0
#define SPLIT_C 0x0124, 0x1237, 0x2467, 0x1457, 0x1247, 0

constexpr Decomposition kDecompositions[27] = {
    {0x01EEEE2, 2, false, {0x0134, 0x0234, 0, 0, 0, 0}},
    {0x05AA114, 2, false, {0x0124, 0x1245, 0, 0, 0, 0}},
    {0x05AADD4, 3, false, {0x0234, 0x0134, 0x1345, 0, 0, 0}},
    {0x14AAAA4, 4, false, {0x1236, 0x0126, 0x0156, 0x1356, 0, 0}},
    {0x1599996, 5, false, {0x0245, 0x2456, 0x2356, 0x0125, 0x1235, 0}},
    {0x5555558, 5, true, {SPLIT_C}},
    {0x5656567, 5, false, {SPLIT_C}},
    {0x5766666, 6, false, {0x1236, 0x0156, 0x0456, 0x1367, 0x1567, 0x0126}},
    {0x5A69666, 5, false, {SPLIT_A}},
    {0x5B6A675, 5, false, {SPLIT_A}},
    {0x5FAA774, 5, true, {SPLIT_C}},
    {0x6969966, 6, false, {0x0245, 0x2457, 0x2467, 0x2357, 0x0235, 0x0135}},
    {0x6A6A6A5, 5, false, {SPLIT_A}},
    {0x6A6A975, 6, false, {0x2347, 0x1234, 0x0124, 0x3457, 0x2467, 0x1345}},
    {0x6B6B6B4, 5, false, {SPLIT_A}},
    {0x6B7AA74, 6, false, {0x2457, 0x2467, 0x0245, 0x2357, 0x0125, 0x1235}},
    {0x6BA77A4, 6, false, {0x0146, 0x1467, 0x1457, 0x1367, 0x0126, 0x1236}},
    {0x6EAA7A4, 5, false, {SPLIT_A}},
    {0x6FAB7B3, 5, false, {SPLIT_A}},
    {0x7DAAAA4, 6, false, {0x0134, 0x2347, 0x2467, 0x1347, 0x1457, 0x0234}},
    {0x7EABAB3, 6, false, {0x1457, 0x2467, 0x0237, 0x0147, 0x0247, 0x0137}},
    {0x7FBBBB2, 6, false, {0x0157, 0x0457, 0x0267, 0x0467, 0x0237, 0x0137}},
    {0xAAAAAA4, 5, false, {SPLIT_C}},
    {0xABABAB3, 5, false, {SPLIT_A}},
    {0xAFBEBB2, 5, false, {SPLIT_C}},
    {0xBEBEBE2, 6, false, {0x0237, 0x0457, 0x0157, 0x0267, 0x0467, 0x0137}},
    {0xBFBFBF1, 5, false, {SPLIT_C}},
};

#undef SPLIT_A
#undef SPLIT_C

const Decomposition* findDecomposition(int code) {
  // 27 sorted entries: a bisection.
  const Decomposition* first = kDecompositions;
  const Decomposition* last = kDecompositions + 27;
  const Decomposition* it =
      std::lower_bound(first, last, code, [](const Decomposition& d, int c) { return d.code < c; });
  return (it != last && it->code == code) ? it : nullptr;
}

[[noreturn]] void throwInvalidConfiguration(const char* file, int line) {
  throw FatalError(std::string(file) + ":" + std::to_string(line) + "  invalid tetra configuration\n");
}

void slotDepths(const std::uint64_t* keys, int* depths) {
  for (int s = 0; s < 8; ++s) depths[s] = keyLevel(keys[s]);
}

// Centre of a cell in units of half a depth-21 cell.
Eigen::Vector3i cellCentre(std::uint64_t key) {
  const Octree::Coord c = Octree::computeCoord(key);
  const int s = kMaxLevel - c.level;
  return Eigen::Vector3i((2 * c.x + 1) << s, (2 * c.y + 1) << s, (2 * c.z + 1) << s);
}

// Orders the four slots of a tetrahedron by centre and computes its shape
// key; returns the deepest depth of the four vertices.
int orderAndKey(Tetra& t, const std::uint64_t* keys, std::uint64_t& key) {
  Eigen::Vector3i centre[4];
  int order[4] = {0, 1, 2, 3};
  int deepest = 0;
  for (int k = 0; k < 4; ++k) {
    centre[k] = cellCentre(keys[t.v[k]]);
    deepest = std::max(deepest, keyLevel(keys[t.v[k]]));
  }
  const less_Vec3i less;
  std::sort(order, order + 4, [&](int a, int b) { return less(centre[a], centre[b]); });
  int slots[4];
  Eigen::Vector3i r[4];
  const int shift = kMaxLevel - deepest;
  for (int k = 0; k < 4; ++k) {
    slots[k] = t.v[order[k]];
    const Eigen::Vector3i d = centre[order[k]] - centre[order[0]];
    r[k] = Eigen::Vector3i(d.x() >> shift, d.y() >> shift, d.z() >> shift);
  }
  for (int k = 0; k < 4; ++k) t.v[k] = slots[k];
  key = computeTetraKey(r);
  return deepest;
}

// Appends the tetrahedra of a complex with slot numbers only (no type).
int appendSlotTetras(Tetra* out, const std::int32_t* vertex, const std::uint64_t* keys) {
  int depths[8];
  slotDepths(keys, depths);
  int perm[8];
  const int code = computeUniqueConfiguration(vertex, depths, perm);
  const Decomposition* dec = findDecomposition(code);
  if (!dec) throwInvalidConfiguration(__FILE__, __LINE__);
  for (int i = 0; i < dec->count; ++i) {
    Tetra t;
    for (int k = 0; k < 4; ++k) {
      const int canonical = (dec->tetras[i] >> (4 * (3 - k))) & 0xF;
      t.v[k] = dec->fixed ? canonical : perm[canonical];
    }
    t.type = -1;
    t.inv_size = std::numeric_limits<float>::quiet_NaN();
    t.weight = std::numeric_limits<float>::quiet_NaN();
    out[i] = t;
  }
  return dec->count;
}

// Shape keys of every tetrahedron that complexes of a balanced octree can
// produce: all complexes around one corner whose voxels have depths m and
// m-1, for the eight positions of the corner relative to the coarser grid
// and every choice of refined and unrefined coarser blocks (at least one
// refined).
std::vector<std::uint64_t> enumerateTetraKeys() {
  const int m = 5;
  std::set<std::uint64_t> found;
  for (int parity = 0; parity < 8; ++parity) {
    // Corner point in depth-m lattice units; cell i lies between points i
    // and i + 1, so the slot cells along an axis are p - 1 and p.
    const int p[3] = {8 + ((parity >> 2) & 1), 8 + ((parity >> 1) & 1), 8 + (parity & 1)};
    std::uint64_t fine_keys[8], coarse_keys[8];
    std::vector<std::uint64_t> blocks;
    int block_of_slot[8];
    for (int s = 0; s < 8; ++s) {
      const int sv[3] = {(s >> 2) & 1, (s >> 1) & 1, s & 1};
      Octree::Coord c;
      c.level = m;
      c.x = p[0] - 1 + sv[0];
      c.y = p[1] - 1 + sv[1];
      c.z = p[2] - 1 + sv[2];
      fine_keys[s] = Octree::computeKey(c);
      coarse_keys[s] = parentKey(fine_keys[s]);
      auto it = std::find(blocks.begin(), blocks.end(), coarse_keys[s]);
      block_of_slot[s] = int(it - blocks.begin());
      if (it == blocks.end()) blocks.push_back(coarse_keys[s]);
    }
    const int nblocks = int(blocks.size());
    for (int choice = 1; choice < (1 << nblocks); ++choice) {
      std::int32_t ids[8];
      std::uint64_t keys[8];
      for (int s = 0; s < 8; ++s) {
        const bool refined = (choice >> block_of_slot[s]) & 1;
        keys[s] = refined ? fine_keys[s] : coarse_keys[s];
        ids[s] = std::int32_t(keys[s] & 0x7fffffff);
      }
      Tetra tetras[6];
      const int n = appendSlotTetras(tetras, ids, keys);
      for (int i = 0; i < n; ++i) {
        std::uint64_t key;
        orderAndKey(tetras[i], keys, key);
        found.insert(key);
      }
    }
  }
  return std::vector<std::uint64_t>(found.begin(), found.end());
}

// Edge vector component k (0..8) of a tetra key, in half-cell units.
int keyDigit(std::uint64_t key, int k) { return int((key >> (4 * (9 - k))) & 0xF) - 4; }

TetraLutRecord recordForKey(std::uint64_t key) {
  Eigen::Matrix3d a;
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) a(row, col) = 0.5 * keyDigit(key, 3 * col + row);
  TetraLutRecord rec{};
  rec.key = key;
  const double det = a.determinant();
  rec.det = float(std::abs(det));
  const Eigen::Matrix3d inv = a.inverse();
  for (int axis = 0; axis < 3; ++axis) {
    double sum = 0;
    for (int k = 1; k <= 3; ++k) {
      rec.grad[4 * axis + k] = float(inv(k - 1, axis));
      sum += inv(k - 1, axis);
    }
    rec.grad[4 * axis] = float(-sum);
  }
  rec.zero = 0;
  return rec;
}

}  // namespace

int computeConfiguration(const int* ids, const int* depths) {
  int m = depths[0];
  for (int s = 1; s < 8; ++s) m = std::max(m, depths[s]);
  int n = 0;
  for (int s = 0; s < 8; ++s) n += depths[s] == m;
  int code = n;
  for (int e = 0; e < 12; ++e) {
    const int a = kEdges[e][0], b = kEdges[e][1];
    int c;
    if (ids[a] == ids[b]) {
      c = 0;
    } else if (depths[a] == depths[b]) {
      c = depths[a] == m ? 1 : 3;
    } else {
      c = 2;
    }
    code |= c << (4 + 2 * e);
  }
  return code;
}

void rotateVertices(int* v, char axis) {
  const int* f;
  switch (axis) {
    case 'x': f = kRotX; break;
    case 'y': f = kRotY; break;
    case 'z': f = kRotZ; break;
    default: throw FatalError("illegal rotation axis");
  }
  int old[8];
  std::copy(v, v + 8, old);
  for (int s = 0; s < 8; ++s) v[s] = old[f[s]];
}

namespace {

// The 24 rotations in evaluation order: six base orientations, each turned
// four times by 'y' (the first evaluation of a base already turned once),
// and for each rotation the original cube edge that plays each canonical
// edge.
struct RotationTables {
  int perm[24][8];
  int edge[24][12];
};

const RotationTables& rotationTables() {
  static const RotationTables tables = [] {
    RotationTables t{};
    int bases[6][8];
    for (int s = 0; s < 8; ++s) bases[0][s] = s;
    std::copy(bases[0], bases[0] + 8, bases[1]);
    rotateVertices(bases[1], 'x');
    std::copy(bases[1], bases[1] + 8, bases[2]);
    rotateVertices(bases[2], 'x');
    std::copy(bases[2], bases[2] + 8, bases[3]);
    rotateVertices(bases[3], 'x');
    std::copy(bases[0], bases[0] + 8, bases[4]);
    rotateVertices(bases[4], 'z');
    std::copy(bases[0], bases[0] + 8, bases[5]);
    for (int i = 0; i < 3; ++i) rotateVertices(bases[5], 'z');
    int r = 0;
    for (auto& base : bases) {
      int cur[8];
      std::copy(base, base + 8, cur);
      for (int turn = 0; turn < 4; ++turn, ++r) {
        rotateVertices(cur, 'y');
        std::copy(cur, cur + 8, t.perm[r]);
        for (int e = 0; e < 12; ++e) {
          const int a = cur[kEdges[e][0]], b = cur[kEdges[e][1]];
          for (int f = 0; f < 12; ++f)
            if ((kEdges[f][0] == a && kEdges[f][1] == b) || (kEdges[f][0] == b && kEdges[f][1] == a))
              t.edge[r][e] = f;
        }
      }
    }
    return t;
  }();
  return tables;
}

}  // namespace

int computeUniqueConfiguration(const int* ids, const int* depths, int* perm) {
  // Rotations only permute the edges, so the twelve edge codes are computed
  // once and the code of each rotation is assembled from them; the result
  // equals computeConfiguration of the rotated slots.
  const RotationTables& rt = rotationTables();
  int m = depths[0];
  for (int s = 1; s < 8; ++s) m = std::max(m, depths[s]);
  int n = 0;
  for (int s = 0; s < 8; ++s) n += depths[s] == m;
  int edge_code[12];
  for (int e = 0; e < 12; ++e) {
    const int a = kEdges[e][0], b = kEdges[e][1];
    if (ids[a] == ids[b])
      edge_code[e] = 0;
    else if (depths[a] == depths[b])
      edge_code[e] = depths[a] == m ? 1 : 3;
    else
      edge_code[e] = 2;
  }
  int best = std::numeric_limits<int>::max();
  int best_r = 0;
  for (int r = 0; r < 24; ++r) {
    int code = n;
    for (int e = 0; e < 12; ++e) code |= edge_code[rt.edge[r][e]] << (4 + 2 * e);
    // Ties go to the later rotation.
    if (code <= best) {
      best = code;
      best_r = r;
    }
  }
  if (perm) std::copy(rt.perm[best_r], rt.perm[best_r] + 8, perm);
  return best;
}

std::uint64_t computeTetraKey(const Eigen::Vector3i* v) {
  std::uint64_t key = 0;
  for (int k = 1; k <= 3; ++k)
    for (int axis = 0; axis < 3; ++axis) key = (key << 4) | std::uint64_t((v[k][axis] + 4) & 0xF);
  return key << 4;
}

const std::vector<TetraLutRecord>& tetraDerivativesLut() {
  static const std::vector<TetraLutRecord> lut = [] {
    std::vector<TetraLutRecord> records;
    for (std::uint64_t key : enumerateTetraKeys()) records.push_back(recordForKey(key));
    return records;
  }();
  return lut;
}

std::vector<TetraDerivatives> initTetraDerivatives() {
  const auto& lut = tetraDerivativesLut();
  std::vector<TetraDerivatives> td(lut.size());
  for (std::size_t i = 0; i < lut.size(); ++i) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) td[i].grad[r][c] = lut[i].grad[4 * r + c];
    td[i].det = lut[i].det;
  }
  return td;
}

std::map<std::uint64_t, int> initTetraTypeMap() {
  const auto& lut = tetraDerivativesLut();
  std::map<std::uint64_t, int> map;
  for (std::size_t i = 0; i < lut.size(); ++i) map[lut[i].key] = int(i);
  return map;
}

}  // namespace dualgrid_internal

std::vector<TetraDerivatives> DualGrid::td = dualgrid_internal::initTetraDerivatives();
std::map<std::uint64_t, int> DualGrid::tetra_type = dualgrid_internal::initTetraTypeMap();

int DualGrid::countTetrasForComplex(const std::int32_t* vertex, const std::uint64_t* keys) {
  int depths[8];
  dualgrid_internal::slotDepths(keys, depths);
  const int code = dualgrid_internal::computeUniqueConfiguration(vertex, depths, nullptr);
  const dualgrid_internal::Decomposition* dec = dualgrid_internal::findDecomposition(code);
  if (!dec) dualgrid_internal::throwInvalidConfiguration(__FILE__, __LINE__);
  return dec->count;
}

int DualGrid::createTetrasForComplex(std::vector<Tetra>& tetras, const std::int32_t* vertex,
                                     const std::uint64_t* keys, const std::vector<float>& scale, float cell_size) {
  Tetra local[6];
  const int n = dualgrid_internal::appendSlotTetras(local, vertex, keys);
  int appended = 0;
  for (int i = 0; i < n; ++i) {
    Tetra& t = local[i];
    std::uint64_t key;
    const int deepest = dualgrid_internal::orderAndKey(t, keys, key);
    auto it = tetra_type.find(key);
    if (it == tetra_type.end()) {
      // Only an unbalanced tree can produce such a shape. Without gradients
      // for it the tetrahedron is left out rather than given a wrong type
      // (or one that would read as the end of the complex's list).
      LOG(FATAL) << "invalid tetra key: " << key;
      continue;
    }
    t.type = it->second;
    t.inv_size = tetraRelativeInvSize(deepest);
    std::int32_t nodes[4];
    for (int k = 0; k < 4; ++k) nodes[k] = vertex[t.v[k]];
    t.weight = dualgrid_internal::tetraRelativeWeight(nodes, scale, cell_size, deepest);
    tetras.push_back(t);
    ++appended;
  }
  return appended;
}

bool Complex::tetraSlots(Tetra& out, int i) const {
  const TetraList& list = tetraList();
  if (i < 0 || i >= list.count) return false;
  out.type = list.type[i];
  for (int k = 0; k < 4; ++k) out.v[k] = (list.slots[i] >> (4 * (3 - k))) & 0xF;
  return true;
}

bool DualGrid::unpackTetra(const Complex& complex, int i, Tetra& out) const {
  if (!complex.tetraNodes(out, i)) return false;
  const auto& nd = octree->node_data;
  int deepest = 0;
  for (int k = 0; k < 4; ++k) deepest = std::max(deepest, keyLevel(nd.keys[std::size_t(out.v[k])]));
  out.inv_size = tetraRelativeInvSize(deepest);
  out.weight = dualgrid_internal::tetraRelativeWeight(out.v, nd.scale, cell_size, deepest);
  return true;
}

std::int64_t DualGrid::tetraCount() const {
  const std::int64_t n = std::int64_t(complexes.size());
  std::int64_t total = 0;
#pragma omp parallel for schedule(static) reduction(+ : total)
  for (std::int64_t i = 0; i < n; ++i) total += complexes[std::size_t(i)].tetraCount();
  return total;
}

}  // namespace vorlax
