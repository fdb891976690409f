// Dual grid construction on hand-built balanced octrees.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <omp.h>

#include "dualgrid/dualgrid.h"
#include "dualgrid_test_trees.h"
#include "support/thread_count.h"

using namespace vorlax;

using namespace dualgrid_test;

namespace {

std::vector<std::vector<std::int32_t>> complexVertices(const DualGrid& grid) {
  std::vector<std::vector<std::int32_t>> out;
  for (const Complex& c : grid.complexes) out.emplace_back(c.vertex, c.vertex + 8);
  return out;
}

int activeBits(const DualGrid& grid) {
  int n = 0;
  for (auto w : grid.active) n += __builtin_popcount(w);
  return n;
}

}  // namespace

TEST(DualGrid, UniformTreeHasOneRegularComplexPerInnerCorner) {
  auto tree = uniformTree(3);
  auto grid = DualGrid::createDualGrid(tree, 3);
  EXPECT_EQ(grid->active_voxels_count, 512);
  EXPECT_EQ(activeBits(*grid), 512);
  // Corners on the cube's border have a missing neighbour.
  EXPECT_EQ(grid->complexes.size(), 343u);
  EXPECT_EQ(grid->tetraCount(), 343 * 5);
  for (const Complex& c : grid->complexes) {
    EXPECT_EQ(c.tetraCount(), 5);
  }
  const double side = 7.0 / 8.0 * tree->voxel_size[0];
  EXPECT_NEAR(totalTetraVolume(*grid), side * side * side, 1e-5);
  ASSERT_EQ(grid->level_ranges.size(), 1u);
  EXPECT_EQ(grid->level_ranges[0], (std::pair<std::uint64_t, std::uint64_t>(0, 512)));
}

TEST(DualGrid, MixedDepthComplexesFillTheDualRegionAtEveryLevel) {
  // The tetrahedra of all complexes cover the region between the centres of
  // the outermost voxels exactly once, whatever the mix of depths.
  auto tree = nestedTree();
  const double side = 7.0 / 8.0 * tree->voxel_size[0];
  for (int level = 2; level <= 6; ++level) {
    SCOPED_TRACE(level);
    auto grid = DualGrid::createDualGrid(tree, level);
    const double expected = level < 3 ? std::pow(double(tree->voxel_size[0]) * (1 - 1.0 / (1 << level)), 3)
                                      : side * side * side;
    EXPECT_NEAR(totalTetraVolume(*grid), expected, 1e-5);
    std::size_t complexes = 0, tetras = 0;
    DualGrid::countDualGridComplexesAndTetras(complexes, tetras, *tree, level);
    EXPECT_EQ(complexes, grid->complexes.size());
    EXPECT_EQ(std::int64_t(tetras), grid->tetraCount());
  }
}

TEST(DualGrid, ComplexesAreProducedOnceAndIndependentlyOfThreads) {
  auto tree = nestedTree();
  auto gridWith = [&](int threads) {
    const test_support::ThreadCount count(threads);
    return DualGrid::createDualGrid(tree, 5);
  };
  auto one = gridWith(1);
  auto two = gridWith(2);
  const auto a = complexVertices(*one);
  const auto b = complexVertices(*two);
  EXPECT_EQ(a, b);  // same complexes, same order
  EXPECT_EQ(std::set<std::vector<std::int32_t>>(a.begin(), a.end()).size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    Tetra s, t;
    for (int k = 0; one->unpackTetra(one->complexes[i], k, s); ++k) {
      ASSERT_TRUE(two->unpackTetra(two->complexes[i], k, t));
      EXPECT_TRUE(std::equal(s.v, s.v + 4, t.v) && s.type == t.type && s.weight == t.weight);
    }
    EXPECT_EQ(one->complexes[i].tetraCount(), two->complexes[i].tetraCount());
  }
}

