// Moving a solved dual grid on to the next finer level, in place.
//
// The inner nodes of the current depth L are replaced by their children. The
// children's values are interpolated linearly inside the tetrahedra of level
// L that contain them (falling back to the parent's values), complexes that
// touched a replaced node are dropped and the complexes around the new nodes
// are built. Everything else, with its packed tetrahedra, is kept.
#include <cmath>
#include <numeric>
#include <sstream>
#include <string>

#include <Eigen/LU>
#include <omp.h>

#include "dualgrid/dualgrid.h"
#include "dualgrid/dualgrid_detail.h"
#include "util/huge_pages.h"
#include "util/progress.h"

namespace vorlax {

namespace {

using dualgrid_internal::Vector3i64;

inline bool testBit(const std::vector<std::uint32_t>& bits, std::size_t i) {
  return (bits[i >> 5] >> (i & 31u)) & 1u;
}

// One tetrahedron of the old level prepared for interpolation: its corner
// positions relative to their centre, scaled to about unit size, as the
// columns of q (with a row of ones), and |q| in d0.
struct TetraFrame {
  Vector3i64 centre, lo, hi;
  float s = 1.f;
  Eigen::Matrix4f q;
  float d0 = 0.f;

  TetraFrame(const DualGrid& grid, const Tetra& t) {
    const auto& keys = grid.octree->node_data.keys;
    Vector3i64 pos[4];
    for (int k = 0; k < 4; ++k) pos[k] = dualgrid_internal::halfCellPosition(keys[std::size_t(t.v[k])], grid.offset);
    centre = (pos[0] + pos[1] + pos[2] + pos[3]) / 4;
    std::int64_t largest = 1;
    for (int k = 0; k < 4; ++k) largest = std::max(largest, (pos[k] - centre).cwiseAbs().maxCoeff());
    s = 1.0f / float(largest);
    for (int k = 0; k < 4; ++k) {
      const Vector3i64 r = pos[k] - centre;
      q.col(k) = Eigen::Vector4f(float(r.x()) * s, float(r.y()) * s, float(r.z()) * s, 1.f);
    }
    d0 = q.determinant();
    // Bounding box of the tetrahedron: children outside it are skipped
    // without evaluating determinants.
    lo = pos[0];
    hi = pos[0];
    for (int k = 1; k < 4; ++k) {
      lo = lo.cwiseMin(pos[k]);
      hi = hi.cwiseMax(pos[k]);
    }
  }

  // Barycentric determinants d[0..3] of the point at `cp` (half-cell units);
  // false when the point lies outside the tetrahedron.
  bool contains(const Vector3i64& cp, float* d) const {
    if ((cp.array() < lo.array()).any() || (cp.array() > hi.array()).any()) return false;
    const Vector3i64 r = cp - centre;
    const Eigen::Vector4f p(float(r.x()) * s, float(r.y()) * s, float(r.z()) * s, 1.f);
    for (int j = 0; j < 4; ++j) {
      Eigen::Matrix4f m = q;
      m.col(j) = p;
      d[j] = m.determinant();
    }
    for (int j = 0; j < 4; ++j)
      if ((d0 > 0 && d[j] < 0) || (d0 < 0 && d[j] > 0)) return false;
    return true;
  }

  // The linear interpolation of the corner values at the point of `d`.
  Eigen::Vector4f value(const DualGrid& grid, const Tetra& t, const float* d) const {
    Eigen::Vector4f v = Eigen::Vector4f::Zero();
    for (int j = 0; j < 4; ++j) v += d[j] * grid.values[std::size_t(t.v[j])];
    v *= 1.0f / d0;
    return v;
  }

  std::string report(const Tetra& t, const Eigen::Vector4f& v, const float* d) const {
    std::ostringstream text;
    text << "type : " << t.type << "\n";
    for (int j = 0; j < 4; ++j) text << t.v[j] << "\n";
    text << "m0\n" << q << "\nvu :" << v.transpose() << "\n";
    text << "det[0] :" << d0 << "\n";
    for (int j = 0; j < 4; ++j) text << "det[" << j + 1 << "] :" << d[j] << "\n";
    return text.str();
  }
};

// Node indices of the new children of the replaced nodes. The replaced nodes
// are the inner nodes of depth L and their children all nodes of depth L+1;
// both runs are in descending key order, so the children of the k-th
// replaced node are the k-th block of eight, child 7 first.
class ChildIndex {
 public:
  ChildIndex(const std::vector<std::uint32_t>& removed, std::int64_t first_child)
      : removed_(removed), first_child_(first_child), base_(removed.size() + 1, 0) {
    for (std::size_t w = 0; w < removed.size(); ++w) base_[w + 1] = base_[w] + __builtin_popcount(removed[w]);
  }
  // Node index of child c of the replaced node `parent`.
  std::int64_t child(std::size_t parent, unsigned c) const {
    const std::uint32_t below = removed_[parent >> 5] & ((1u << (parent & 31u)) - 1u);
    const std::int64_t rank = base_[parent >> 5] + __builtin_popcount(below);
    return first_child_ + 8 * rank + 7 - std::int64_t(c);
  }

