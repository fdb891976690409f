/*
 * Picks the blocks with enough positions, numbers them in key order, unites neighbouring ones in a
 * disjoint-set forest and stores one group number per block key; groupOf is then a plain lookup.
 * Both tables hold their value plus one, because find answers 0 for an absent key.
 */
#include "build/block_groups.h"

#include <algorithm>

#include <boost/pending/disjoint_sets.hpp>

namespace vorlax {

// Keeps a reference to spacing, which groupOf uses again, so spacing must outlive this object.
BlockGroups::BlockGroups(const SampleSpacing& spacing, int level, std::uint32_t min_count)
    : spacing_(spacing), level_(level) {
  // The blocks taken, sorted so that the numbering does not depend on the
  // tables' order.
  std::vector<std::uint64_t> keys;
  spacing.forEachBlock(level, [&](std::uint64_t key, std::uint32_t count) {
    if (count >= min_count) keys.push_back(key);
  });
  std::sort(keys.begin(), keys.end());
  BlockCounts index_plus_one;
  for (std::size_t i = 0; i < keys.size(); ++i)
    index_plus_one.add(keys[i], BlockCounts::hash(keys[i]), static_cast<std::uint32_t>(i + 1));

  boost::disjoint_sets_with_storage<> sets(keys.size());
  // Corner coordinates run from 0 to 2^level inclusive, 0 to 8 at level 3, hence the > in the
  // bounds test below.
  const std::uint64_t last = std::uint64_t(1) << level;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Signed, so that a step of -1 from coordinate 0 gives -1 and is caught instead of wrapping
    // round.
    const std::int64_t x = std::int64_t(SampleSpacing::cornerOf(keys[i], 0)),
                       y = std::int64_t(SampleSpacing::cornerOf(keys[i], 1)),
                       z = std::int64_t(SampleSpacing::cornerOf(keys[i], 2));
    // Each pair of neighbours once: the 13 neighbours that follow in
    // (z, y, x) order.
    for (int dz = 0; dz <= 1; ++dz)
      for (int dy = dz ? -1 : 0; dy <= 1; ++dy)
        for (int dx = (dz || dy) ? -1 : 1; dx <= 1; ++dx) {
          const std::int64_t nx = x + dx, ny = y + dy, nz = z + dz;
          if (nx < 0 || ny < 0 || nx > std::int64_t(last) || ny > std::int64_t(last) || nz > std::int64_t(last))
            continue;
          // Zero means the neighbour was not taken; otherwise j - 1 is its index in keys.
          const std::uint32_t j = index_plus_one.find(
              SampleSpacing::cornerKey(std::uint64_t(nx), std::uint64_t(ny), std::uint64_t(nz)));
          if (j > 0) sets.union_set(i, std::size_t(j - 1));
        }
  }

  // Groups numbered in the order of their first block.
  std::vector<std::uint32_t> number(keys.size(), kNone);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t root = sets.find_set(i);
    // The root may be any member of its set, so numbers go out on first meeting: sets {0, 2} and
    // {1, 3} become groups 0 and 1.
    if (number[root] == kNone) number[root] = groups_++;
    group_plus_one_.add(keys[i], BlockCounts::hash(keys[i]), number[root] + 1);
  }
}

std::uint32_t BlockGroups::groupOf(const Eigen::Vector3f& position) const {
  std::uint64_t key;
  if (!spacing_.blockAt(position, level_, key)) return kNone;
  const std::uint32_t group = group_plus_one_.find(key);
  return group == 0 ? kNone : group - 1;
}

}  // namespace vorlax