TEST(DualGrid, CoarserFaceNeighbourRepeatsInSlots) {
  auto tree = cornerTree();
  auto grid = DualGrid::createDualGrid(tree, 4);
  // Depth-4 voxels next to depth-3 leaves produce complexes with repeated
  // slots; every complex has 2..6 tetrahedra and a valid type for each.
  int repeated = 0;
  for (const Complex& c : grid->complexes) {
    std::set<std::int32_t> distinct(c.vertex, c.vertex + 8);
    if (distinct.size() < 8) ++repeated;
    EXPECT_GE(c.tetraCount(), 2);
    Tetra t;
    for (int i = 0; grid->unpackTetra(c, i, t); ++i) {
      EXPECT_LT(t.type, 513);
      EXPECT_EQ(std::set<std::int32_t>(t.v, t.v + 4).size(), 4u);
    }
  }
  EXPECT_GT(repeated, 0);
  // Level 4 holds the depth-4 nodes and the depth-3 leaves.
  ASSERT_EQ(grid->level_ranges.size(), 2u);
  EXPECT_EQ(keyLevel(tree->node_data.keys[grid->level_ranges[0].first]), 4);
  EXPECT_EQ(keyLevel(tree->node_data.keys[grid->level_ranges[1].first]), 3);
  EXPECT_EQ(grid->active_voxels_count, 64 + 512 - 8);
  for (std::size_t k = 0; k + 1 < tree->node_data.keys.size(); ++k)
    ASSERT_EQ(grid->activeIndex(k + 1), grid->activeIndex(k) + int(grid->isActive(k)));
  EXPECT_EQ(grid->activeIndex(0), 0);
}

TEST(DualGrid, NeighbourhoodAtBorderAndAcrossDepths) {
  auto tree = cornerTree();
  const auto& keys = tree->node_data.keys;
  std::uint32_t idx[27];
  std::uint64_t nk[27];
  // The depth-4 voxel at (3, 0, 0): -x side is depth 4, +x side a depth-3
  // leaf, the -y/-z sides are outside the cube.
  Octree::Coord c;
  c.x = 3;
  c.y = 0;
  c.z = 0;
  c.level = 4;
  const std::uint64_t key = Octree::computeKey(c);
  dualgrid_internal::getVoxelNeighbourhood(idx, nk, key, c, *tree, 4);
  EXPECT_EQ(nk[13], key);
  EXPECT_EQ(keys[idx[13]], key);
  EXPECT_EQ(nk[0], 0u);  // (-1, -1, -1): outside
  EXPECT_EQ(idx[0], 0u);
  EXPECT_EQ(keyLevel(nk[9 * 0 + 3 * 1 + 1]), 4);  // -x
  const std::uint64_t px = nk[9 * 2 + 3 * 1 + 1];  // +x: the coarser leaf
  EXPECT_EQ(keyLevel(px), 3);
  EXPECT_EQ(nk[9 * 2 + 3 * 2 + 1], px);  // +x+y lies in the same coarse leaf
  // The root has no neighbourhood at all.
  Octree::Coord root;
  dualgrid_internal::getVoxelNeighbourhood(idx, nk, 1, root, *tree, 0);
  for (int j = 0; j < 27; ++j) EXPECT_EQ(nk[j], 0u);
}

TEST(DualGrid, InitialValuesFromVoxelRecords) {
  auto tree = uniformTree(2);
  auto& nd = tree->node_data;
  // Node 0: histogram mass at bin centres 0.75 and 1.25, normal +z.
  Voxel with_data;
  with_data.distance_hist[5] = floatToHalfNearest(2.f);
  with_data.distance_hist[6] = floatToHalfNearest(2.f);
  with_data.orientations[0].theta = 0;
  with_data.orientations[0].weight = floatToHalfNearest(3.f);
  with_data.hist_sum = floatToHalfNearest(4.f);
  nd.histograms[0] = with_data;
  // Node 1: data but an empty histogram and no orientation.
  Voxel empty;
  empty.hist_sum = floatToHalfNearest(1.f);
  empty.r = floatToHalfNearest(1.f);
  nd.histograms[1] = empty;
  nd.scale[0] = 0.5f;
  auto grid = DualGrid::createDualGrid(tree, 2);
  const Eigen::Vector4f v0 = grid->values[0];
  EXPECT_NEAR(v0.w(), 0.5f * (0.75f + 1.25f) / 2.f, 1e-6);
  EXPECT_NEAR(v0.z(), 1.f, 1e-6);
  EXPECT_NEAR(v0.head<2>().norm(), 0.f, 1e-6);
  EXPECT_EQ(grid->values[1], Eigen::Vector4f::Zero());
  // hist_sum -1: no data, but still a vertex.
  EXPECT_EQ(grid->values[2], Eigen::Vector4f::Zero());
  EXPECT_TRUE(grid->isActive(2));
}

