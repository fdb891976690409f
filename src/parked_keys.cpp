/*
 * Holds a key vector as LZ4-packed differences, in chunks that threads pack and unpack
 * independently. The constructor empties the caller's vector and keeps a reference to it, so the
 * vector must outlive the object. restore rebuilds the keys, hands them back through that
 * reference and drops the chunks; the destructor calls it too, so the keys return at the end of
 * the scope at the latest.
 */
#include "parked_keys.h"

#include <algorithm>
#include <stdexcept>

#include <lz4.h>

#include "huge_pages.h"

namespace {

constexpr std::size_t kChunkKeys = std::size_t(1) << 20;

}  // namespace

ParkedKeys::ParkedKeys(std::vector<std::uint64_t>& keys) : keys_(keys), count_(keys.size()) {
  // Rounds up: 2500000 keys make 3 chunks, the last with 402848 keys.
  chunks_.resize((count_ + kChunkKeys - 1) / kChunkKeys);
  const std::int64_t n = static_cast<std::int64_t>(chunks_.size());
  bool failed = false;
#pragma omp parallel reduction(|| : failed)
  {
    std::vector<std::uint64_t> differences;
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t c = 0; c < n; ++c) {
      Chunk& chunk = chunks_[std::size_t(c)];
      chunk.first = std::size_t(c) * kChunkKeys;
      chunk.count = std::min(kChunkKeys, count_ - chunk.first);
      const std::uint64_t* in = keys.data() + chunk.first;
      differences.resize(chunk.count);
      differences[0] = in[0];
      // Unsigned subtraction wraps, so restore gets the exact keys back whatever their order.
      for (std::size_t i = 1; i < chunk.count; ++i) differences[i] = in[i - 1] - in[i];
      const int bytes = int(chunk.count * sizeof(std::uint64_t));
      const int bound = LZ4_compressBound(bytes);
      // Room for LZ4's worst case; cut to the packed size below.
      chunk.bytes.resize(std::size_t(bound));
      const int packed =
          LZ4_compress_default(reinterpret_cast<const char*>(differences.data()), chunk.bytes.data(), bytes, bound);
      if (packed <= 0) {
        failed = true;
        continue;
      }
      chunk.bytes.resize(std::size_t(packed));
      chunk.bytes.shrink_to_fit();
    }
  }
  if (failed) throw std::runtime_error("cannot compress the node keys");  // the keys are still there
  std::vector<std::uint64_t>().swap(keys);
}

void ParkedKeys::restore() {
  if (restored_) return;
  std::vector<std::uint64_t> keys;
  reserveHuge(keys, count_);
  keys.resize(count_);
  const std::int64_t n = static_cast<std::int64_t>(chunks_.size());
  bool failed = false;
#pragma omp parallel for schedule(dynamic, 1) reduction(|| : failed)
  for (std::int64_t c = 0; c < n; ++c) {
    const Chunk& chunk = chunks_[std::size_t(c)];
    std::uint64_t* out = keys.data() + chunk.first;
    const int bytes = int(chunk.count * sizeof(std::uint64_t));
    if (LZ4_decompress_safe(chunk.bytes.data(), reinterpret_cast<char*>(out), int(chunk.bytes.size()), bytes) !=
        bytes) {
      failed = true;
      continue;
    }
    // Undoes the differences in place, front to back, as each key needs the one before it
    // restored.
    for (std::size_t i = 1; i < chunk.count; ++i) out[i] = out[i - 1] - out[i];
  }
  if (failed) throw std::runtime_error("the compressed node keys are damaged");
  // Reached only if every chunk unpacked, so keys_ never receives partly restored data.
  keys_.swap(keys);
  std::vector<Chunk>().swap(chunks_);
  restored_ = true;
}

ParkedKeys::~ParkedKeys() {
  try {
    restore();
  } catch (...) {
    // Out of memory while unwinding: the octree stays without keys, and the
    // exception on its way ends the run.
  }
}

std::size_t ParkedKeys::compressedBytes() const {
  std::size_t total = 0;
  // Counts capacity, the memory actually held; zero after restore.
  for (const Chunk& c : chunks_) total += c.bytes.capacity();
  return total;
}
