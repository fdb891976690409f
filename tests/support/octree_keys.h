// Keys of cells given by coordinates, for building test trees.
#pragma once

#include <cstdint>

#include "octree/octree.h"

using namespace vorlax;

namespace test_support {

inline std::uint64_t keyOf(int x, int y, int z, int level) {
  Octree::Coord c;
  c.x = x;
  c.y = y;
  c.z = z;
  c.level = level;
  return Octree::computeKey(c);
}

}  // namespace test_support