TEST(DualGrid, FloatPositionIsTheVoxelCentre) {
  auto tree = uniformTree(3);
  DualGrid grid;
  grid.cell_size = tree->voxel_size[kMaxLevel];
  for (int i = 0; i < 3; ++i) grid.offset[i] = tree->coord_offset[i];
  for (std::uint64_t key : {std::uint64_t(1), std::uint64_t(9), tree->node_data.keys[17]}) {
    const Eigen::Vector3f expected = tree->computeVoxelCenter(Octree::computeCoord(key));
    EXPECT_TRUE(grid.computeFloatPosition(key).isApprox(expected, 1e-5f)) << key;
  }
}

TEST(DualGrid, RemoveInvalidKeepsOrder) {
  std::vector<int> data = {1, 2, 3, 4, 5};
  dualgrid_internal::remove_invalid(data, std::vector<char>{1, 0, 1, 0, 1});
  EXPECT_EQ(data, (std::vector<int>{1, 3, 5}));
}

TEST(DualGrid, DumpsWriteDenseRecordsAndStopAtMissingAncestors) {
  auto tree = cornerTree();
  auto grid = DualGrid::createDualGrid(tree, 3);
  for (std::size_t k = 0; k < grid->values.size(); ++k) grid->values[k] = Eigen::Vector4f(0, 0, 0, float(k));
  const std::string file = ::testing::TempDir() + "h5_dump.bin";
  dumpOctree(*grid, file, 2);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 1024u);
  // Cell (1, 0, 0) of depth 2 is a node of the tree.
  float rec[4];
  std::memcpy(rec, bytes.data() + 16 * 1, 16);
  Octree::Coord c;
  c.x = 1;
  c.level = 2;
  EXPECT_EQ(rec[3], float(tree->findNodeIndex(Octree::computeKey(c))));

  // A tree without a root whose depth-1 nodes cover half the cube: cells
  // outside them have no ancestor and stay zero instead of looping.
  auto rootless = std::make_shared<Octree>(Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 1, 1));
  for (std::uint64_t k : {11u, 10u, 9u, 8u}) {
    rootless->node_data.keys.push_back(k);
    rootless->node_data.is_leaf.push_back(true);
    rootless->node_data.scale.push_back(1.f);
  }
  DualGrid g;
  g.octree = rootless;
  g.values.assign(4, Eigen::Vector4f::Constant(7.f));
  dumpOctree(g, file, 2);
  std::ifstream in2(file, std::ios::binary);
  std::vector<char> b2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  ASSERT_EQ(b2.size(), 1024u);
  float first[4], last[4];
  std::memcpy(first, b2.data(), 16);
  std::memcpy(last, b2.data() + 1008, 16);
  EXPECT_EQ(first[3], 7.f);  // z = 0 half: covered
  EXPECT_EQ(last[3], 0.f);   // z = 1 half: no node
  std::remove(file.c_str());

  // The octree view writes a PLY file.
  visualizeOctree(*grid, ::testing::TempDir() + "/h5_octree.ply", 3);
  std::ifstream ply(::testing::TempDir() + "/h5_octree.ply");
  std::string magic;
  std::getline(ply, magic);
  EXPECT_EQ(magic, "ply");
}
