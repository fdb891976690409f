/*
 * Packs the tetrahedra of a complex into a fixed-size key and hands out one index per distinct
 * key. intern checks the input, tries the calling thread's own cache and goes to insert, which
 * locks, only on a miss. Lists live in chunks that stay in place until the table is destroyed, so
 * indices and references remain valid while other threads append.
 */
#include "dualgrid/tetra_lists.h"

#include <stdexcept>

#include "dualgrid/dualgrid.h"
#include "util/errors.h"

namespace vorlax {

namespace {

// A few recently used lists per thread: nearly every complex finds its list
// here without taking the table's lock.
struct RecentLists {
  static constexpr int kSlots = 64;
  std::array<std::uint16_t, 13> key[kSlots];
  std::uint32_t index[kSlots];
  bool used[kSlots] = {};
};

}  // namespace

std::size_t TetraListTable::KeyHash::operator()(const Key& k) const {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint16_t x : k) h = (h ^ x) * 0x100000001b3ull;
  return std::size_t(h);
}

TetraListTable& TetraListTable::instance() {
  static TetraListTable table;
  return table;
}

TetraListTable::TetraListTable() {
  for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
  insert(Key{});  // index 0: no tetrahedra
}

TetraListTable::~TetraListTable() {
  for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
}

std::uint32_t TetraListTable::insert(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(key);
  if (found != index_.end()) return found->second;
  // Writers hold the mutex, so relaxed loads suffice here; the release stores serve readers that
  // do not lock.
  const std::uint32_t index = size_.load(std::memory_order_relaxed);
  // Index 1500 is entry 476 of chunk 1.
  const std::uint32_t chunk = index >> kChunkBits;
  if (chunk >= std::uint32_t(kMaxChunks)) throw FatalError("too many distinct tetrahedron lists");
  TetraList* lists = chunks_[chunk].load(std::memory_order_relaxed);
  if (!lists) {
    lists = new TetraList[std::size_t(1) << kChunkBits];
    chunks_[chunk].store(lists, std::memory_order_release);
  }
  TetraList& list = lists[index & kChunkMask];
  list.count = key[0];
  for (int i = 0; i < 6; ++i) {
    list.slots[i] = key[1 + i];
    list.type[i] = key[7 + i];
  }
  // The size grows last: if emplace throws, the index stays free and the next new list overwrites
  // the entry.
  index_.emplace(key, index);
  size_.store(index + 1, std::memory_order_release);
  return index;
}

std::uint32_t TetraListTable::intern(const Tetra* tetras, int count) {
  if (count < 0 || count > 6) throw FatalError("a complex holds at most six tetrahedra");
  // Unused entries stay zero, so the same tetrahedra in the same order give the same key.
  Key key{};
  key[0] = std::uint16_t(count);
  for (int i = 0; i < count; ++i) {
    const Tetra& t = tetras[i];
    unsigned slots = 0;
    for (int k = 0; k < 4; ++k) {
      if (t.v[k] < 0 || t.v[k] > 7) throw FatalError("tetrahedron slot outside its complex");
      // Slots 0, 2, 3, 6 pack to 0x0236, the digit order that Complex::tetraSlots unpacks.
      slots = slots * 16 + unsigned(t.v[k]);
    }
    if (t.type < 0 || t.type >= 0xFFFF) throw FatalError("tetrahedron without a shape type");
    key[1 + i] = std::uint16_t(slots);
    key[7 + i] = std::uint16_t(t.type);
  }
  thread_local RecentLists recent;
  const std::size_t slot = KeyHash()(key) % RecentLists::kSlots;
  // Different keys can fall on one slot, so the whole key is compared and a miss replaces the
  // entry. Entries cannot go stale, because a key keeps its index.
  if (recent.used[slot] && recent.key[slot] == key) return recent.index[slot];
  const std::uint32_t index = insert(key);
  recent.key[slot] = key;
  recent.index[slot] = index;
  recent.used[slot] = true;
  return index;
}

}  // namespace vorlax
