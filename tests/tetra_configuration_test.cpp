// Complex classification, rotations, decomposition and the tetrahedron shape
// table.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "dualgrid/dualgrid.h"

using namespace vorlax;

using namespace dualgrid_internal;

namespace {

// A complex around one depth-m lattice point: per slot, whether its coarser
// block (depth m-1) is refined; parity places the point relative to the
// coarser grid (bit 2 x, bit 1 y, bit 0 z).
struct CornerComplex {
  std::int32_t ids[8];
  std::uint64_t keys[8];
  int depths[8];
};

CornerComplex makeCorner(int parity, unsigned refined_mask_by_slot) {
  const int m = 6;
  const int p[3] = {20 + ((parity >> 2) & 1), 20 + ((parity >> 1) & 1), 20 + (parity & 1)};
  CornerComplex c;
  for (int s = 0; s < 8; ++s) {
    Octree::Coord co;
    co.level = m;
    co.x = p[0] - 1 + ((s >> 2) & 1);
    co.y = p[1] - 1 + ((s >> 1) & 1);
    co.z = p[2] - 1 + (s & 1);
    std::uint64_t k = Octree::computeKey(co);
    if (!((refined_mask_by_slot >> s) & 1)) k = parentKey(k);
    c.keys[s] = k;
    c.ids[s] = std::int32_t(k);
    c.depths[s] = keyLevel(k);
  }
  return c;
}

// Every complex around one corner with depths m and m-1 (refinement decided
// per coarser block, at least one block refined).
std::vector<CornerComplex> allCornerComplexes() {
  std::vector<CornerComplex> out;
  for (int parity = 0; parity < 8; ++parity) {
    const CornerComplex fine = makeCorner(parity, 0xFF);
    std::vector<std::uint64_t> blocks;
    int block_of[8];
    for (int s = 0; s < 8; ++s) {
      auto it = std::find(blocks.begin(), blocks.end(), parentKey(fine.keys[s]));
      block_of[s] = int(it - blocks.begin());
      if (it == blocks.end()) blocks.push_back(parentKey(fine.keys[s]));
    }
    for (unsigned choice = 1; choice < (1u << blocks.size()); ++choice) {
      unsigned mask = 0;
      for (int s = 0; s < 8; ++s)
        if ((choice >> block_of[s]) & 1) mask |= 1u << s;
      out.push_back(makeCorner(parity, mask));
    }
  }
  return out;
}

// All 24 rotations as slot permutations, generated from the three turns.
std::vector<std::array<int, 8>> allRotations() {
  std::set<std::array<int, 8>> seen;
  std::vector<std::array<int, 8>> todo{{0, 1, 2, 3, 4, 5, 6, 7}};
  while (!todo.empty()) {
    auto a = todo.back();
    todo.pop_back();
    if (!seen.insert(a).second) continue;
    for (char axis : {'x', 'y', 'z'}) {
      auto b = a;
      rotateVertices(b.data(), axis);
      todo.push_back(b);
    }
  }
  return std::vector<std::array<int, 8>>(seen.begin(), seen.end());
}

double tetraVolume(const Eigen::Vector3d* p) {
  Eigen::Matrix3d m;
  m << p[1] - p[0], p[2] - p[0], p[3] - p[0];
  return std::abs(m.determinant()) / 6.0;
}

Eigen::Vector3d slotCorner(int s) { return Eigen::Vector3d((s >> 2) & 1, (s >> 1) & 1, s & 1); }

}  // namespace

