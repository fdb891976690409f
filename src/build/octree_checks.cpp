/*
 * Derives parent flags from sorted node keys and checks an octree for broken structure. Both
 * checks collect descriptions of what they find instead of throwing, so an empty list means they
 * found nothing. They belong to different phases of the node map: checkTreeAttributes decodes the
 * map's values as node attributes, while checkFinalTree expects them to be indices into the key
 * vector, as initNodeData leaves them when it keeps the map.
 */
#include "build/octree_checks.h"

#include <string>

#include <utility>
#include <vector>

#include "util/logging.h"

namespace vorlax {

namespace build_tree_internal {

namespace {

bool anyChildPresent(const Octree::HashMap& map, std::uint64_t key) {
  // A key at the deepest level has no bits left for another child index, so childKey must not be
  // called on it.
  if (keyLevel(key) >= kMaxLevel) return false;
  for (unsigned c = 0; c < 8; ++c)
    if (map.contains(childKey(key, c))) return true;
  return false;
}

}  // namespace

// Merge pass over descending keys: the parents then come in non-ascending order, so p only moves
// forward. A parent's key is smaller than its child's, hence p can start at first, and it may run
// past last, so flags needs an entry for every key. Flags are only set, so the caller clears them
// beforehand.
void markParents(const std::vector<std::uint64_t>& keys, std::size_t first, std::size_t last,
                 std::vector<std::uint8_t>& flags, const std::vector<std::uint8_t>* skip) {
  const std::size_t n = keys.size();
  std::size_t p = first;
  for (std::size_t i = first; i < last; ++i) {
    const std::uint64_t key = keys[i];
    if (key <= 1 || (skip != nullptr && (*skip)[i])) continue;
    const std::uint64_t parent = parentKey(key);
    while (p < n && keys[p] > parent) ++p;
    if (p < n && keys[p] == parent) flags[p] = 1;
  }
}

std::vector<std::string> checkTreeAttributes(Octree& octree) {
  std::vector<std::string> problems;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
  {
    // The table lock is confined to this block, because the look-ups in the loop below take the
    // map's own locks.
    auto locked = octree.hashmap.lock_table();
    entries.reserve(locked.size());
    for (const auto& kv : locked) entries.emplace_back(kv.first, kv.second);
  }
  for (const auto& entry : entries) {
    const std::uint64_t key = entry.first;
    const NodeAttribute attr = NodeAttribute::fromValue(entry.second);
    const bool has_children = anyChildPresent(octree.hashmap, key);
    if ((has_children && attr.leaf == 1) || (!has_children && attr.leaf == 0))
      problems.push_back("leaf flag is wrong: key " + std::to_string(key));
    // Levels 0 to 21 name a cell edge and 255 means none, which leaves 22 to 254 illegal.
    if (attr.original_level >= 22 && attr.original_level <= 254)
      problems.push_back("illegal level attribute: key " + std::to_string(key) +
                         " original_level=" + std::to_string(int(attr.original_level)));
  }
  return problems;
}

std::vector<std::string> checkFinalTree(Octree& octree) {
  std::vector<std::string> problems;
  const auto& keys = octree.node_data.keys;
  const auto& map = octree.hashmap;
  const std::size_t n = keys.size();
  auto quoted = [](std::uint64_t key) { return "'" + std::to_string(key) + "'"; };

  if (map.size() != n)
    problems.push_back("size mismatch for hashmap and keys vector\nhashmap.size() = " + std::to_string(map.size()) +
                       "   keys.size() = " + std::to_string(n));
  if (n == 0) problems.push_back("keys vector is empty");

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = keys[i];
    std::uint32_t v = 0;
    // The index is range-tested before it is used on keys. Together with equal sizes and no
    // duplicates, this shows that map and vector hold the same nodes.
    if (!map.find(key, v)) {
      problems.push_back("key " + std::to_string(key) + " not found in hashmap");
    } else if (v >= n || keys[v] != key) {
      problems.push_back("wrong index for key " + quoted(key) + " in hashmap");
    }
  }

  for (std::size_t i = 1; i < n; ++i) {
    if (keys[i - 1] == keys[i])
      problems.push_back("duplicate key found :" + std::to_string(keys[i]));
    else if (keys[i - 1] < keys[i])
      problems.push_back("keys vector is not sorted");
  }

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = keys[i];
    if (key != 1 && !map.contains(parentKey(key))) problems.push_back("key " + quoted(key) + " has no parent");
    if (keyLevel(key) < kMaxLevel) {
      int count = 0;
      for (unsigned c = 0; c < 8; ++c) count += map.contains(childKey(key, c)) ? 1 : 0;
      // computeScaleFunction reads the children as eight consecutive entries, so a partial family
      // would make it average unrelated nodes.
      if (count != 0 && count != 8)
        problems.push_back("key " + quoted(key) + " has " + std::to_string(count) + " child nodes");
    }
  }

  const auto& histogram_idx = octree.node_data.histogram_idx;
  const std::size_t records = octree.node_data.histograms.size();
  // Counts the nodes that name each histogram; exactly one is expected. With three records and
  // indices 0, 0, 2, -1 the counts are 2, 0, 1: one unreachable, one with multiple references.
  std::vector<std::uint32_t> references(records, 0);
  for (const std::int32_t h : histogram_idx) {
    if (h == -1) continue;
    if (h < 0 || static_cast<std::size_t>(h) >= records) {
      problems.push_back("illegal histogram_idx! histogram_idx=" + std::to_string(h) + "   stored histograms " +
                         std::to_string(records));
      // Skipping here keeps the increment below within references.
      continue;
    }
    ++references[h];
  }
  std::size_t unreachable = 0, multiple = 0;
  for (const std::uint32_t r : references) {
    if (r == 0) ++unreachable;
    if (r >= 2) ++multiple;
  }
  if (unreachable != 0 || multiple != 0)
    problems.push_back("unreachable_histograms=" + std::to_string(unreachable) +
                       "  histograms_with_multiple_references=" + std::to_string(multiple));
  return problems;
}

}  // namespace build_tree_internal

}  // namespace vorlax
