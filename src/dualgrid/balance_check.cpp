#include "dualgrid/balance_check.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "dualgrid/dualgrid_detail.h"

namespace vorlax {

namespace dualgrid_internal {
namespace {

enum class TreeFault { kNone, kInnerLeafLevel, kMissingChild, kUnbalanced };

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
  if (c.level < 2) return TreeFault::kNone;

  // Every cell next to this node at its own depth must exist: those with
  // the same parent do, the others are children of the seven cells one
  // level up that touch the parent's corner where this node sits. With all
  // inner nodes complete, those seven must exist and be inner nodes.
  const Octree::Coord parent = Octree::computeCoord(parentKey(key));
  const std::int64_t n = std::int64_t(1) << parent.level;
  const int step[3] = {(c.x & 1) ? 1 : -1, (c.y & 1) ? 1 : -1, (c.z & 1) ? 1 : -1};
  for (int corner = 1; corner < 8; ++corner) {
    const std::int64_t x = parent.x + ((corner & 1) ? step[0] : 0);
    const std::int64_t y = parent.y + ((corner & 2) ? step[1] : 0);
    const std::int64_t z = parent.z + ((corner & 4) ? step[2] : 0);
    if (x < 0 || y < 0 || z < 0 || x >= n || y >= n || z >= n) continue;
    const std::uint64_t cell =
        Octree::computeKey(Octree::Coord{std::int32_t(x), std::int32_t(y), std::int32_t(z), parent.level});
    const std::int64_t found = lookup.find(cell);
    if (found < 0 || octree.node_data.is_leaf[std::size_t(found)]) {
      missing = cell;
      return TreeFault::kUnbalanced;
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

namespace {

// The first fault among the nodes `checks` selects, as a message; counts the
// nodes it selects and their inner ones.
template <typename Checks>
std::string firstFault(const Octree& octree, Checks&& checks, std::uint64_t& nodes, std::uint64_t& inner_nodes) {
  using namespace dualgrid_internal;
  const auto& keys = octree.node_data.keys;
  const auto& is_leaf = octree.node_data.is_leaf;
  const std::int64_t n = std::int64_t(keys.size());
  if (n == 0 || keys.back() != 1) return "the octree has no root node";
  if (is_leaf.size() != keys.size()) return "the octree's leaf flags do not match its nodes";

  const NodeLookup lookup(keys);
  std::int64_t first_fault = n;
  std::int64_t inner = 0, checked = 0;
#pragma omp parallel for schedule(dynamic, 4096) reduction(min : first_fault) reduction(+ : inner, checked)
  for (std::int64_t i = 0; i < n; ++i) {
    if (!checks(std::size_t(i))) continue;
    ++checked;
    if (!is_leaf[std::size_t(i)]) ++inner;
    std::uint64_t missing = 0;
    if (i < first_fault && nodeFault(octree, lookup, std::size_t(i), missing) != TreeFault::kNone) first_fault = i;
  }
  nodes = std::uint64_t(checked);
  inner_nodes = std::uint64_t(inner);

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
        return "the octree is not balanced: inner node " + node + " touches the cell " +
               describe(Octree::computeCoord(missing)) +
               ", which is not split, so leaves more than one level apart touch there";
    }
  }
  return std::string();
}

}  // namespace

std::string treeCountProblem(std::uint64_t nodes, std::uint64_t inner) {
  // With all children of all inner nodes present, every other node must be
  // one of those children: then no node hangs below a leaf or lacks a parent.
  if (nodes != 1 + 8 * inner)
    return "the octree is damaged: it has " + std::to_string(nodes) + " nodes where its " + std::to_string(inner) +
           " inner nodes and the root account for " + std::to_string(1 + 8 * inner);
  return std::string();
}

std::string octreeBalanceProblem(const Octree& octree) {
  std::uint64_t nodes = 0, inner = 0;
  const std::string fault = firstFault(octree, [](std::size_t) { return true; }, nodes, inner);
  return fault.empty() ? treeCountProblem(nodes, inner) : fault;
}

std::string octreeShareBalanceProblem(const Octree& share, const std::vector<std::uint32_t>& owned,
                                      std::uint64_t& own_nodes, std::uint64_t& own_inner, int max_depth) {
  if (owned.size() * 32 < share.node_data.keys.size())
    throw std::logic_error("octreeShareBalanceProblem: the owned nodes are not those of the share");
  const auto& keys = share.node_data.keys;
  const auto& is_leaf = share.node_data.is_leaf;
  return firstFault(
      share,
      [&](std::size_t i) {
        return ((owned[i >> 5] >> (i & 31)) & 1u) && (is_leaf[i] || keyLevel(keys[i]) < max_depth);
      },
      own_nodes, own_inner);
}

}  // namespace vorlax
