// Connected groups of the occupied blocks of one level.
//
// The blocks of a level that hold at least `min_count` positions (see
// SampleSpacing) are joined into groups: two blocks whose centres are
// neighbours on the level's corner grid (26-neighbours) belong to one group.
// Blocks overlap by half their edge, so a group is a part of the input with
// no gap wider than about one cell of the level: an object, or a clump of
// far samples, as seen at that resolution. Memory: 16 to 32 bytes per block
// taken, about 70 while the groups are formed; the blocks of a level are
// bounded by SampleSpacing. Queries are read-only and thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "build/block_counts.h"
#include "build/sample_spacing.h"

namespace vorlax {

class BlockGroups {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t(0);

  BlockGroups(const SampleSpacing& spacing, int level, std::uint32_t min_count);
  BlockGroups(const BlockGroups&) = delete;
  BlockGroups& operator=(const BlockGroups&) = delete;

  // Number of groups; they are numbered from 0.
  std::uint32_t size() const { return groups_; }
  // The group of the block around `position`, kNone when that block holds
  // fewer than min_count positions or the position lies outside the cube.
  std::uint32_t groupOf(const Eigen::Vector3f& position) const;

 private:
  const SampleSpacing& spacing_;
  int level_;
  BlockCounts group_plus_one_;  // per block key taken
  std::uint32_t groups_ = 0;
};

}  // namespace vorlax
