#include "fem/seams.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "util/errors.h"

namespace fem {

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
  std::vector<std::vector<unsigned char>> parts(static_cast<std::size_t>(size));
  for (std::size_t m = 0; m < keys.size(); ++m) {
    if (!touched[m]) continue;
    const int owner = share.ownerOf(keys[m]);
    if (owner == rank) continue;
    plan.partials_to[std::size_t(owner)].push_back(std::int32_t(m));
    plan.is_seam[m] = true;
    auto& part = parts[std::size_t(owner)];
    const std::size_t at = part.size();
    part.resize(at + sizeof(std::uint64_t));
    std::memcpy(part.data() + at, &keys[m], sizeof(std::uint64_t));
  }
  const distributed::ProcessBuffers received = processes.exchange(distributed::joinParts(parts));
  for (int q = 0; q < size; ++q) {
    const std::size_t n = received.partSize(q) / sizeof(std::uint64_t);
    auto& list = plan.partials_from[std::size_t(q)];
    list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t key;
      std::memcpy(&key, received.part(q) + i * sizeof(key), sizeof(key));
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
  std::sort(plan.own_seam.begin(), plan.own_seam.end());
  plan.own_seam.erase(std::unique(plan.own_seam.begin(), plan.own_seam.end()), plan.own_seam.end());
  return plan;
}

std::uint64_t shareInterpolatedValues(DualGrid& grid, const ProcessShare& share, const ShareUpgrade& upgrade) {
  distributed::Communicator& processes = *share.processes;
  const int size = processes.size();
  constexpr std::size_t kRecord = sizeof(ShareUpgrade::Value);
  std::vector<std::vector<unsigned char>> parts(static_cast<std::size_t>(size));
  for (const ShareUpgrade::Value& v : upgrade.for_others) {
    auto& part = parts[std::size_t(share.ownerOf(v.key))];
    const std::size_t at = part.size();
    part.resize(at + kRecord);
    std::memcpy(part.data() + at, &v, kRecord);
  }
  std::uint64_t sent = 0;
  for (const auto& part : parts) sent += part.size();
  const distributed::ProcessBuffers received = processes.exchange(distributed::joinParts(parts));
  auto bit = [](const std::vector<std::uint32_t>& bits, std::size_t i) { return (bits[i >> 5] >> (i & 31)) & 1u; };
  std::vector<std::uint32_t> taken(upgrade.interpolated.size(), 0);
  for (int q = 0; q < size; ++q) {
    const std::size_t count = received.partSize(q) / kRecord;
    for (std::size_t k = 0; k < count; ++k) {
      ShareUpgrade::Value v;
      std::memcpy(&v, received.part(q) + k * kRecord, kRecord);
      const std::int64_t found = grid.octree->findNodeIndex(v.key);
      if (found < 0)
        throw FatalError("process " + std::to_string(q) + " sends the value of a node that process " +
                         std::to_string(processes.rank()) + " does not have (key " + std::to_string(v.key) +
                         ")");
      const std::size_t i = std::size_t(found);
      if (bit(upgrade.interpolated, i) || bit(taken, i)) continue;
      grid.values[i] = Eigen::Vector4f(v.value[0], v.value[1], v.value[2], v.value[3]);
      taken[i >> 5] |= 1u << (i & 31);
    }
  }
  return sent;
}

std::vector<ShareUpgrade::Value> ownVertexValues(const DualGrid& grid) {
  const auto& keys = grid.octree->node_data.keys;
  auto owned = [&](std::size_t i) { return grid.owned.empty() || ((grid.owned[i >> 5] >> (i & 31)) & 1u); };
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
  const ProcessShare old_share{share.processes, old_intervals};
  const auto& keys = grid.octree->node_data.keys;
  // The keys asked of each old owner, and where their answers go.
  std::vector<std::vector<unsigned char>> asked(size);
  std::vector<std::vector<std::size_t>> nodes(size);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!grid.isActive(i)) continue;
    const std::size_t q = std::size_t(old_share.ownerOf(keys[i]));
    auto& part = asked[q];
    part.resize(part.size() + sizeof(std::uint64_t));
    std::memcpy(part.data() + part.size() - sizeof(std::uint64_t), &keys[i], sizeof(std::uint64_t));
    nodes[q].push_back(i);
  }
  // What a process asks of itself stays here too: not counted as sent.
  const std::size_t rank = std::size_t(processes.rank());
  std::uint64_t sent = 0;
  for (std::size_t q = 0; q < size; ++q) sent += q == rank ? 0 : asked[q].size();
  const distributed::ProcessBuffers questions = processes.exchange(distributed::joinParts(asked));
  std::vector<std::vector<unsigned char>>().swap(asked);
  constexpr std::size_t kValue = 4 * sizeof(float);
  std::vector<std::vector<unsigned char>> answers(size);
  for (std::size_t q = 0; q < size; ++q) {
    const std::size_t count = questions.partSize(int(q)) / sizeof(std::uint64_t);
    answers[q].resize(count * kValue);
    for (std::size_t k = 0; k < count; ++k) {
      std::uint64_t key;
      std::memcpy(&key, questions.part(int(q)) + k * sizeof(std::uint64_t), sizeof key);
      const auto it = std::lower_bound(held.begin(), held.end(), key,
                                       [](const ShareUpgrade::Value& v, std::uint64_t k) { return v.key < k; });
      if (it == held.end() || it->key != key)
        throw FatalError("process " + std::to_string(q) + " asks process " +
                         std::to_string(processes.rank()) + " for the value of a vertex it does not own (key " +
                         std::to_string(key) + ")");
      std::memcpy(answers[q].data() + k * kValue, it->value, kValue);
    }
    sent += q == rank ? 0 : answers[q].size();
  }
  const distributed::ProcessBuffers values = processes.exchange(distributed::joinParts(answers));
  for (std::size_t q = 0; q < size; ++q) {
    if (values.partSize(int(q)) != nodes[q].size() * kValue)
      throw FatalError("process " + std::to_string(q) + " answers " +
                       std::to_string(values.partSize(int(q)) / kValue) + " values for " +
                       std::to_string(nodes[q].size()) + " vertices");
    for (std::size_t k = 0; k < nodes[q].size(); ++k) {
      float v[4];
      std::memcpy(v, values.part(int(q)) + k * kValue, kValue);
      grid.values[nodes[q][k]] = Eigen::Vector4f(v[0], v[1], v[2], v[3]);
    }
  }
  return sent;
}

}  // namespace fem