 private:
  const std::vector<std::uint32_t>& removed_;
  std::int64_t first_child_;
  std::vector<std::int64_t> base_;
};

// Calls on_child(child, frame, d) for every new child of the replaced
// vertices of tetrahedron t that lies inside it, with its barycentric
// determinants, and on_missing(key, frame, d) for the children inside it that
// the tree lacks (in a share: nodes held elsewhere).
template <typename F, typename G>
void forEachChildInside(const DualGrid& grid, const Tetra& t, const std::vector<std::uint32_t>& removed,
                        const ChildIndex& children, const dualgrid_internal::NodeLookup& lookup, F&& on_child,
                        G&& on_missing) {
  bool any_removed = false;
  for (int k = 0; k < 4; ++k) any_removed |= testBit(removed, std::size_t(t.v[k]));
  if (!any_removed) return;
  const auto& keys = grid.octree->node_data.keys;
  const TetraFrame frame(grid, t);
  for (int k = 0; k < 4; ++k) {
    const std::size_t parent = std::size_t(t.v[k]);
    if (!testBit(removed, parent)) continue;
    for (unsigned c = 0; c < 8; ++c) {
      const std::int64_t guess = children.child(parent, c);
      const std::uint64_t key = childKey(keys[parent], c);
      // A tree with missing children (never written by the builder) falls
      // back to a search.
      const std::int64_t found =
          guess >= 0 && std::size_t(guess) < keys.size() && keys[std::size_t(guess)] == key ? guess : lookup.find(key);
      if (found < 0) {
        float d[4];
        if (frame.contains(dualgrid_internal::halfCellPosition(key, grid.offset), d)) on_missing(key, frame, d);
        continue;
      }
      const std::size_t child = std::size_t(found);
      const Vector3i64 cp = dualgrid_internal::halfCellPosition(keys[child], grid.offset);
      float d[4];
      if (frame.contains(cp, d)) on_child(child, frame, d);
    }
  }
}

// The nodes that become vertices and those that stop being vertices when
// a grid moves to the next level (bits per node index, as DualGrid::active).
struct NodeChange {
  std::vector<std::uint32_t> added, removed;
};

// Marks the vertices of level `next` active and says which changed.
NodeChange moveActiveNodes(DualGrid& grid, int next) {
  using namespace dualgrid_internal;
  std::vector<std::uint32_t> old_active;
  old_active.swap(grid.active);
  grid.active_voxels_count = markActiveNodes(grid.active, *grid.octree, next);
  NodeChange change;
  std::vector<std::uint32_t>& added = change.added;
  std::vector<std::uint32_t>& removed = change.removed;
  added.resize(grid.active.size());
  removed.resize(grid.active.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t w = 0; w < std::int64_t(grid.active.size()); ++w) {
    const std::uint32_t now = grid.active[std::size_t(w)], before = old_active[std::size_t(w)];
    added[std::size_t(w)] = now & ~before;
    removed[std::size_t(w)] = before & ~now;
  }
  std::vector<std::uint32_t>().swap(old_active);

  LOG(INFO) << "active_voxels_count = " << grid.active_voxels_count;
  progress::out() << "active_voxels_count = " << grid.active_voxels_count << "\n";
  return change;
}

// A new node inside a tetrahedron of another process's, in a share: its key,
// the tetrahedron's id and the value interpolated there.
struct Missing {
  std::uint64_t key, id;
  float value[4];
};

// The tetrahedra that give the new nodes their values.
struct Elected {
  // Per node of depth L+1 (by its rank among them): 1 + (complex index * 8 +
  // tetrahedron index) of the last tetrahedron in complex order that
  // contains it, 0 for none.
  std::vector<std::uint64_t> winner;
  // Per thread, with a share upgrade: the new nodes the tree lacks.
  std::vector<std::vector<Missing>> missing;
};

// One pass over the tetrahedra elects, for each new child of a replaced
// node, the last tetrahedron in complex order that contains it (whatever
// the threads), counting in `initialized` how many contain it.
Elected electTetrahedra(const DualGrid& grid, int next, const std::vector<std::uint32_t>& removed,
                        const dualgrid_internal::NodeLookup& lookup, std::int64_t first_child,
                        std::vector<std::int8_t>& initialized, const ShareUpgrade* share_upgrade) {
  using namespace dualgrid_internal;
  // Every node of depth L+1 is new; its rank among them indexes `winner`.
  const ChildIndex children(removed, first_child);
  Elected out;
  std::vector<std::uint64_t>& winner = out.winner;
  std::vector<std::vector<Missing>>& missing = out.missing;
  missing.resize(share_upgrade ? std::size_t(omp_get_max_threads()) : 0);
  reserveHuge(winner, std::size_t(lookup.levelEnd(next) - first_child));
  winner.resize(std::size_t(lookup.levelEnd(next) - first_child), 0);
  // What the threads noticed, printed after the loop.
  std::string diagnostics;
#pragma omp parallel for schedule(dynamic, 4096)
  for (std::int64_t i = 0; i < std::int64_t(grid.complexes.size()); ++i) {
    const Complex& cx = grid.complexes[std::size_t(i)];
    Tetra t;
    for (int j = 0; cx.tetraNodes(t, j); ++j) {
      const std::uint64_t id = std::uint64_t(i) * 8 + std::uint64_t(j) + 1;
      forEachChildInside(grid, t, removed, children, lookup, [&](std::size_t child, const TetraFrame& frame, const float* d) {
        const Eigen::Vector4f value = frame.value(grid, t, d);
        if (!value.allFinite()) {
          const std::string text = frame.report(t, value, d);
#pragma omp critical(upgrade_diagnostics)
          diagnostics += text;
          return;
        }
        std::int8_t* count = &initialized[child];
        std::int8_t now = __atomic_load_n(count, __ATOMIC_RELAXED);
        while (now < 100 && !__atomic_compare_exchange_n(count, &now, std::int8_t(now + 1), true, __ATOMIC_RELAXED,
                                                         __ATOMIC_RELAXED)) {
        }
        if (now + 1 >= 2) {
          std::ostringstream text;
          text << " child_index " << child << "\n initialized_voxels[child_index] " << std::int8_t(now + 1)
               << "\n value " << value.transpose() << "\n";
#pragma omp critical(upgrade_diagnostics)
          diagnostics += text.str();
        }
        std::uint64_t* slot = &winner[child - std::size_t(first_child)];
        std::uint64_t cur = __atomic_load_n(slot, __ATOMIC_RELAXED);
        while (cur < id &&
               !__atomic_compare_exchange_n(slot, &cur, id, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
      }, [&](std::uint64_t key, const TetraFrame& frame, const float* d) {
        if (!share_upgrade) return;
        const Eigen::Vector4f value = frame.value(grid, t, d);
        if (!value.allFinite()) return;
        missing[std::size_t(omp_get_thread_num())].push_back({key, id, {value[0], value[1], value[2], value[3]}});
      });
    }
  }
  if (!diagnostics.empty()) progress::warn(diagnostics.substr(0, diagnostics.size() - 1));
  return out;
}

// A second pass over the children evaluates the elected tetrahedra.
void interpolateElected(DualGrid& grid, const std::vector<std::uint64_t>& winner, std::int64_t first_child) {
  using namespace dualgrid_internal;
  const auto& keys = grid.octree->node_data.keys;
#pragma omp parallel for schedule(static)
  for (std::int64_t r = 0; r < std::int64_t(winner.size()); ++r) {
    const std::uint64_t id = winner[std::size_t(r)];
    if (id == 0) continue;
    const std::size_t child = std::size_t(first_child + r);
    Tetra t;
    grid.complexes[std::size_t((id - 1) / 8)].tetraNodes(t, int((id - 1) % 8));
    const TetraFrame frame(grid, t);
    float d[4] = {0.f, 0.f, 0.f, 0.f};
    frame.contains(halfCellPosition(keys[child], grid.offset), d);
    grid.values[child] = frame.value(grid, t, d);
  }
}

// What the other processes take from this grid's upgrade (ShareUpgrade).
void describeShareUpgrade(const DualGrid& grid, const Elected& elected, std::int64_t first_child,
                          ShareUpgrade* share_upgrade) {
  using namespace dualgrid_internal;
  const auto& keys = grid.octree->node_data.keys;
  const std::size_t n = keys.size();
  const std::vector<std::uint64_t>& winner = elected.winner;
  const std::vector<std::vector<Missing>>& missing = elected.missing;
  // What the other processes take from this grid: the values of their
  // new nodes that its tetrahedra contain, the last tetrahedron in
  // complex order winning as above.
  auto& out = share_upgrade->for_others;
  out.clear();
  for (std::int64_t r = 0; r < std::int64_t(winner.size()); ++r) {
    const std::size_t child = std::size_t(first_child + r);
    if (winner[std::size_t(r)] == 0 || (!grid.owned.empty() && testBit(grid.owned, child))) continue;
    const Eigen::Vector4f& v = grid.values[child];
    out.push_back({keys[child], {v[0], v[1], v[2], v[3]}});
  }
  std::vector<Missing> all;
  for (auto& m : missing) all.insert(all.end(), m.begin(), m.end());
  std::sort(all.begin(), all.end(),
            [](const Missing& a, const Missing& b) { return a.key != b.key ? a.key < b.key : a.id > b.id; });
  for (std::size_t i = 0; i < all.size(); ++i)
    if (i == 0 || all[i].key != all[i - 1].key)
      out.push_back({all[i].key, {all[i].value[0], all[i].value[1], all[i].value[2], all[i].value[3]}});
  share_upgrade->interpolated.assign(n / 32 + 1, 0);
  for (std::int64_t r = 0; r < std::int64_t(winner.size()); ++r) {
    const std::size_t child = std::size_t(first_child + r);
    if (winner[std::size_t(r)] != 0) share_upgrade->interpolated[child >> 5] |= 1u << (child & 31);
  }
}

// New nodes that no tetrahedron contains take their parent's values.
void takeParentValues(DualGrid& grid, const std::vector<std::uint32_t>& added,
                      const std::vector<std::int8_t>& initialized, const dualgrid_internal::NodeLookup& lookup) {
  using namespace dualgrid_internal;
  const auto& keys = grid.octree->node_data.keys;
  const std::size_t n = keys.size();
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
      grid.values[k] = grid.values[std::size_t(parent)];
    }
  }
}

// Drops the complexes that touch a replaced node, with their counts.
void dropReplacedComplexes(DualGrid& grid, const std::vector<std::uint32_t>& removed) {
  using namespace dualgrid_internal;
  std::vector<char> valid(grid.complexes.size(), 1);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < std::int64_t(grid.complexes.size()); ++i) {
    for (int s = 0; s < 8; ++s)
      if (testBit(removed, std::size_t(grid.complexes[std::size_t(i)].vertex[s]))) {
        valid[std::size_t(i)] = 0;
        break;
      }
  }
  remove_invalid(grid.complexes, valid);
}

}  // namespace

