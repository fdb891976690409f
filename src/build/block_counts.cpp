/*
 * Linear probing over two parallel arrays, keys and counts. Keys are never removed singly, so the
 * first empty slot on a key's path proves the key absent; add and find rely on this and must walk
 * the same path. Growing ahead of an insert keeps empty slots in each filled shard, which is what
 * ends the probing loops.
 */
#include "build/block_counts.h"

#include <utility>

#include "octree/octree.h"

namespace vorlax {

namespace {
constexpr std::uint64_t kEmptyKey = ~std::uint64_t(0);
// Must be a power of two: capacity - 1 serves as the bit mask, and doubling keeps it one.
constexpr std::uint64_t kFirstCapacity = 64;
}  // namespace

std::uint64_t BlockCounts::hash(std::uint64_t key) { return OctreeKeyHash()(key); }

void BlockCounts::Shard::grow() {
  const std::uint64_t capacity = keys.empty() ? kFirstCapacity : 2 * keys.size();
  const std::vector<std::uint64_t> old_keys = std::move(keys);
  const std::vector<std::uint32_t> old_counts = std::move(counts);
  keys.assign(capacity, kEmptyKey);
  counts.assign(capacity, 0);
  mask = capacity - 1;
  // Entries are placed anew because the wider mask takes in one more hash bit: low bits 70 give
  // slot 6 of 64 but slot 70 of 128.
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    if (old_keys[i] == kEmptyKey) continue;
    std::uint64_t slot = hash(old_keys[i]) & mask;
    while (keys[slot] != kEmptyKey) slot = (slot + 1) & mask;
    keys[slot] = old_keys[i];
    counts[slot] = old_counts[i];
  }
}

// A shard of 64 slots takes 48 keys; with 48 held, the next call doubles it, even for a key
// already there.
bool BlockCounts::add(std::uint64_t key, std::uint64_t hash, std::uint32_t count) {
  Shard& shard = shards_[shardOf(hash)];
  // At most three quarters full.
  if (4 * (shard.size + 1) > 3 * shard.keys.size()) shard.grow();
  for (std::uint64_t slot = hash & shard.mask;; slot = (slot + 1) & shard.mask) {
    if (shard.keys[slot] == key) {
      shard.counts[slot] += count;
      return false;
    }
    if (shard.keys[slot] == kEmptyKey) {
      shard.keys[slot] = key;
      shard.counts[slot] = count;
      ++shard.size;
      return true;
    }
  }
}

std::uint32_t BlockCounts::find(std::uint64_t key) const {
  const std::uint64_t h = hash(key);
  const Shard& shard = shards_[shardOf(h)];
  // A shard without keys has no slots at all, so probing would read past the end of the vector.
  if (shard.keys.empty()) return 0;
  for (std::uint64_t slot = h & shard.mask;; slot = (slot + 1) & shard.mask) {
    if (shard.keys[slot] == key) return shard.counts[slot];
    if (shard.keys[slot] == kEmptyKey) return 0;
  }
}

std::size_t BlockCounts::size() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) total += shard.size;
  return total;
}

std::size_t BlockCounts::bytes() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_)
    total += shard.keys.capacity() * sizeof(std::uint64_t) + shard.counts.capacity() * sizeof(std::uint32_t);
  return total;
}

void BlockCounts::clear() {
  for (Shard& shard : shards_) shard = Shard();
}

}  // namespace vorlax
