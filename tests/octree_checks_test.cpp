/*
 * Exercises the two octree consistency checks, which return their findings as message strings, on
 * small hand-built trees. The attribute check runs on a map holding packed leaf flags and original
 * levels, the final check on a map holding indices into the descending key vector. Tests start
 * from a valid tree, break chosen entries and compare the whole message list, so an extra or
 * missing report fails too.
 */
#include "build/octree_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vorlax;


using build_tree_internal::checkFinalTree;
using build_tree_internal::checkTreeAttributes;

namespace {

std::uint32_t attr(int leaf, int original_level) {
  NodeAttribute a;
  a.leaf = std::uint8_t(leaf);
  a.original_level = std::uint8_t(original_level);
  return a.toValue();
}

// Fills node_data.keys (descending) and the map with matching indices.
void makeFinalTree(Octree& octree, std::vector<std::uint64_t> keys) {
  octree.node_data.keys = keys;
  for (std::size_t i = 0; i < keys.size(); ++i) octree.hashmap.insert(keys[i], std::uint32_t(i));
  // With -1 in each slot no node refers to a histogram, which agrees with the empty histogram
  // store.
  octree.node_data.histogram_idx.assign(keys.size(), -1);
}

// The root key is 1 and its children are 1 * 8 + j, so 8 to 15; descending order puts the root
// last.
std::vector<std::uint64_t> rootAndChildren() {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k = 15; k >= 8; --k) keys.push_back(k);
  keys.push_back(1);
  return keys;
}

}  // namespace

TEST(CheckTreeAttributes, ReportsWrongLeafFlagsAndIllegalLevels) {
  Octree octree;
  const std::uint64_t deep = ~std::uint64_t(0);  // level 21: a leaf without looking at children
  octree.hashmap.insert(1, attr(0, 255));
  for (std::uint64_t k = 8; k < 16; ++k) octree.hashmap.insert(k, attr(1, 1));
  octree.hashmap.update(9, attr(0, 1));    // no children but not a leaf
  octree.hashmap.update(10, attr(1, 22));  // illegal level
  octree.hashmap.update(11, attr(1, 255)); // legal "none"
  octree.hashmap.insert(deep, attr(1, 21));
  {
    auto fatal = checkTreeAttributes(octree);
    // Sorting frees the comparison from the order in which the check visits the map.
    std::sort(fatal.begin(), fatal.end());
    EXPECT_EQ(fatal, (std::vector<std::string>{"illegal level attribute: key 10 original_level=22",
                                               "leaf flag is wrong: key 9"}));
  }
  octree.hashmap.update(1, attr(1, 255));  // root with children flagged as leaf
  octree.hashmap.update(9, attr(1, 1));
  // Key 10 sits at level 1, yet original level 3 passes, since it lies in the legal range.
  octree.hashmap.update(10, attr(1, 3));
  octree.hashmap.erase(deep);
  EXPECT_EQ(checkTreeAttributes(octree), std::vector<std::string>{"leaf flag is wrong: key 1"});
}

TEST(CheckFinalTree, OneNodeTreeIsClean) {
  Octree octree;
  makeFinalTree(octree, {1});
  octree.node_data.is_leaf = {true};
  EXPECT_TRUE(checkFinalTree(octree).empty());
}

TEST(CheckFinalTree, EmptyTreeReportsOnlyEmptyKeys) {
  Octree octree;
  EXPECT_EQ(checkFinalTree(octree), std::vector<std::string>{"keys vector is empty"});
}

TEST(CheckFinalTree, ReportsEachKindOfViolation) {
  Octree octree;
  makeFinalTree(octree, rootAndChildren());
  EXPECT_TRUE(checkFinalTree(octree).empty());
  // Index 0 holds 15: give it a wrong index, drop 14 from the map, add an
  // orphan grandchild and an incomplete family below 13.
  octree.hashmap.update(15, 3);
  octree.hashmap.erase(14);
  // Key 106 is a child of 13, giving it one child instead of none or eight.
  octree.hashmap.insert(13 * 8 + 2, 99);
  // The key is 517 and its parent would be 64. No message names this orphan; it shows only in the
  // size mismatch, 9 - 1 + 2 = 10 against 9.
  octree.hashmap.insert(std::uint64_t(1) << 9 | 5, 98);  // level 3, parent at level 2 absent
  const auto fatal = checkFinalTree(octree);
  const std::vector<std::string> expected{
      "size mismatch for hashmap and keys vector\nhashmap.size() = 10   keys.size() = 9",
      "wrong index for key '15' in hashmap",
      "key 14 not found in hashmap",
      "key '13' has 1 child nodes",
      "key '1' has 7 child nodes",
  };
  EXPECT_EQ(fatal, expected);
}

TEST(CheckFinalTree, OrderDuplicatesParentsAndHistogramReferences) {
  Octree octree;
  makeFinalTree(octree, rootAndChildren());
  // 15 14 13 12 12 10 8 9 1: a duplicate and an inversion (whose two
  // entries then also hold the wrong indices).
  octree.node_data.keys[4] = 12;
  // Key 11 stays in the map, so the sizes still match and the root keeps eight children; neither
  // is reported.
  std::swap(octree.node_data.keys[6], octree.node_data.keys[7]);
  octree.node_data.histograms.resize(4);
  // Of the four records, 0 is used three times but counts once as multiply referenced, 2 is used
  // once, and 1 and 3 are unreachable. Index 7 is out of range.
  octree.node_data.histogram_idx = {0, 0, 0, 2, -1, 7, -1, -1, -1};
  EXPECT_EQ(checkFinalTree(octree), (std::vector<std::string>{
                      "wrong index for key '8' in hashmap",
                      "wrong index for key '9' in hashmap",
                      "duplicate key found :12",
                      "keys vector is not sorted",
                      "illegal histogram_idx! histogram_idx=7   stored histograms 4",
                      "unreachable_histograms=2  histograms_with_multiple_references=1",
                  }));
}
