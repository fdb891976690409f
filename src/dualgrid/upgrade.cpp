// Moving a solved dual grid on to the next finer level, in place.
//
// The inner nodes of the current depth L are replaced by their children. The
// children's values are interpolated linearly inside the tetrahedra of level
// L that contain them (falling back to the parent's values), complexes that
// touched a replaced node are dropped and the complexes around the new nodes
// are built. Everything else, with its packed tetrahedra, is kept.
#include <cmath>
#include <iostream>
#include <numeric>

#include <Eigen/LU>
#include <omp.h>

#include "dualgrid/dualgrid.h"
#include "dualgrid/dualgrid_detail.h"

namespace {

using dualgrid_internal::Vector3i64;

inline bool testBit(const std::vector<std::uint32_t>& bits, std::size_t i) {
  return (bits[i >> 5] >> (i & 31u)) & 1u;
}

// Interpolates, inside one tetrahedron of the old level, the values of the
// new children of its replaced vertices; calls on_value(child, value) for
// every child inside the tetrahedron with a finite result. Non-finite
// results are reported on stderr when `report` is set.
template <typename F>
void interpolateIntoChildren(const DualGrid& grid, const Tetra& t, const std::vector<std::uint32_t>& added,
                             const std::vector<std::uint32_t>& removed, const dualgrid_internal::NodeLookup& lookup,
                             bool report, F&& on_value) {
  const auto& keys = grid.octree->node_data.keys;
  bool any_removed = false;
  for (int k = 0; k < 4; ++k) any_removed |= testBit(removed, std::size_t(t.v[k]));
  if (!any_removed) return;

  Vector3i64 pos[4];
  for (int k = 0; k < 4; ++k) pos[k] = dualgrid_internal::halfCellPosition(keys[std::size_t(t.v[k])], grid.offset);
  const Vector3i64 centre = (pos[0] + pos[1] + pos[2] + pos[3]) / 4;
  std::int64_t largest = 1;
  for (int k = 0; k < 4; ++k) largest = std::max(largest, (pos[k] - centre).cwiseAbs().maxCoeff());
  const float s = 1.0f / float(largest);
  Eigen::Matrix4f q;
  for (int k = 0; k < 4; ++k) {
    const Vector3i64 r = pos[k] - centre;
    q.col(k) = Eigen::Vector4f(float(r.x()) * s, float(r.y()) * s, float(r.z()) * s, 1.f);
  }
  const float d0 = q.determinant();
  // Bounding box of the tetrahedron: children outside it are skipped
  // without evaluating determinants.
  Vector3i64 lo = pos[0], hi = pos[0];
  for (int k = 1; k < 4; ++k) {
    lo = lo.cwiseMin(pos[k]);
    hi = hi.cwiseMax(pos[k]);
  }

  for (int k = 0; k < 4; ++k) {
    const std::size_t parent = std::size_t(t.v[k]);
    if (!testBit(removed, parent)) continue;
    const std::int64_t child0 = lookup.find(childKey(keys[parent], 0));
    for (unsigned c = 0; c < 8; ++c) {
      const std::int64_t child = lookup.findChild(child0, keys[parent], c);
      if (child < 0 || !testBit(added, std::size_t(child))) continue;
      const Vector3i64 cp = dualgrid_internal::halfCellPosition(keys[std::size_t(child)], grid.offset);
      if ((cp.array() < lo.array()).any() || (cp.array() > hi.array()).any()) continue;
      const Vector3i64 r = cp - centre;
      const Eigen::Vector4f p(float(r.x()) * s, float(r.y()) * s, float(r.z()) * s, 1.f);
      float d[4];
      for (int j = 0; j < 4; ++j) {
        Eigen::Matrix4f m = q;
        m.col(j) = p;
        d[j] = m.determinant();
      }
      bool outside = false;
      for (int j = 0; j < 4; ++j)
        if ((d0 > 0 && d[j] < 0) || (d0 < 0 && d[j] > 0)) outside = true;
      if (outside) continue;
      Eigen::Vector4f value = Eigen::Vector4f::Zero();
      for (int j = 0; j < 4; ++j) value += d[j] * grid.values[std::size_t(t.v[j])];
      value *= 1.0f / d0;
      if (value.allFinite()) {
        on_value(std::size_t(child), value);
      } else if (report) {
#pragma omp critical(upgrade_diagnostics)
        {
          std::cerr << "type : " << t.type << "\ndscale : " << t.inv_size << "\n";
          for (int j = 0; j < 4; ++j) std::cerr << t.v[j] << "\n";
          std::cerr << "m0\n" << q << "\nvu :" << value.transpose() << "\n";
          std::cerr << "det[0] :" << d0 << "\n";
          for (int j = 0; j < 4; ++j) std::cerr << "det[" << j + 1 << "] :" << d[j] << "\n";
        }
      }
    }
  }
}

}  // namespace

