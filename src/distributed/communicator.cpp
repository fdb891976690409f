/*
 * Packs separate byte buffers, one per process, into a single contiguous buffer with offsets.
 */
#include "distributed/communicator.h"

#include <algorithm>

namespace vorlax {

namespace distributed {

ProcessBuffers joinParts(const std::vector<std::vector<unsigned char>>& parts) {
  ProcessBuffers joined;
  joined.offsets.reserve(parts.size() + 1);
  // Parts of 3, 0 and 2 bytes give offsets 0, 3, 3, 5.
  joined.offsets.push_back(0);
  for (const auto& part : parts) joined.offsets.push_back(joined.offsets.back() + part.size());
  joined.bytes.reserve(joined.offsets.back());
  for (const auto& part : parts) joined.bytes.insert(joined.bytes.end(), part.begin(), part.end());
  return joined;
}

}  // namespace distributed

}  // namespace vorlax
