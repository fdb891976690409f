// Read-only table from node key to node index for a finished key vector.
//
// Built once from node_data.keys (after which that vector must not change),
// it answers look-ups without locks from any number of threads. Open
// addressing with linear probing; a slot holds 32 hash bits and the node
// index, the key itself is compared in the key vector.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlax {

class NodeIndex {
 public:
  // Indexes keys[0 .. n); the keys must be distinct and outlive the index.
  void build(const std::vector<std::uint64_t>& keys);
  void clear();
  bool empty() const { return keys_ == nullptr; }
  // True when the index was built from exactly this vector (same storage
  // and length); false after it was reallocated, resized or replaced.
  bool indexes(const std::vector<std::uint64_t>& keys) const {
    return keys_ == keys.data() && size_ == keys.size() && keys_ != nullptr;
  }

  // Index of `key` in the key vector, or -1 when absent.
  std::int64_t find(std::uint64_t key) const {
    if (keys_ == nullptr) return -1;
    const std::uint64_t h = hash(key);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
      const std::uint64_t slot = slots_[s];
      if (slot == 0) return -1;
      const std::uint32_t index = static_cast<std::uint32_t>(slot) - 1;
      if (static_cast<std::uint32_t>(slot >> 32) == tag && keys_[index] == key) return index;
    }
  }

  static std::uint64_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
  }

 private:
  std::vector<std::uint64_t> slots_;  // tag << 32 | (index + 1); 0 = empty
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  const std::uint64_t* keys_ = nullptr;
};

}  // namespace vorlax
