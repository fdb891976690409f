/*
 * Packs a vector into independent LZ4 chunks and frees it, then serves ranges from the chunks or
 * rebuilds the whole vector. The constructor leaves the array parked; restore and park switch
 * between the two states, and restored_ tells which one holds. The caller's vector is held by
 * reference and refilled by the destructor at the latest, so it must outlive the ParkedArray.
 */
#include "util/parked_array.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include <lz4.h>

#include "util/errors.h"
#include "util/huge_pages.h"
#include "util/uninitialized_allocator.h"

namespace vorlax {

namespace {

// In elements this is 1,048,576 keys of 8 bytes or 2,097,152 floats. LZ4 takes sizes as int, so a
// chunk must stay below 2 GiB.
constexpr std::size_t kChunkBytes = std::size_t(8) << 20;

// Keys descend by small steps: their differences are mostly tiny numbers,
// which LZ4 packs well; other arrays are taken as they are.
template <typename T>
constexpr bool kDifferences = std::is_integral<T>::value;

}  // namespace

template <typename T>
ParkedArray<T>::ParkedArray(std::vector<T>& values) : values_(values), count_(values.size()) {
  constexpr std::size_t chunk_elements = kChunkBytes / sizeof(T);
  // Rounds up: 2,500,000 keys make three chunks, the last with 402,848 elements, and an empty
  // array makes none.
  chunks_.resize((count_ + chunk_elements - 1) / chunk_elements);
  const std::int64_t n = static_cast<std::int64_t>(chunks_.size());
  bool failed = false;
#pragma omp parallel reduction(|| : failed)
  {
    // Scratch of the thread, reused over its chunks and never zero-filled:
    // the differences, and the compressed bytes before they are copied to
    // a block of their own size.
    std::vector<T, UninitializedAllocator<T>> differences;
    std::vector<char, UninitializedAllocator<char>> packed_bytes;
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t c = 0; c < n; ++c) {
      Chunk& chunk = chunks_[std::size_t(c)];
      chunk.first = std::size_t(c) * chunk_elements;
      chunk.count = std::min(chunk_elements, count_ - chunk.first);
      const T* in = values.data() + chunk.first;
      if (kDifferences<T>) {
        differences.resize(chunk.count);
        differences[0] = in[0];
        // The first element is stored whole, so a chunk unpacks without its neighbours: 90, 87, 80
        // becomes 90, 3, 7. An ascending step wraps in unsigned arithmetic and still comes back
        // exactly.
        for (std::size_t i = 1; i < chunk.count; ++i) differences[i] = T(in[i - 1] - in[i]);
        in = differences.data();
      }
      const int bytes = int(chunk.count * sizeof(T));
      const int bound = LZ4_compressBound(bytes);
      packed_bytes.resize(std::size_t(bound));
      const int packed = LZ4_compress_default(reinterpret_cast<const char*>(in), packed_bytes.data(), bytes, bound);
      if (packed <= 0) {
        // An exception may not leave an OpenMP region, so the reduction carries the failure out
        // and it is thrown below.
        failed = true;
        continue;
      }
      chunk.bytes.assign(packed_bytes.data(), packed_bytes.data() + packed);
    }
  }
  if (failed) throw FatalError("cannot compress a per-node array");
  // Swapping with an empty vector releases the capacity, which clear() would keep.
  std::vector<T>().swap(values);
}

template <typename T>
bool ParkedArray<T>::unpack(const Chunk& chunk, T* out) const {
  const int bytes = int(chunk.count * sizeof(T));
  if (LZ4_decompress_safe(chunk.bytes.data(), reinterpret_cast<char*>(out), int(chunk.bytes.size()), bytes) != bytes)
    return false;
  // Runs forwards in place, because out[i - 1] must already hold its restored value: 90, 3, 7
  // turns back into 90, 87, 80.
  if (kDifferences<T>)
    for (std::size_t i = 1; i < chunk.count; ++i) out[i] = T(out[i - 1] - out[i]);
  return true;
}

template <typename T>
void ParkedArray<T>::copyRange(std::size_t first, std::size_t count, T* out) const {
  if (restored_) throw std::logic_error("ParkedArray::copyRange after restore");
  // Comparing with count_ - first avoids the overflow that first + count could have, so the sum
  // below is exact.
  if (first > count_ || count > count_ - first) throw std::out_of_range("ParkedArray::copyRange beyond the array");
  for (const Chunk& chunk : chunks_) {
    // For keys, 100,000 elements from 1,000,000 on take 48,576 from the first chunk and 51,424
    // from the second.
    const std::size_t begin = std::max(first, chunk.first), end = std::min(first + count, chunk.first + chunk.count);
    if (begin >= end) continue;
    scratch_.resize(chunk.count);
    if (!unpack(chunk, scratch_.data())) throw FatalError("a compressed per-node array is damaged");
    std::copy(scratch_.begin() + std::ptrdiff_t(begin - chunk.first), scratch_.begin() + std::ptrdiff_t(end - chunk.first),
              out + (begin - first));
  }
}

template <typename T>
void ParkedArray<T>::restore(KeepCompressed keep) {
  if (restored_) {
    // A repeated call leaves the values alone but can still drop the compressed copy, after which
    // park() throws for a non-empty array.
    if (keep == KeepCompressed::kNo) std::vector<Chunk>().swap(chunks_);
    return;
  }
  decltype(scratch_)().swap(scratch_);
  std::vector<T> values;
  reserveHuge(values, count_);
  values.resize(count_);
  const std::int64_t n = static_cast<std::int64_t>(chunks_.size());
  bool failed = false;
#pragma omp parallel for schedule(dynamic, 1) reduction(|| : failed)
  for (std::int64_t c = 0; c < n; ++c) {
    const Chunk& chunk = chunks_[std::size_t(c)];
    if (!unpack(chunk, values.data() + chunk.first)) failed = true;
  }
  // Thrown before the swap, so values_ stays empty and the object stays parked.
  if (failed) throw FatalError("a compressed per-node array is damaged");
  values_.swap(values);
  if (keep == KeepCompressed::kNo) std::vector<Chunk>().swap(chunks_);
  restored_ = true;
}

template <typename T>
void ParkedArray<T>::park() {
  if (!restored_) return;
  if (chunks_.empty() && count_ > 0) throw std::logic_error("ParkedArray::park without a compressed copy");
  if (values_.size() != count_) throw std::logic_error("ParkedArray::park: the array changed size since restore");
  std::vector<T>().swap(values_);
  restored_ = false;
}

template <typename T>
ParkedArray<T>::~ParkedArray() {
  // A destructor must not throw, while restore() can. If the values are already back, this only
  // frees the chunks.
  try {
    restore();
  } catch (...) {
    // Out of memory while unwinding: the octree stays without the array,
    // and the exception on its way ends the run.
  }
}

template <typename T>
std::size_t ParkedArray<T>::compressedBytes() const {
  std::size_t total = 0;
  for (const Chunk& c : chunks_) total += c.bytes.capacity();
  return total;
}

template class ParkedArray<std::uint64_t>;
template class ParkedArray<float>;

}  // namespace vorlax
