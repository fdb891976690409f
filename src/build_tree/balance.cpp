#include "build_tree/balance.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "logging.h"

namespace build_tree_internal {

void balanceNode(Octree& octree, BalanceWork work, std::vector<BalanceWork>& stack) {
  const std::uint64_t e = work.key;
  if (e == 1) return;
  auto& map = octree.hashmap;
  const std::uint64_t parent = parentKey(e);
  const Octree::Coord pc = Octree::computeCoord(parent);
  const unsigned c = childIndex(e);
  // The seven cells of the parent's level around the parent's corner at which
  // e sits: offsets (0|1) per axis, shifted one cell towards that corner on
  // every axis where e lies on the low side. Offset 7 - c is the parent.
  const int shift[3] = {int(c & 1u) - 1, int((c >> 1) & 1u) - 1, int((c >> 2) & 1u) - 1};
  for (unsigned i = 0; i < 8; ++i) {
    if (i == 7u - c) continue;
    Octree::Coord n;
    n.x = pc.x + int(i & 1u) + shift[0];
    n.y = pc.y + int((i >> 1) & 1u) + shift[1];
    n.z = pc.z + int((i >> 2) & 1u) + shift[2];
    n.level = pc.level;
    const std::uint64_t u = Octree::computeKey(n);
    if (u == 0 || map.contains(u)) continue;

    // u is covered by a coarser leaf A: split A down to u.
    std::uint64_t a = parentKey(u);
    while (a != 0 && !map.contains(a)) a = parentKey(a);
    if (a == 0) throw std::out_of_range("key not found in table");
    std::uint8_t original_level = 255;
    map.update_fn(a, [&original_level](std::uint32_t& v) {
      original_level = NodeAttribute::fromValue(v).original_level;
      v &= ~std::uint32_t(0xff);  // leaf = 0, other bytes kept
    });
    NodeAttribute leaf;
    leaf.leaf = 1;
    leaf.original_level = original_level;
    if (map.insert(u, leaf.toValue())) stack.push_back({u, false});
    NodeAttribute inner;
    inner.leaf = 0;
    inner.original_level = original_level;
    const OverwriteAttribute overwrite{inner.toValue()};
    for (std::uint64_t m = parentKey(u); m != a; m = parentKey(m)) {
      map.upsert(m, overwrite, inner.toValue());
      stack.push_back({m, false});
    }
  }

  // Completion: all eight children of the parent exist. A key created by
  // an earlier completion was pushed only after all its siblings had been
  // inserted, so its family needs no second pass.
  if (work.family_complete) return;
  const NodeAttribute pa = NodeAttribute::fromValue(map.find(parent));  // throws when absent
  NodeAttribute sibling;
  sibling.leaf = 1;
  sibling.original_level = pa.original_level;
  const std::uint64_t first = e & ~std::uint64_t(7);
  for (unsigned j = 0; j < 8; ++j) {
    const std::uint64_t k = first + j;
    if (k != e && map.insert(k, sibling.toValue())) stack.push_back({k, true});
  }
}

}  // namespace build_tree_internal

void balanceTree2(Octree& octree) {
  std::fprintf(stderr, "balancing tree ..");
  std::fflush(stderr);

  std::vector<std::uint64_t> keys;
  {
    auto locked = octree.hashmap.lock_table();
    keys.reserve(locked.size());
    for (const auto& kv : locked) keys.push_back(kv.first);
  }
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  // An exception must not leave the parallel region (that would terminate
  // the process); the first one is kept and rethrown afterwards.
  std::exception_ptr error;
  std::atomic<bool> failed{false};
#pragma omp parallel
  {
    std::vector<build_tree_internal::BalanceWork> stack;
#pragma omp for schedule(dynamic, 64)
    for (std::int64_t i = 0; i < n; ++i) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        stack.push_back({keys[i], false});
        while (!stack.empty()) {
          const build_tree_internal::BalanceWork w = stack.back();
          stack.pop_back();
          build_tree_internal::balanceNode(octree, w, stack);
        }
      } catch (...) {
#pragma omp critical(balance_error)
        if (!error) error = std::current_exception();
        failed = true;
        stack.clear();
      }
    }
  }
  std::vector<std::uint64_t>().swap(keys);
  if (error) std::rethrow_exception(error);

  LOG(INFO) << " number of nodes after balancing :" << octree.hashmap.size();
  std::fprintf(stderr, "done\n");
}
