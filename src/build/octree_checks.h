// Small helpers of the octree build and the two diagnostic consistency
// checks of the node map (Attribute phase) and of the finished tree.
// The checks return every violation they find (none for a consistent tree)
// and change nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "octree/octree.h"

namespace vorlax {

namespace build_tree_internal {

// First position in [first, last) (keys sorted descending) whose key is
// below 1 << (3*level): the end of the block of keys at levels >= level.
template <typename It>
It getLevelEnd(It first, It last, int level) {
  const std::uint64_t bound = std::uint64_t(1) << (3 * level);
  return std::partition_point(first, last, [bound](std::uint64_t k) { return k >= bound; });
}

// (a*b)^3; with a = sample scale and b = 1 / cell edge this is the weight of
// a sample in a cell.
inline float computePointWeight(float a, float b) {
  const float t = a * b;
  return t * t * t;
}

// Marks the parent of every key of keys[first, last) (descending, one or
// more levels) that is among keys[first, n): flags[p] = 1. Every key of a
// level exceeds every key of a coarser level, so the parents of descending
// keys descend too and one merge pass finds them. Keys whose `skip` flag is
// set (when given) name no parent.
void markParents(const std::vector<std::uint64_t>& keys, std::size_t first, std::size_t last,
                 std::vector<std::uint8_t>& flags, const std::vector<std::uint8_t>* skip = nullptr);

std::vector<std::string> checkTreeAttributes(Octree& octree);
std::vector<std::string> checkFinalTree(Octree& octree);

}  // namespace build_tree_internal

}  // namespace vorlax
