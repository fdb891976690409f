// Template part of seams.h.
#pragma once

#include <cstring>
#include <stdexcept>

#include "util/errors.h"

namespace vorlax {

namespace fem {

// Packs everything before the exchange and calls `add` only after it. Going to the owners, a
// vertex is packed once, so `pack` may clear its record, but `add` can run once per sender and
// must accumulate. With `back`, a vertex may be packed for several processes, so `pack` must leave
// it unchanged.
template <typename Pack, typename Add>
std::uint64_t exchangeSeams(const ProcessShare& share, const SeamPlan& plan, int count, bool back, Pack&& pack,
                            Add&& add) {
  const auto& out_lists = back ? plan.partials_from : plan.partials_to;
  const auto& in_lists = back ? plan.partials_to : plan.partials_from;
  const int size = share.processes->size();
  std::vector<std::vector<unsigned char>> parts(static_cast<std::size_t>(size));
  std::uint64_t sent = 0;
  std::vector<float> values(static_cast<std::size_t>(count));
  for (int q = 0; q < size; ++q) {
    auto& part = parts[std::size_t(q)];
    // With count 7 and 4-byte floats, three vertices take 3 * 7 * 4 = 84 bytes.
    part.resize(out_lists[std::size_t(q)].size() * std::size_t(count) * sizeof(float));
    unsigned char* at = part.data();
    for (std::int32_t m : out_lists[std::size_t(q)]) {
      pack(m, values.data());
      std::memcpy(at, values.data(), values.size() * sizeof(float));
      at += values.size() * sizeof(float);
    }
    if (q != share.processes->rank()) sent += part.size();
  }
  const distributed::ProcessBuffers received = share.processes->exchange(distributed::joinParts(parts));
  for (int q = 0; q < size; ++q) {
    const auto& list = in_lists[std::size_t(q)];
    // Parts carry no keys, so the size is the one check that both plans agree before values are
    // matched by position.
    if (received.partSize(q) != list.size() * std::size_t(count) * sizeof(float))
      throw FatalError("seam exchange: process " + std::to_string(q) + " sent an unexpected amount");
    const unsigned char* at = received.part(q);
    for (std::int32_t m : list) {
      std::memcpy(values.data(), at, values.size() * sizeof(float));
      at += values.size() * sizeof(float);
      add(m, values.data());
    }
  }
  return sent;
}

}  // namespace fem

}  // namespace vorlax
