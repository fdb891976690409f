/*
 * Stores voxels as runs of 32-bit words, a fixed head followed by as many orientation clusters as
 * are needed. packedWords gives the length of a record, sizeFor turns such lengths into a total
 * and allocates, and pack fills one record; VoxelRecord::unpack goes the other way.
 */
#include "octree/compact_voxels.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "util/huge_pages.h"

namespace vorlax {

// A record without a head yields a default Voxel, and clusters beyond the stored ones keep their
// default values.
Voxel VoxelRecord::unpack() const {
  Voxel v;
  if (!head_) return v;
  static_assert(sizeof(v.distance_hist) == sizeof(head_->distance_hist), "same histogram");
  std::copy(head_->distance_hist, head_->distance_hist + 8, v.distance_hist);
  v.r = head_->r;
  v.g = head_->g;
  v.b = head_->b;
  v.hist_sum = head_->hist_sum;
  for (int k = 0; k < clusters_; ++k) v.orientations[k] = cluster(k);
  return v;
}

int CompactVoxels::packedWords(const Voxel& v) {
  // A hist_sum of -1 marks a voxel that gets no record at all.
  if (halfToFloat(v.hist_sum) == -1.f) return 0;
  int clusters = 10;
  while (clusters > 0 && (v.orientations[clusters - 1].weight.bits & 0x7fffu) == 0) --clusters;
  // Only trailing clusters of zero weight are dropped, and the mask ignores the sign so that -0
  // counts as zero. Weights at positions 0 and 3 alone still take four cluster words, which keeps
  // positions intact.
  return kHeadWords + clusters;
}

void CompactVoxels::clear() {
  // Swapping with an empty vector releases the memory, which a plain clear() would keep.
  WorkVector<std::uint32_t>().swap(offsets_);
  WorkVector<std::uint32_t>().swap(words_);
  records_ = 0;
}

void CompactVoxels::sizeFor(std::vector<std::uint64_t>& running, std::size_t n) {
  // Turns counts into running totals in place: 0, 5, 0, 7 becomes 0, 5, 5, 12. running must not be
  // empty.
  for (std::size_t b = 1; b < running.size(); ++b) running[b] += running[b - 1];
  if (running.back() > 0xFFFFFFFFull)
    throw std::length_error("too many voxel records for one process: " + std::to_string(running.back()) +
                            " words of packed records, at most 4294967295");
  // Frees the old arrays before the new ones are reserved, so both are not held at once. The size
  // check comes earlier, so a throw leaves the old contents.
  clear();
  reserveHuge(offsets_, n + 1);
  offsets_.resize(n + 1);
  reserveHuge(words_, std::size_t(running.back()));
  words_.resize(std::size_t(running.back()));
}

// words must be the nonzero result of packedWords for this voxel, since kHeadWords is subtracted
// from it, and out needs room for that many words.
void CompactVoxels::pack(const Voxel& v, int words, bool normalise_colour, std::uint32_t* out) {
  CompactVoxel head;
  std::copy(v.distance_hist, v.distance_hist + 8, head.distance_hist);
  head.r = v.r;
  head.g = v.g;
  head.b = v.b;
  head.hist_sum = v.hist_sum;
  // Colour sums become means by dividing by hist_sum, which itself is stored unchanged.
  if (normalise_colour) {
    const float x = halfToFloat(v.hist_sum);
    head.r = floatToHalfTruncate(halfToFloat(v.r) / x);
    head.g = floatToHalfTruncate(halfToFloat(v.g) / x);
    head.b = floatToHalfTruncate(halfToFloat(v.b) / x);
  }
  std::memcpy(out, &head, sizeof head);
  std::memcpy(out + kHeadWords, v.orientations, sizeof(PackedOrientation) * std::size_t(words - kHeadWords));
}

}  // namespace vorlax