TEST(TetraConfiguration, RotationsFormTheCubeGroupAndRejectUnknownAxes) {
  EXPECT_EQ(allRotations().size(), 24u);
  int v[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_THROW(rotateVertices(v, 'w'), std::runtime_error);
}

// The canonical search spelled out: six bases, four 'y' turns each, the
// smallest code with ties going to the later rotation.
int literalUniqueConfiguration(const int* ids, const int* depths, int* best_perm) {
  int bases[6][8];
  for (int s = 0; s < 8; ++s) bases[0][s] = s;
  for (int b = 1; b <= 3; ++b) {
    std::copy(bases[b - 1], bases[b - 1] + 8, bases[b]);
    rotateVertices(bases[b], 'x');
  }
  std::copy(bases[0], bases[0] + 8, bases[4]);
  rotateVertices(bases[4], 'z');
  std::copy(bases[0], bases[0] + 8, bases[5]);
  for (int i = 0; i < 3; ++i) rotateVertices(bases[5], 'z');
  int best = 1 << 30;
  for (auto& base : bases) {
    for (int turn = 0; turn < 4; ++turn) {
      rotateVertices(base, 'y');
      int rid[8], rd[8];
      for (int s = 0; s < 8; ++s) {
        rid[s] = ids[base[s]];
        rd[s] = depths[base[s]];
      }
      const int code = computeConfiguration(rid, rd);
      if (code <= best) {
        best = code;
        std::copy(base, base + 8, best_perm);
      }
    }
  }
  return best;
}

TEST(TetraConfiguration, CanonicalCodeIsInvariantUnderAllRotations) {
  const auto rotations = allRotations();
  std::set<int> codes;
  for (const auto& c : allCornerComplexes()) {
    const int code = computeUniqueConfiguration(c.ids, c.depths);
    int perm[8], literal_perm[8];
    computeUniqueConfiguration(c.ids, c.depths, perm);
    ASSERT_EQ(literalUniqueConfiguration(c.ids, c.depths, literal_perm), code);
    ASSERT_TRUE(std::equal(perm, perm + 8, literal_perm));
    codes.insert(code);
    for (const auto& r : rotations) {
      int ids[8], depths[8];
      for (int s = 0; s < 8; ++s) {
        ids[s] = c.ids[r[s]];
        depths[s] = c.depths[r[s]];
      }
      ASSERT_EQ(computeUniqueConfiguration(ids, depths), code);
    }
  }
  // Every complex a balanced octree can produce is one of the 27 canonical
  // configurations, and all 27 occur.
  EXPECT_EQ(codes.size(), 27u);
  for (const auto& c : allCornerComplexes()) EXPECT_NO_THROW(DualGrid::countTetrasForComplex(c.ids, c.keys));
}

TEST(TetraConfiguration, ConfigurationCodeOfRegularCell) {
  int ids[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  int depths[8] = {4, 4, 4, 4, 4, 4, 4, 4};
  EXPECT_EQ(computeConfiguration(ids, depths), 0x5555558);
  // All slots one node: every edge collapsed.
  int same[8] = {3, 3, 3, 3, 3, 3, 3, 3};
  EXPECT_EQ(computeConfiguration(same, depths), 0x8);
}

TEST(TetraConfiguration, DecompositionsTileTheUnitCube) {
  // For every configuration without a collapsed edge the tetrahedra, placed
  // on the cube corners of their slots, fill the cube exactly; no tetrahedron
  // ever joins two slots of the same node.
  std::set<int> checked;
  // Node ids are the slot keys; a scale table indexed by them.
  const std::vector<float> scales(std::size_t(1) << 22, 1.f);
  for (const auto& c : allCornerComplexes()) {
    std::vector<Tetra> tetras;
    const int n = DualGrid::createTetrasForComplex(tetras, c.ids, c.keys, scales, 1.f);
    ASSERT_EQ(n, DualGrid::countTetrasForComplex(c.ids, c.keys));
    bool collapsed = false;
    for (int s = 0; s < 8; ++s)
      for (int t = 0; t < 8; ++t)
        if (__builtin_popcount(s ^ t) == 1 && c.ids[s] == c.ids[t]) collapsed = true;
    double volume = 0;
    for (const Tetra& t : tetras) {
      std::set<int> nodes;
      Eigen::Vector3d p[4];
      for (int k = 0; k < 4; ++k) {
        nodes.insert(c.ids[t.v[k]]);
        p[k] = slotCorner(t.v[k]);
      }
      EXPECT_EQ(nodes.size(), 4u) << "tetrahedron joins two slots of one node";
      EXPECT_GE(t.type, 0);
      volume += tetraVolume(p);
    }
    if (!collapsed) {
      EXPECT_NEAR(volume, 1.0, 1e-12);
      checked.insert(computeUniqueConfiguration(c.ids, c.depths));
    }
  }
  EXPECT_GE(checked.size(), 3u);
}

TEST(TetraConfiguration, RegularCellSplitIsFixedWhateverTheOrientation) {
  // Eight distinct voxels of one depth: corner tetrahedra at slots 0, 3, 5, 6
  // and the central one 1247, in the slots of the complex itself.
  const CornerComplex c = makeCorner(0, 0xFF);
  std::vector<float> scale(size_t(*std::max_element(c.ids, c.ids + 8)) + 1, 2.f);
  std::vector<Tetra> tetras;
  ASSERT_EQ(DualGrid::createTetrasForComplex(tetras, c.ids, c.keys, scale, 0.5f), 5);
  std::vector<std::set<int>> sets;
  for (const auto& t : tetras) sets.push_back(std::set<int>(t.v, t.v + 4));
  const std::vector<std::set<int>> expected = {{0, 1, 2, 4}, {1, 2, 3, 7}, {2, 4, 6, 7}, {1, 4, 5, 7}, {1, 2, 4, 7}};
  EXPECT_EQ(sets, expected);
  // Corner tetrahedron 0124: the unit right-angled shape with det 1.
  EXPECT_EQ(tetras[0].type, 348);
  EXPECT_FLOAT_EQ(DualGrid::td[348].det, 1.f);
  // Stored free of units: inverse size 2^(6 - 21), weight relative to the
  // cell edge; in world units 1 / (2^(21-6) * cell_size) and the mean scale.
  EXPECT_EQ(tetras[0].inv_size, std::ldexp(1.f, 6 - 21));
  EXPECT_FLOAT_EQ(tetraWorldInvSize(tetras[0], 0.5f), 1.f / (float(1 << (21 - 6)) * 0.5f));
  EXPECT_FLOAT_EQ(tetraWorldWeight(tetras[0], 0.5f), 2.f);
  EXPECT_EQ(tetras[4].type, 115);
  // Vertices ordered by z, then y, then x of their centres.
  EXPECT_EQ(tetras[0].v[0], 0);
  EXPECT_EQ(tetras[0].v[1], 4);  // x neighbour (z, y equal)
  EXPECT_EQ(tetras[0].v[2], 2);
  EXPECT_EQ(tetras[0].v[3], 1);
}

TEST(TetraConfiguration, ShapeTableHas513KeysAndTheKnownRows) {
  const auto& lut = tetraDerivativesLut();
  ASSERT_EQ(lut.size(), 513u);
  ASSERT_EQ(DualGrid::td.size(), 513u);
  ASSERT_EQ(DualGrid::tetra_type.size(), 513u);
  for (std::size_t i = 1; i < lut.size(); ++i) EXPECT_LT(lut[i - 1].key, lut[i].key);
  for (const auto& [key, index] : DualGrid::tetra_type) EXPECT_EQ(lut[std::size_t(index)].key, key);

  struct Row {
    int index;
    std::uint64_t key;
    float det;
    float grad[3][4];
  };
  const float t = 1.f / 3.f;
  const Row rows[] = {
      {0, 0x0841573770ull, 6, {{0.25f, -0.25f, -0.5f, 0.5f}, {-0.25f, 0.25f, -0.5f, 0.5f}, {-t, -t, t, t}}},
      {115, 0x2642464660ull, 2, {{0.5f, -0.5f, -0.5f, 0.5f}, {-0.5f, 0.5f, -0.5f, 0.5f}, {-0.5f, -0.5f, 0.5f, 0.5f}}},
      {348, 0x6444644460ull, 1, {{-1, 1, 0, 0}, {-1, 0, 1, 0}, {-1, 0, 0, 1}}},
      {512, 0x8847575770ull, 6, {{-0.25f, 0.25f, 0.5f, -0.5f}, {-0.25f, 0.25f, -0.5f, 0.5f}, {-t, -t, t, t}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(lut[std::size_t(r.index)].key, r.key);
    EXPECT_EQ(DualGrid::tetra_type.at(r.key), r.index);
    EXPECT_FLOAT_EQ(DualGrid::td[std::size_t(r.index)].det, r.det);
    for (int a = 0; a < 3; ++a)
      for (int v = 0; v < 4; ++v) EXPECT_NEAR(DualGrid::td[std::size_t(r.index)].grad[a][v], r.grad[a][v], 1e-6);
  }
  std::set<float> dets;
  for (const auto& d : DualGrid::td) dets.insert(d.det);
  EXPECT_EQ(dets, (std::set<float>{1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 6, 10}));
}

TEST(TetraConfiguration, TetraKeyDigits) {
  const Eigen::Vector3i v[4] = {{9, 9, 9}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}};
  EXPECT_EQ(computeTetraKey(v), 0x6444644460ull);
  const Eigen::Vector3i w[4] = {{0, 0, 0}, {-4, 4, 0}, {-3, 1, 3}, {-1, 3, 3}};
  EXPECT_EQ(computeTetraKey(w), 0x0841573770ull);
}

TEST(TetraConfiguration, PackAndUnpack) {
  Complex c;
  for (int s = 0; s < 8; ++s) c.vertex[s] = 100 + s;
  EXPECT_EQ(c.tetraCount(), 0);  // a new complex has no tetrahedra
  std::vector<Tetra> tetras(3);
  for (int i = 0; i < 3; ++i) {
    tetras[i].v[0] = i;
    tetras[i].v[1] = 7;
    tetras[i].v[2] = 3;
    tetras[i].v[3] = 5;
    tetras[i].type = 348 + i;
  }
  c.packTetras(tetras);
  EXPECT_EQ(c.tetraList().slots[1], 0x1735);
  EXPECT_EQ(c.tetraCount(), 3);
  Tetra out;
  ASSERT_TRUE(c.tetraSlots(out, 1));
  EXPECT_EQ(out.v[0], 1);
  EXPECT_EQ(out.v[3], 5);
  EXPECT_EQ(out.type, 349);
  EXPECT_FALSE(c.tetraSlots(out, 3));

  // The same list is stored once; another list gets another entry.
  Complex same, other;
  same.packTetras(tetras);
  EXPECT_EQ(same.tetras, c.tetras);
  tetras[2].type = 400;
  other.packTetras(tetras);
  EXPECT_NE(other.tetras, c.tetras);
  EXPECT_EQ(c.tetraList().type[2], 350);

  // Six tetrahedra fill the list; index 6 is past the end.
  tetras.resize(6, tetras[0]);
  c.packTetras(tetras);
  EXPECT_EQ(c.tetraCount(), 6);
  EXPECT_TRUE(c.tetraSlots(out, 5));
  EXPECT_FALSE(c.tetraSlots(out, 6));

  // Lists that no complex can hold are refused.
  tetras.resize(7, tetras[0]);
  EXPECT_THROW(c.packTetras(tetras), std::runtime_error);
  tetras.resize(1);
  tetras[0].v[2] = 8;
  EXPECT_THROW(c.packTetras(tetras), std::runtime_error);
}

TEST(TetraConfiguration, ListsAreSharedAcrossThreads) {
  // Threads interning the same lists at once all get the same indices.
  std::vector<std::uint32_t> got(64 * 32);
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < int(got.size()); ++i) {
    Tetra t;
    t.v[0] = 0; t.v[1] = 1; t.v[2] = 2; t.v[3] = 3;
    t.type = 1 + i % 64;
    Complex c;
    c.packTetras(&t, 1);
    got[std::size_t(i)] = c.tetras;
  }
  for (int i = 64; i < int(got.size()); ++i) EXPECT_EQ(got[std::size_t(i)], got[std::size_t(i % 64)]);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(TetraListTable::instance()[got[std::size_t(i)]].type[0], 1 + i);
}
