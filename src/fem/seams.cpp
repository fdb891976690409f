#include "fem/seams.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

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
        throw std::runtime_error("process " + std::to_string(q) + " shares a vertex that process " +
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
        throw std::runtime_error("process " + std::to_string(q) + " sends the value of a node that process " +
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

}  // namespace fem
