/*
 * Sums weights and directions per seed and keeps the sums of all leaves packed in blocks. Each
 * block holds one flat entry array and an end offset per leaf: storeBlock packs dense SeedSums
 * into it, and load unpacks one leaf again. Blocks are stored first, then markComplete converts
 * their entries to the smaller form that load reads afterwards. The running leaf values sit in the
 * same blocks but are allocated separately and survive a block being stored again.
 */
#include "build/support_sums.h"

#include <algorithm>
#include <cstdint>

namespace vorlax {

void SeedSums::clear() {
  for (int j = 0; j < kSeedCount; ++j) {
    weight[j] = 0.0;
    dir[j][0] = dir[j][1] = dir[j][2] = 0.0;
  }
  touched = 0;
}

SeedSums& SeedSums::operator+=(const SeedSums& other) {
  for (int j = 0; j < kSeedCount; ++j) {
    weight[j] += other.weight[j];
    for (int i = 0; i < 3; ++i) dir[j][i] += other.dir[j][i];
  }
  touched |= other.touched;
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
    // A seed without weight keeps what emptySeedClusters gave it, even if its touched bit is set.
    if (weight[j] == 0.0) continue;
    out[j].weight = static_cast<float>(weight[j]);
    out[j].dir = Eigen::Vector3f(static_cast<float>(dir[j][0]), static_cast<float>(dir[j][1]),
                                 static_cast<float>(dir[j][2]));
  }
  return out;
}

// The division rounds up so that a partly filled last block exists: 2500 leaves give (2500 + 1023)
// / 1024 = 3 blocks.
SupportSumsStore::SupportSumsStore(std::size_t leaves)
    : leaves_(leaves), blocks_((leaves + kLeavesPerBlock - 1) / kLeavesPerBlock) {}

void SupportSumsStore::load(std::size_t li, SeedSums& out) const {
  out.clear();
  const Block& block = blocks_[li / kLeavesPerBlock];
  // No offsets exist before storeBlock has filled the block or after releaseBlock, so out stays
  // cleared.
  if (block.end.empty()) return;
  const std::size_t k = li % kLeavesPerBlock;
  // Leaf 2050 is k = 2 of block 2, so its entries run from end[1] up to end[2].
  const std::uint32_t begin = k == 0 ? 0 : block.end[k - 1];
  auto read = [&out](const auto& entry) {
    out.touched |= 1u << entry.seed;
    out.weight[entry.seed] = entry.weight;
    for (int i = 0; i < 3; ++i) out.dir[entry.seed][i] = entry.dir[i];
  };
  // A completed block without entries takes the other branch, where begin equals end[k] and
  // nothing is read.
  if (!block.final_entries.empty()) {
    for (std::uint32_t e = begin; e < block.end[k]; ++e) read(block.final_entries[e]);
  } else {
    for (std::uint32_t e = begin; e < block.end[k]; ++e) read(block.entries[e]);
  }
}

void SupportSumsStore::storeBlock(std::size_t b, const std::vector<SeedSums>& sums) {
  const std::size_t first = b * kLeavesPerBlock;
  const std::size_t n = std::min(kLeavesPerBlock, leaves_ - first);
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; ++k)
    count += static_cast<std::size_t>(__builtin_popcount(sums[k].touched));
  Block block;
  block.end.resize(n);
  block.entries.reserve(count);
  for (std::size_t k = 0; k < n; ++k) {
    for (int j = 0; j < kSeedCount; ++j) {
      // Tests the bit, not the weight, so that a seed reached with zero weight still gets an entry
      // and its leaf counts as reached.
      if (!(sums[k].touched & (1u << j))) continue;
      block.entries.push_back(
          {sums[k].weight[j], {sums[k].dir[j][0], sums[k].dir[j][1], sums[k].dir[j][2]}, static_cast<std::uint32_t>(j)});
    }
    block.end[k] = static_cast<std::uint32_t>(block.entries.size());
  }
  // The new block replaces the old one whole, so the running values must be moved over or they
  // would be lost.
  block.values = std::move(blocks_[b].values);
  blocks_[b] = std::move(block);
}

void SupportSumsStore::allocateValues() {
  const std::int64_t n = static_cast<std::int64_t>(blocks_.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t b = 0; b < n; ++b) {
    Block& block = blocks_[std::size_t(b)];
    if (block.values.empty())
      block.values.resize(std::min(kLeavesPerBlock, leaves_ - std::size_t(b) * kLeavesPerBlock));
  }
}

void SupportSumsStore::markComplete() {
  if (complete_) return;
  complete_ = true;
  const std::int64_t n = static_cast<std::int64_t>(blocks_.size());
#pragma omp parallel for schedule(dynamic, 16)
  for (std::int64_t b = 0; b < n; ++b) {
    Block& block = blocks_[std::size_t(b)];
    block.final_entries.reserve(block.entries.size());
    for (const Entry& e : block.entries)
      block.final_entries.push_back(
          {e.weight, {static_cast<float>(e.dir[0]), static_cast<float>(e.dir[1]), static_cast<float>(e.dir[2])}, e.seed});
    // Swapping with an empty vector gives the memory back, while clear() would keep the capacity.
    std::vector<Entry>().swap(block.entries);
  }
}

std::size_t SupportSumsStore::reachedInBlock(std::size_t b) const {
  const Block& block = blocks_[b];
  std::size_t reached = 0;
  std::uint32_t previous = 0;
  for (const std::uint32_t end : block.end) {
    // A leaf without entries repeats the previous offset: ends 2, 2, 5 mean two reached leaves.
    reached += end > previous ? 1 : 0;
    previous = end;
  }
  return reached;
}

void SupportSumsStore::releaseBlock(std::size_t b) {
  Block& block = blocks_[b];
  std::vector<std::uint32_t>().swap(block.end);
  std::vector<Entry>().swap(block.entries);
  std::vector<FinalEntry>().swap(block.final_entries);
  std::vector<LeafValues>().swap(block.values);
}

std::size_t SupportSumsStore::memoryBytes() const {
  std::size_t bytes = blocks_.capacity() * sizeof(Block);
  for (const Block& block : blocks_)
    bytes += block.end.capacity() * sizeof(std::uint32_t) + block.entries.capacity() * sizeof(Entry) +
             block.final_entries.capacity() * sizeof(FinalEntry) + block.values.capacity() * sizeof(LeafValues);
  return bytes;
}

}  // namespace vorlax