bool DualGrid::upgradeDualGridToFinerLevel() {
  using namespace dualgrid_internal;
  if (!octree) return false;
  const Octree& tree = *octree;
  const auto& keys = tree.node_data.keys;
  const std::size_t n = keys.size();

  const int level = currentLevel();
  if (level < 0) {
    LOG(FATAL) << "no active voxels found";
    return false;
  }
  if (level >= kMaxLevel || n == 0 || level >= keyLevel(keys.front())) return false;
  const int next = level + 1;

  std::vector<std::uint32_t> old_active;
  old_active.swap(active);
  active_voxels_count = markActiveNodes(active, tree, next);
  std::vector<std::uint32_t> added(active.size()), removed(active.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t w = 0; w < std::int64_t(active.size()); ++w) {
    const std::uint32_t now = active[std::size_t(w)], before = old_active[std::size_t(w)];
    added[std::size_t(w)] = now & ~before;
    removed[std::size_t(w)] = before & ~now;
  }
  std::vector<std::uint32_t>().swap(old_active);

  LOG(INFO) << "active_voxels_count = " << active_voxels_count;
  std::cerr << "active_voxels_count = " << active_voxels_count << "\n";

  buildActiveIndex(*this, n);

  // Interpolate the new nodes' values inside the tetrahedra of level L. A
  // child inside several tetrahedra takes the value of the last one in
  // complex order (as a sequential sweep would leave it), whatever the
  // threads: the first pass elects that tetrahedron per child, the second
  // writes its value.
  const NodeLookup lookup(keys);
  std::vector<std::int8_t> initialized(n, 0);
  {
    // Rank of each added node among the added nodes.
    std::vector<std::int64_t> added_base(added.size() + 1, 0);
    for (std::size_t w = 0; w < added.size(); ++w)
      added_base[w + 1] = added_base[w] + __builtin_popcount(added[w]);
    auto rank = [&](std::size_t node) {
      const std::uint32_t below = added[node >> 5] & ((1u << (node & 31u)) - 1u);
      return std::size_t(added_base[node >> 5] + __builtin_popcount(below));
    };
    // 1 + (complex index * 8 + tetrahedron index) of the elected tetrahedron.
    std::vector<std::uint64_t> winner(std::size_t(added_base.back()), 0);
    // Visits every tetrahedron of the grid in parallel with its id as above.
    auto forEachTetra = [&](auto&& visit) {
#pragma omp parallel for schedule(static)
      for (std::int64_t i = 0; i < std::int64_t(complexes.size()); ++i) {
        const Complex& cx = complexes[std::size_t(i)];
        Tetra t;
        for (int j = 0; cx.unpackTetra(t, j, false); ++j) visit(std::uint64_t(i) * 8 + std::uint64_t(j) + 1, t);
      }
    };
    forEachTetra([&](std::uint64_t id, const Tetra& t) {
      interpolateIntoChildren(*this, t, added, removed, lookup, true,
                              [&](std::size_t child, const Eigen::Vector4f& value) {
                                std::int8_t* count = &initialized[child];
                                std::int8_t now = __atomic_load_n(count, __ATOMIC_RELAXED);
                                while (now < 100 &&
                                       !__atomic_compare_exchange_n(count, &now, std::int8_t(now + 1), true,
                                                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                                }
                                if (now + 1 >= 2) {
#pragma omp critical(upgrade_diagnostics)
                                  std::cerr << " child_index " << child << "\n initialized_voxels[child_index] "
                                            << std::int8_t(now + 1) << "\n value " << value.transpose() << "\n";
                                }
                                std::uint64_t* slot = &winner[rank(child)];
                                std::uint64_t cur = __atomic_load_n(slot, __ATOMIC_RELAXED);
                                while (cur < id && !__atomic_compare_exchange_n(slot, &cur, id, true, __ATOMIC_RELAXED,
                                                                                __ATOMIC_RELAXED)) {
                                }
                              });
    });
    forEachTetra([&](std::uint64_t id, const Tetra& t) {
      interpolateIntoChildren(*this, t, added, removed, lookup, false,
                              [&](std::size_t child, const Eigen::Vector4f& value) {
                                if (winner[rank(child)] == id) values[child] = value;
                              });
    });
  }

  // New nodes that no tetrahedron contains take their parent's values.
#pragma omp parallel for schedule(dynamic, 1024)
  for (std::int64_t w = 0; w < std::int64_t(added.size()); ++w) {
    std::uint32_t bits = added[std::size_t(w)];
    while (bits) {
      const std::size_t k = std::size_t(w) * 32 + std::size_t(__builtin_ctz(bits));
      bits &= bits - 1;
      if (k >= n || initialized[k] != 0) continue;
      const std::int64_t parent = lookup.find(parentKey(keys[k]));
      if (parent < 0) {
        LOG(WARN) << "no parent found\n";
        continue;
      }
      values[k] = values[std::size_t(parent)];
    }
  }
  std::int64_t initialized_sum = 0;
  for (std::int8_t c : initialized) initialized_sum += c;
  std::cerr << "sum initialized_voxels " << initialized_sum << std::endl;
  std::vector<std::int8_t>().swap(initialized);

  // Drop the complexes that touch a replaced node, with their counts.
  std::vector<char> valid(complexes.size(), 1);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < std::int64_t(complexes.size()); ++i) {
    for (int s = 0; s < 8; ++s)
      if (testBit(removed, std::size_t(complexes[std::size_t(i)].vertex[s]))) {
        valid[std::size_t(i)] = 0;
        break;
      }
  }
  remove_invalid(complexes, valid);
  // Per-complex counts of the survivors, read from the complexes themselves
  // so that counts and complexes stay paired even if the running sums were
  // released or are stale.
  prefix_sum_complex_tetras.resize(complexes.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < std::int64_t(complexes.size()); ++i)
    prefix_sum_complex_tetras[std::size_t(i)] = complexes[std::size_t(i)].tetraCount();

  LOG(INFO) << "creating tetras";
  appendComplexes(*this, added, next, 2048);
  prefix_sum_complex_tetras.shrink_to_fit();
  LOG(INFO) << "building prefix_sum_complex_tetras";
  prefixSum(prefix_sum_complex_tetras);

  createDualGridIndexStructures(*this);
  logDualGridSummary(*this, false);
  return true;
}
