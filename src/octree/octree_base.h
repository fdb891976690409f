// Octree keys and integer cell coordinates.
//
// A key is an unsigned 64-bit integer: a marker bit at position 3*level and,
// below it, one 3-bit group per level, the coarsest split right below the
// marker. Inside a group the lowest bit is x, then y, then z, so the child
// index of a cell is x_bit + 2*y_bit + 4*z_bit. The root key is 1, the
// deepest level is 21 (marker at bit 63) and key 0 names no node.
// Sorting keys ascending orders them by level (coarse first) and within a
// level in Morton order with x varying fastest.
//
// All functions are pure, allocation-free and safe to call from any thread.
#pragma once

#include <cstdint>

namespace vorlax {

constexpr int kMaxLevel = 21;

// Level of a key: index of its highest set bit divided by 3.
inline int keyLevel(std::uint64_t key) {
  return key == 0 ? 0 : (63 - __builtin_clzll(key)) / 3;
}
inline std::uint64_t parentKey(std::uint64_t key) { return key >> 3; }
inline std::uint64_t childKey(std::uint64_t key, unsigned child) { return (key << 3) | child; }
inline unsigned childIndex(std::uint64_t key) { return static_cast<unsigned>(key & 7u); }
// First key of a level: every key of level >= l is at least this value.
inline std::uint64_t levelBeginKey(int level) { return std::uint64_t(1) << (3 * level); }

template <typename KeyT, typename ValueT>
struct OctreeBase {
  using key_type = KeyT;
  using value_type = ValueT;

  // A cell of a level-`level` grid; valid when 0 <= level <= 21 and
  // 0 <= x, y, z < 2^level.
  struct Coord {
    std::int32_t x = 0, y = 0, z = 0, level = 0;
    bool operator==(const Coord& o) const {
      return x == o.x && y == o.y && z == o.z && level == o.level;
    }
    bool operator!=(const Coord& o) const { return !(*this == o); }
  };

  // Moves bit b of a 21-bit value to bit 3b.
  static KeyT spreadBits(std::uint64_t v) {
    v &= 0x1fffff;
    v = (v | v << 32) & 0x1f00000000ffffull;
    v = (v | v << 16) & 0x1f0000ff0000ffull;
    v = (v | v << 8) & 0x100f00f00f00f00full;
    v = (v | v << 4) & 0x10c30c30c30c30c3ull;
    v = (v | v << 2) & 0x1249249249249249ull;
    return v;
  }

  // Inverse of spreadBits: packs bits 0, 3, 6, ..., 60 into a 21-bit value.
  static std::uint32_t compactBits(std::uint64_t v) {
    v &= 0x1249249249249249ull;
    v = (v ^ (v >> 2)) & 0x10c30c30c30c30c3ull;
    v = (v ^ (v >> 4)) & 0x100f00f00f00f00full;
    v = (v ^ (v >> 8)) & 0x1f0000ff0000ffull;
    v = (v ^ (v >> 16)) & 0x1f00000000ffffull;
    v = (v ^ (v >> 32)) & 0x1fffffull;
    return static_cast<std::uint32_t>(v);
  }

  // Key of a cell, or 0 when the coordinate is not valid.
  static KeyT computeKey(const Coord& c) {
    if (c.level < 0 || c.level > kMaxLevel) return 0;
    const std::int64_t n = std::int64_t(1) << c.level;
    if (c.x < 0 || c.y < 0 || c.z < 0 || c.x >= n || c.y >= n || c.z >= n) return 0;
    return (KeyT(1) << (3 * c.level)) | spreadBits(std::uint64_t(c.x)) |
           (spreadBits(std::uint64_t(c.y)) << 1) | (spreadBits(std::uint64_t(c.z)) << 2);
  }

  // Coordinate of a valid key (inverse of computeKey).
  static Coord computeCoord(KeyT key) {
    Coord c;
    c.level = keyLevel(key);
    const std::uint64_t bits = key & ~(KeyT(1) << (3 * c.level));
    c.x = std::int32_t(compactBits(bits));
    c.y = std::int32_t(compactBits(bits >> 1));
    c.z = std::int32_t(compactBits(bits >> 2));
    return c;
  }
};

}  // namespace vorlax
