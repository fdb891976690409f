/*
 * Gathers a weight and a direction sum per seed in double precision and keeps such sums compactly
 * for many leaves. SeedSums is the dense array that callers add into, and clusters() gives its
 * float form. SupportSumsStore groups the leaves into blocks that list just the seeds of non-zero
 * weight: storeBlock() packs a whole block, load() unpacks one leaf.
 */
#include "build_tree/support_sums.h"

#include <algorithm>

void SeedSums::clear() {
  for (int j = 0; j < kSeedCount; ++j) {
    weight[j] = 0.0;
    dir[j][0] = dir[j][1] = dir[j][2] = 0.0;
  }
}

SeedSums& SeedSums::operator+=(const SeedSums& other) {
  for (int j = 0; j < kSeedCount; ++j) {
    weight[j] += other.weight[j];
    for (int i = 0; i < 3; ++i) dir[j][i] += other.dir[j][i];
  }
  return *this;
}

double SeedSums::total() const {
  double sum = 0.0;
  for (int j = 0; j < kSeedCount; ++j) sum += weight[j];
  return sum;
}

SeedClusters SeedSums::clusters() const {
  SeedClusters out = emptySeedClusters();
  for (int j = 0; j < kSeedCount; ++j) {
    // Such a seed keeps the value emptySeedClusters() gave it.
    if (weight[j] == 0.0) continue;
    out[j].weight = static_cast<float>(weight[j]);
    out[j].dir = Eigen::Vector3f(static_cast<float>(dir[j][0]), static_cast<float>(dir[j][1]),
                                 static_cast<float>(dir[j][2]));
  }
  return out;
}

SupportSumsStore::SupportSumsStore(std::size_t leaves)
    : leaves_(leaves), blocks_((leaves + kLeavesPerBlock - 1) / kLeavesPerBlock) {}

void SupportSumsStore::load(std::size_t li, SeedSums& out) const {
  out.clear();
  const Block& block = blocks_[li / kLeavesPerBlock];
  // A block not stored yet has no ends; its leaves read as zero sums.
  if (block.end.empty()) return;
  const std::size_t k = li % kLeavesPerBlock;
  // Ends are cumulative: leaves with 2, 0 and 3 entries give ends 2, 2, 5, so the middle one has
  // the empty range [2, 2).
  const std::uint32_t begin = k == 0 ? 0 : block.end[k - 1];
  for (std::uint32_t e = begin; e < block.end[k]; ++e) {
    const Entry& entry = block.entries[e];
    out.weight[entry.seed] = entry.weight;
    for (int i = 0; i < 3; ++i) out.dir[entry.seed][i] = entry.dir[i];
  }
}

void SupportSumsStore::storeBlock(std::size_t b, const std::vector<SeedSums>& sums) {
  const std::size_t first = b * kLeavesPerBlock;
  // The last block may be short; `sums` must hold at least n leaves.
  const std::size_t n = std::min(kLeavesPerBlock, leaves_ - first);
  // Counting first lets the entries be reserved once, without regrowth.
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; ++k)
    for (int j = 0; j < kSeedCount; ++j) count += sums[k].weight[j] != 0.0 ? 1 : 0;
  Block block;
  block.end.resize(n);
  block.entries.reserve(count);
  for (std::size_t k = 0; k < n; ++k) {
    for (int j = 0; j < kSeedCount; ++j) {
      if (sums[k].weight[j] == 0.0) continue;
      block.entries.push_back(
          {sums[k].weight[j], {sums[k].dir[j][0], sums[k].dir[j][1], sums[k].dir[j][2]}, static_cast<std::uint32_t>(j)});
    }
    block.end[k] = static_cast<std::uint32_t>(block.entries.size());
  }
  blocks_[b] = std::move(block);
}

std::vector<LeafValues>& SupportSumsStore::values() {
  // Allocated on first use, so that first call must not run concurrently with another.
  if (values_.empty()) values_.resize(leaves_);
  return values_;
}

std::size_t SupportSumsStore::memoryBytes() const {
  std::size_t bytes = blocks_.capacity() * sizeof(Block) + values_.capacity() * sizeof(LeafValues);
  for (const Block& block : blocks_)
    bytes += block.end.capacity() * sizeof(std::uint32_t) + block.entries.capacity() * sizeof(Entry);
  return bytes;
}
