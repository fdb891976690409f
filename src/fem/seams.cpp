/*
 * Finds the vertices that processes have in common and moves values between processes by node key.
 * planSeams sends each owner the keys of its vertices touched here, and both ends keep the vertex
 * numbers in the order sent, so later seam exchanges need no keys. shareInterpolatedValues
 * replaces values of new nodes after a level change. When the intervals move, ownVertexValues must
 * run on the old grid first, and takeOverValues then fills the new grid from what it saved.
 */
#include "fem/seams.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "util/errors.h"
#include "distributed/owner_exchange.h"

namespace vorlax {

namespace fem {

// Searches by `begin`, so the intervals must be in ascending order and the first must begin no
// later than the key's start, or the result is -1. With begins 0, 40, 40, 90 and start 40, the
// search stops at entry 3 and the result is 2, passing over the empty entry 1.
int ProcessShare::ownerOf(std::uint64_t key) const {
  const std::uint64_t start = mortonStart(key);
  // The last interval that begins at or before the start (empty intervals
  // before it begin there too, and own nothing).
  const auto it = std::upper_bound(intervals.begin(), intervals.end(), start,
                                   [](std::uint64_t s, const MortonInterval& i) { return s < i.begin; });
  return int(it - intervals.begin()) - 1;
}

SeamPlan planSeams(const ProcessShare& share, const std::vector<std::uint64_t>& keys,
                   const std::vector<bool>& touched) {
  distributed::Communicator& processes = *share.processes;
  const int size = processes.size(), rank = processes.rank();
  SeamPlan plan;
  plan.partials_to.resize(std::size_t(size));
  plan.partials_from.resize(std::size_t(size));
  plan.is_seam.assign(keys.size(), false);
  // Tell every owner which of its vertices this process touches.
  distributed::RecordLists<std::uint64_t> touched_keys(static_cast<std::size_t>(size));
  for (std::size_t m = 0; m < keys.size(); ++m) {
    if (!touched[m]) continue;
    const int owner = share.ownerOf(keys[m]);
    // An own vertex becomes a seam only if another process names it, which the loop over the
    // received keys finds out.
    if (owner == rank) continue;
    // Number and key are appended together, so entry k of partials_to here and entry k of the
    // owner's partials_from mean the same vertex.
    plan.partials_to[std::size_t(owner)].push_back(std::int32_t(m));
    plan.is_seam[m] = true;
    touched_keys[std::size_t(owner)].push_back(keys[m]);
  }
  const distributed::RecordLists<std::uint64_t> received =
      distributed::exchangeRecords(processes, touched_keys, "seam plan");
  for (int q = 0; q < size; ++q) {
    auto& list = plan.partials_from[std::size_t(q)];
    list.reserve(received[std::size_t(q)].size());
    for (const std::uint64_t key : received[std::size_t(q)]) {
      const auto it = std::lower_bound(keys.begin(), keys.end(), key, std::greater<std::uint64_t>());
      if (it == keys.end() || *it != key)
        throw FatalError("process " + std::to_string(q) + " shares a vertex that process " +
                         std::to_string(rank) + " does not have (key " + std::to_string(key) + ")");
      const std::int32_t m = std::int32_t(it - keys.begin());
      list.push_back(m);
      plan.own_seam.push_back(m);
      plan.is_seam[std::size_t(m)] = true;
    }
  }
  // A vertex touched by several processes was added once for each: 3, 7 from one and 3, 5 from
  // another become 3, 5, 7. Left in twice, it would be solved again after its sums were cleared.
  std::sort(plan.own_seam.begin(), plan.own_seam.end());
  plan.own_seam.erase(std::unique(plan.own_seam.begin(), plan.own_seam.end()), plan.own_seam.end());
  return plan;
}

std::uint64_t shareInterpolatedValues(DualGrid& grid, const ProcessShare& share, const ShareUpgrade& upgrade) {
  distributed::Communicator& processes = *share.processes;
  std::uint64_t sent = 0;
  const distributed::RecordLists<ShareUpgrade::Value> received = distributed::sendToOwners(
      processes, upgrade.for_others, [&](const ShareUpgrade::Value& v) { return share.ownerOf(v.key); },
      "values of new nodes", &sent);
  // Flags are packed 32 to a word: node 70 is bit 6 of word 2.
  auto bit = [](const std::vector<std::uint32_t>& bits, std::size_t i) { return (bits[i >> 5] >> (i & 31)) & 1u; };
  std::vector<std::uint32_t> taken(upgrade.interpolated.size(), 0);
  for (std::size_t q = 0; q < received.size(); ++q) {
    for (const ShareUpgrade::Value& v : received[q]) {
      const std::int64_t found = grid.octree->findNodeIndex(v.key);
      if (found < 0)
        throw FatalError("process " + std::to_string(q) + " sends the value of a node that process " +
                         std::to_string(processes.rank()) + " does not have (key " + std::to_string(v.key) +
                         ")");
      const std::size_t i = std::size_t(found);
      // A value interpolated on this process stands, and as q ascends, the first value received,
      // from the lowest rank, wins over later ones.
      if (bit(upgrade.interpolated, i) || bit(taken, i)) continue;
      grid.values[i] = Eigen::Vector4f(v.value[0], v.value[1], v.value[2], v.value[3]);
      taken[i >> 5] |= 1u << (i & 31);
    }
  }
  return sent;
}

std::vector<ShareUpgrade::Value> ownVertexValues(const DualGrid& grid) {
  const auto& keys = grid.octree->node_data.keys;
  // An empty bitmap means that every node is owned.
  auto owned = [&](std::size_t i) { return grid.owned.empty() || ((grid.owned[i >> 5] >> (i & 31)) & 1u); };
  // Filled in ascending key order, which the binary search in takeOverValues relies on.
  std::vector<ShareUpgrade::Value> held;
  // Keys descend with the node index.
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (!grid.isActive(i) || !owned(i)) continue;
    const Eigen::Vector4f& v = grid.values[i];
    held.push_back(ShareUpgrade::Value{keys[i], {v[0], v[1], v[2], v[3]}});
  }
  return held;
}

std::uint64_t takeOverValues(DualGrid& grid, const ProcessShare& share, const std::vector<MortonInterval>& old_intervals,
                             const std::vector<ShareUpgrade::Value>& held) {
  distributed::Communicator& processes = *share.processes;
  const std::size_t size = std::size_t(processes.size());
  // The same processes with the earlier intervals, so that ownerOf names the process that has a
  // key's value in its `held`.
  const ProcessShare old_share{share.processes, old_intervals};
  const auto& keys = grid.octree->node_data.keys;
  // The keys asked of each old owner, and where their answers go.
  distributed::RecordLists<std::uint64_t> asked(size);
  std::vector<std::vector<std::size_t>> nodes(size);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!grid.isActive(i)) continue;
    const std::size_t q = std::size_t(old_share.ownerOf(keys[i]));
    // Kept in step: the k-th answer from q belongs to node nodes[q][k], so answers carry no key.
    asked[q].push_back(keys[i]);
    nodes[q].push_back(i);
  }
  struct Value {
    float v[4];
  };
  // What a process asks of itself stays here too: not counted as sent.
  std::uint64_t sent = 0;
  const distributed::RecordLists<Value> values = distributed::askOwners<Value>(
      processes, asked,
      [&](int q, std::uint64_t key) {
        const auto it = std::lower_bound(held.begin(), held.end(), key,
                                         [](const ShareUpgrade::Value& v, std::uint64_t k) { return v.key < k; });
        if (it == held.end() || it->key != key)
          throw FatalError("process " + std::to_string(q) + " asks process " +
                                   std::to_string(processes.rank()) +
                                   " for the value of a vertex it does not own (key " + std::to_string(key) + ")");
        Value answer;
        std::copy(it->value, it->value + 4, answer.v);
        return answer;
      },
      "values handed over", &sent);
  for (std::size_t q = 0; q < size; ++q)
    for (std::size_t k = 0; k < nodes[q].size(); ++k) {
      // Written by node index, so grid.values must already have an entry for each node; inactive
      // nodes keep theirs.
      const float* v = values[q][k].v;
      grid.values[nodes[q][k]] = Eigen::Vector4f(v[0], v[1], v[2], v[3]);
    }
  return sent;
}

}  // namespace fem

}  // namespace vorlax
