// Sample counts per block key, filled by all threads together.
//
// An open-addressing table split into kShards shards by the top bits of the
// key's hash: a thread adds only the keys of its own shards (ownsShard), so
// that threads never write to the same shard and need no locks, and a shard
// that fills up copies only itself when it grows, an eighth of the table at
// a time. The counts are sums, so they do not depend on which thread added
// what or in which order; neither does anything a query returns. A key is
// any 64-bit value but ~0.
//
// Not the concurrent map the octree uses (libcuckoo): that one holds an
// array of locks per map, locks on every insert and copies the whole table
// when it grows; here 12 bytes a slot, no locks, and growth an eighth at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlax {

class BlockCounts {
 public:
  static constexpr int kShards = 16;

  // Hash of a key: its top bits choose the shard, its low bits the slot.
  static std::uint64_t hash(std::uint64_t key);
  static int shardOf(std::uint64_t hash) { return static_cast<int>(hash >> 60); }
  // Whether thread `thread` of `threads` adds the keys of shard `shard`.
  static bool ownsShard(int shard, int thread, int threads) { return shard % threads == thread; }

  // Adds `count` to the key's count; true when the key was not there yet.
  // Only the thread that owns the key's shard may call it at a time.
  bool add(std::uint64_t key, std::uint64_t hash, std::uint32_t count);
  // The key's count, 0 when it was never added.
  std::uint32_t find(std::uint64_t key) const;
  // Calls f(key, count) for every key held, in table order.
  template <class F>
  void forEach(F f) const {
    for (const Shard& shard : shards_)
      for (std::size_t i = 0; i < shard.keys.size(); ++i)
        if (shard.counts[i] > 0) f(shard.keys[i], shard.counts[i]);
  }
  // Keys held.
  std::size_t size() const;
  // Memory held by the table.
  std::size_t bytes() const;
  void clear();

 private:
  struct Shard {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> counts;
    std::uint64_t mask = 0;
    std::size_t size = 0;
    void grow();
  };
  Shard shards_[kShards];
};

}  // namespace vorlax
