// Keys, coordinates, the octree cube geometry and keys held compressed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "octree/octree.h"
#include "util/parked_array.h"

using namespace vorlax;

using Coord = Octree::Coord;

TEST(OctreeKeys, KnownKeysAndInvalidCoordinates) {
  struct Case {
    Coord c;
    std::uint64_t key;
  } cases[] = {
      {{0, 0, 0, 0}, 1},
      {{1, 0, 0, 1}, 9},
      {{0, 1, 0, 1}, 10},
      {{0, 0, 1, 1}, 12},
      {{1, 1, 1, 1}, 15},
      {{(1 << 21) - 1, (1 << 21) - 1, (1 << 21) - 1, 21}, ~std::uint64_t(0)},
      {{0, 0, 0, 22}, 0},
      {{-1, 0, 0, 3}, 0},
      {{0, 0, 8, 3}, 0},
      {{2, 0, 0, 1}, 0},
      {{0, 0, 0, -1}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Octree::computeKey(c.c), c.key) << c.c.x << "," << c.c.y << "," << c.c.z << " @" << c.c.level;
  }
  EXPECT_EQ(Octree::computeCoord(std::uint64_t(1)), (Coord{0, 0, 0, 0}));
  EXPECT_EQ(parentKey(9), 1u);
  for (unsigned c = 0; c < 8; ++c) EXPECT_EQ(childKey(1, c), 8u + c);
  EXPECT_EQ(keyLevel(~std::uint64_t(0)), 21);
}

TEST(OctreeKeys, RoundTripAtEveryLevel) {
  std::mt19937 rng(7);
  for (int level = 0; level <= 21; ++level) {
    std::uniform_int_distribution<std::int32_t> d(0, (1 << level) - 1);
    for (int i = 0; i < 500; ++i) {
      Coord c{d(rng), d(rng), d(rng), level};
      const std::uint64_t key = Octree::computeKey(c);
      ASSERT_NE(key, 0u);
      EXPECT_EQ(keyLevel(key), level);
      EXPECT_EQ(Octree::computeCoord(key), c);
      if (level > 0) {
        Coord parent{c.x >> 1, c.y >> 1, c.z >> 1, level - 1};
        EXPECT_EQ(parentKey(key), Octree::computeKey(parent));
      }
    }
  }
}

TEST(OctreeGeometry, CubeFromBox) {
  Octree octree(Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 2, 1));
  EXPECT_FLOAT_EQ(octree.voxel_size[0], 2.2f);
  // The cube's lower corner maps to finest coordinate 0.
  const Eigen::Vector3f origin(-0.6f, -0.1f, -0.6f);
  const Eigen::Vector3f center = octree.computeVoxelCenter(Coord{0, 0, 0, 0});
  EXPECT_NEAR(center.x(), origin.x() + 1.1f, 1e-5);
  EXPECT_NEAR(center.y(), origin.y() + 1.1f, 1e-5);
  EXPECT_NEAR(center.z(), origin.z() + 1.1f, 1e-5);
  for (int l = 1; l <= 21; ++l) {
    EXPECT_NEAR(octree.voxel_size[l], 2.2 / double(1 << l), 1e-6 * 2.2 / double(1 << l));
    EXPECT_NEAR(octree.inv_voxel_size[l] * octree.voxel_size[l], 1.0, 1e-6);
  }
}

TEST(OctreeGeometry, PositionsToCells) {
  Octree octree(Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 2, 1));
  // The centre of a cell maps back to that cell at every level.
  std::mt19937 rng(3);
  for (int level = 0; level <= 21; ++level) {
    std::uniform_int_distribution<std::int32_t> d(0, (1 << level) - 1);
    for (int i = 0; i < 50; ++i) {
      Coord c{d(rng), d(rng), d(rng), level};
      EXPECT_EQ(octree.computeCoord(octree.computeVoxelCenter(c), level), c);
    }
  }
  // Levels above 21 behave as 21.
  const Eigen::Vector3f p(0.3f, 0.7f, 0.2f);
  EXPECT_EQ(octree.computeCoord(p, 25), octree.computeCoord(p, 21));
  // Far below the cube, non-finite, or beyond 32-bit cell indices: key 0.
  const float inf = std::numeric_limits<float>::infinity();
  const Eigen::Vector3f bad[] = {
      Eigen::Vector3f(-0.6f - 2 * octree.voxel_size[21], 0.5f, 0.5f),
      Eigen::Vector3f(0.5f, 5.f, 0.5f),
      Eigen::Vector3f(std::nanf(""), 0.5f, 0.5f),
      Eigen::Vector3f(0.5f, -inf, 0.5f),
      Eigen::Vector3f(1e30f, 0.5f, 0.5f),
      Eigen::Vector3f(0.5f, 0.5f, -1e12f),
  };
  for (const auto& q : bad)
    for (int level = 0; level <= 21; ++level) EXPECT_EQ(octree.computeKey(q, level), 0u) << q.transpose();
}

