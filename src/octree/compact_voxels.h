// The voxel records as the surface program holds them.
//
// The surface program reads of a node's `Voxel` its histogram, colour and
// density and the orientation clusters that carry weight; nearly every
// record has one or two of its ten clusters in use. `CompactVoxels` packs the
// records one after another in node order, each as a `CompactVoxel` head
// followed by its clusters up to the last one of non-zero weight: 28 bytes
// for a record with one cluster instead of 64. A node without sample data
// (no record, or a record whose hist_sum is -1) has no packed record. What
// the packed records hold is exactly what the full ones hold for every
// reader: only trailing clusters of weight zero are left out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/half.h"
#include "util/uninitialized_allocator.h"
#include "octree/voxel.h"

namespace vorlax {

// The fixed part of a packed record: the last 24 bytes of a Voxel.
struct CompactVoxel {
  Half distance_hist[8];
  Half r, g, b;
  Half hist_sum;
};
static_assert(sizeof(CompactVoxel) == 24, "a packed record's head is six words");
static_assert(sizeof(PackedOrientation) == 4, "a cluster is one word");

// The clusters stored after a packed record's head.
inline const PackedOrientation* clustersOf(const CompactVoxel* head) {
  return reinterpret_cast<const PackedOrientation*>(head + 1);
}

// A node's packed record, or none (false).
class VoxelRecord {
 public:
  VoxelRecord() = default;
  VoxelRecord(const CompactVoxel* head, int clusters) : head_(head), clusters_(clusters) {}

  explicit operator bool() const { return head_ != nullptr; }
  const CompactVoxel& operator*() const { return *head_; }
  const CompactVoxel* operator->() const { return head_; }
  const CompactVoxel* head() const { return head_; }
  // Stored clusters: the record's clusters up to its last one of non-zero
  // weight, in the record's order.
  int clusterCount() const { return clusters_; }
  const PackedOrientation& cluster(int k) const { return clustersOf(head_)[k]; }
  // The full record: the clusters after the stored ones are zero.
  Voxel unpack() const;

 private:
  const CompactVoxel* head_ = nullptr;
  int clusters_ = 0;
};

class CompactVoxels {
 public:
  // Packs the records of nodes 0 .. n-1 in parallel; `record_of(i)` gives
  // node i's full record or nullptr. `normalise_colour` divides each
  // record's colour by its hist_sum on the way (rounding toward zero, as the
  // records are finalised). Throws std::length_error when the packed records
  // would not fit 32-bit word offsets (about 1.5e8 nodes with data).
  template <class RecordOf>
  void build(std::size_t n, RecordOf record_of, bool normalise_colour = false);

  void clear();
  // Nodes the records were packed for (0 before build).
  std::size_t nodeCount() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  // Nodes with a packed record.
  std::size_t recordCount() const { return records_; }
  std::size_t memoryBytes() const {
    return offsets_.capacity() * sizeof(std::uint32_t) + words_.capacity() * sizeof(std::uint32_t);
  }

  VoxelRecord operator[](std::size_t node) const {
    const std::uint32_t begin = offsets_[node], end = offsets_[node + 1];
    if (begin == end) return VoxelRecord();
    return VoxelRecord(reinterpret_cast<const CompactVoxel*>(words_.data() + begin), int(end - begin) - kHeadWords);
  }

  // Words of the packed form of `v`: 0 without data.
  static int packedWords(const Voxel& v);

 private:
  static constexpr int kHeadWords = int(sizeof(CompactVoxel) / sizeof(std::uint32_t));

  // Turns the words per block into running sums and sizes the arrays.
  void sizeFor(std::vector<std::uint64_t>& block_words, std::size_t n);
  static void pack(const Voxel& v, int words, bool normalise_colour, std::uint32_t* out);

  // Node i's record is words_[offsets_[i] .. offsets_[i + 1]).
  WorkVector<std::uint32_t> offsets_;
  WorkVector<std::uint32_t> words_;
  std::size_t records_ = 0;
};

template <class RecordOf>
void CompactVoxels::build(std::size_t n, RecordOf record_of, bool normalise_colour) {
  // Two passes over blocks of nodes: words per block, then the records at
  // their final place.
  constexpr std::int64_t kBlock = 1 << 16;
  const std::int64_t count = static_cast<std::int64_t>(n);
  const std::int64_t blocks = (count + kBlock - 1) / kBlock;
  std::vector<std::uint64_t> block_words(std::size_t(blocks) + 1, 0);
  std::vector<std::uint64_t> block_records(std::size_t(blocks), 0);
#pragma omp parallel for schedule(static)
  for (std::int64_t b = 0; b < blocks; ++b) {
    std::uint64_t words = 0, records = 0;
    for (std::int64_t i = b * kBlock; i < std::min(count, (b + 1) * kBlock); ++i) {
      const Voxel* v = record_of(std::size_t(i));
      const int w = v ? packedWords(*v) : 0;
      words += std::uint64_t(w);
      records += w > 0;
    }
    block_words[std::size_t(b) + 1] = words;
    block_records[std::size_t(b)] = records;
  }
  sizeFor(block_words, n);
  records_ = 0;
  for (std::uint64_t r : block_records) records_ += std::size_t(r);
#pragma omp parallel for schedule(static)
  for (std::int64_t b = 0; b < blocks; ++b) {
    std::uint64_t at = block_words[std::size_t(b)];
    for (std::int64_t i = b * kBlock; i < std::min(count, (b + 1) * kBlock); ++i) {
      offsets_[std::size_t(i)] = std::uint32_t(at);
      const Voxel* v = record_of(std::size_t(i));
      const int w = v ? packedWords(*v) : 0;
      if (w > 0) pack(*v, w, normalise_colour, words_.data() + at);
      at += std::uint64_t(w);
    }
  }
  offsets_[n] = std::uint32_t(block_words.back());
}

}  // namespace vorlax