bool DualGrid::upgradeDualGridToFinerLevel(ShareUpgrade* share_upgrade) {
  using namespace dualgrid_internal;
  if (!octree) return false;
  const Octree& tree = *octree;
  const auto& keys = tree.node_data.keys;
  const std::size_t n = keys.size();

  const int level = currentLevel();
  if (level < 0) {
    LOG(FATAL) << "no active voxels found";
    return false;  // not reached: the record throws
  }
  if (level >= kMaxLevel || n == 0 || (owned.empty() && level >= keyLevel(keys.front()))) return false;
  const int next = level + 1;
  if (!owned.empty()) owned_level = next;

  NodeChange change = moveActiveNodes(*this, next);
  indexActiveNodes();

  // Interpolate the new nodes' values inside the tetrahedra of level L. A
  // child inside several tetrahedra takes the value of the last one in
  // complex order (as a sequential sweep would leave it), whatever the
  // threads.
  const NodeLookup lookup(keys);
  std::vector<std::int8_t> initialized;
  reserveHuge(initialized, n);
  initialized.resize(n, 0);
  {
    // Every node of depth L+1 is new; its rank among them indexes the winners.
    const std::int64_t first_child = lookup.levelBegin(next);
    const Elected elected = electTetrahedra(*this, next, change.removed, lookup, first_child, initialized, share_upgrade);
    interpolateElected(*this, elected.winner, first_child);
    if (share_upgrade) describeShareUpgrade(*this, elected, first_child, share_upgrade);
  }
  takeParentValues(*this, change.added, initialized, lookup);
  std::int64_t initialized_sum = 0;
  for (std::int8_t c : initialized) initialized_sum += c;

  progress::out() << "sum initialized_voxels " << initialized_sum << std::endl;
  std::vector<std::int8_t>().swap(initialized);

  dropReplacedComplexes(*this, change.removed);

  LOG(INFO) << "creating tetras";
  appendComplexes(*this, ownedOnly(*this, std::move(change.added)), next, 2048);

  createDualGridIndexStructures(*this);
  logDualGridSummary(*this, false);
  return true;
}

}  // namespace vorlax