// Descending keys with gaps of every size, across several compression
// chunks, come back bit for bit; so do unordered keys, no keys at all and
// floats of every kind.
TEST(ParkedArray, ValuesComeBackAsTheyWere) {
  std::mt19937_64 rng(5);
  std::vector<std::uint64_t> descending(3'000'000);
  std::uint64_t key = ~std::uint64_t(0) >> 1;
  for (auto& k : descending) {
    k = key;
    key -= 1 + (rng() % 8 == 0 ? rng() % 100000 : 0);
  }
  std::vector<std::uint64_t> unordered(1000);
  for (auto& k : unordered) k = rng();
  std::vector<std::uint64_t> none;
  for (const std::vector<std::uint64_t>* original : {&descending, &unordered, &none}) {
    std::vector<std::uint64_t> keys = *original;
    {
      ParkedKeys parked(keys);
      EXPECT_TRUE(keys.empty());
      // Mostly neighbours: about a byte per key instead of eight.
      if (original == &descending) EXPECT_LT(parked.compressedBytes(), original->size() * 2);
      parked.restore();
      EXPECT_EQ(keys, *original);
      keys.assign(1, 7);  // a restored array is the caller's again
    }
    EXPECT_EQ(keys, std::vector<std::uint64_t>(1, 7));
    {
      ParkedKeys parked(keys);  // put back by the destructor
    }
    EXPECT_EQ(keys, std::vector<std::uint64_t>(1, 7));
  }
  std::vector<float> floats(2'500'000);
  std::uniform_real_distribution<float> real(-3.f, 3.f);
  for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = i % 3 ? real(rng) : float(i % 7);
  floats[5] = std::numeric_limits<float>::max();
  floats[6] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> copy = floats;
  {
    ParkedArray<float> parked(copy);
    EXPECT_TRUE(copy.empty());
    // Ranges read while parked, inside one chunk and across chunk ends.
    for (std::size_t first : {std::size_t(0), std::size_t(2'097'000), floats.size() - 10}) {
      std::vector<float> range(std::min<std::size_t>(2000, floats.size() - first));
      parked.copyRange(first, range.size(), range.data());
      EXPECT_EQ(std::memcmp(range.data(), floats.data() + first, range.size() * sizeof(float)), 0) << first;
    }
    std::vector<float> one(1);
    EXPECT_THROW(parked.copyRange(floats.size(), 1, one.data()), std::out_of_range);
  }
  ASSERT_EQ(copy.size(), floats.size());
  EXPECT_EQ(std::memcmp(copy.data(), floats.data(), floats.size() * sizeof(float)), 0);
}

// Kept compressed over several park and restore cycles (the solver's levels),
// the values come back each time; a copy that was dropped, or an array that
// changed size, is refused instead of bringing back stale values.
TEST(ParkedArray, ParkedAgainFromTheKeptCopy) {
  std::vector<std::uint64_t> original(2'000'000);
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = (original.size() - i) * 3;
  std::vector<std::uint64_t> keys = original;
  using Keep = ParkedKeys::KeepCompressed;
  {
    ParkedKeys parked(keys);
    for (int cycle = 0; cycle < 3; ++cycle) {
      parked.restore(Keep::kYes);
      EXPECT_EQ(keys, original) << cycle;
      parked.park();
      EXPECT_TRUE(keys.empty()) << cycle;
      std::uint64_t first = 0;
      parked.copyRange(0, 1, &first);
      EXPECT_EQ(first, original[0]);
    }
    parked.restore(Keep::kYes);
    keys.pop_back();
    EXPECT_THROW(parked.park(), std::logic_error);
    keys.push_back(original.back());
    parked.restore();  // drops the copy
    EXPECT_THROW(parked.park(), std::logic_error);
  }
  EXPECT_EQ(keys, original);
}
