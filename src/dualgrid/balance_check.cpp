#include "dualgrid/balance_check.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>

#include "dualgrid/dualgrid_detail.h"

namespace dualgrid_internal {
namespace {

enum class TreeFault { kNone, kInnerLeafLevel, kMissingChild, kMissingNeighbour };

// The first fault of node i, with the key of the missing node.
TreeFault nodeFault(const Octree& octree, const NodeLookup& lookup, std::size_t i, std::uint64_t& missing) {
  const std::uint64_t key = octree.node_data.keys[i];
  if (octree.node_data.is_leaf[i]) return TreeFault::kNone;
  const Octree::Coord c = Octree::computeCoord(key);
  if (c.level >= kMaxLevel) return TreeFault::kInnerLeafLevel;

  // Children are consecutive node indices, child 7 first.
  const std::int64_t child0 = lookup.find(childKey(key, 0));
  for (unsigned k = 0; k < 8; ++k) {
    if (lookup.findChild(child0, key, k) < 0) {
      missing = childKey(key, k);
      return TreeFault::kMissingChild;
    }
  }
  if (c.level == 0) return TreeFault::kNone;

  const std::int64_t n = std::int64_t(1) << c.level;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dz = -1; dz <= 1; ++dz) {
        const std::int64_t x = c.x + dx, y = c.y + dy, z = c.z + dz;
        if ((dx == 0 && dy == 0 && dz == 0) || x < 0 || y < 0 || z < 0 || x >= n || y >= n || z >= n) continue;
        const std::uint64_t neighbour =
            Octree::computeKey(Octree::Coord{std::int32_t(x), std::int32_t(y), std::int32_t(z), c.level});
        if (lookup.find(neighbour) < 0) {
          missing = neighbour;
          return TreeFault::kMissingNeighbour;
        }
      }
    }
  }
  return TreeFault::kNone;
}

std::string describe(const Octree::Coord& c) {
  std::ostringstream out;
  out << "(" << c.x << ", " << c.y << ", " << c.z << ") at depth " << c.level;
  return out.str();
}

}  // namespace
}  // namespace dualgrid_internal

std::string octreeBalanceProblem(const Octree& octree) {
  using namespace dualgrid_internal;
  const auto& keys = octree.node_data.keys;
  const auto& is_leaf = octree.node_data.is_leaf;
  const std::int64_t n = std::int64_t(keys.size());
  if (n == 0 || keys.back() != 1) return "the octree has no root node";
  if (is_leaf.size() != keys.size()) return "the octree's leaf flags do not match its nodes";

  const NodeLookup lookup(keys);
  std::int64_t first_fault = n;
  std::int64_t inner = 0;
#pragma omp parallel for schedule(dynamic, 4096) reduction(min : first_fault) reduction(+ : inner)
  for (std::int64_t i = 0; i < n; ++i) {
    if (!is_leaf[std::size_t(i)]) ++inner;
    std::uint64_t missing = 0;
    if (i < first_fault && nodeFault(octree, lookup, std::size_t(i), missing) != TreeFault::kNone) first_fault = i;
  }

  if (first_fault < n) {
    std::uint64_t missing = 0;
    const TreeFault fault = nodeFault(octree, lookup, std::size_t(first_fault), missing);
    const std::string node = describe(Octree::computeCoord(keys[std::size_t(first_fault)]));
    switch (fault) {
      case TreeFault::kInnerLeafLevel:
        return "the octree is damaged: node " + node + " is marked as inner but lies at the deepest depth";
      case TreeFault::kMissingChild:
        return "the octree is not complete: inner node " + node + " lacks its child " +
               describe(Octree::computeCoord(missing));
      default:
        return "the octree is not balanced: inner node " + node + " has no neighbour cell " +
               describe(Octree::computeCoord(missing)) +
               ", so leaves of more than one level apart touch there";
    }
  }
  // With all children of all inner nodes present, every other node must be
  // one of those children: then no node hangs below a leaf or lacks a parent.
  if (n != 1 + 8 * inner)
    return "the octree is damaged: it has " + std::to_string(n) + " nodes where its " + std::to_string(inner) +
           " inner nodes and the root account for " + std::to_string(1 + 8 * inner);
  return std::string();
}
