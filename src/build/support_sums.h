// The seed-wise sums of a leaf support's weights and weighted normals, and
// the store that keeps them for every leaf while the input is read in
// batches.
//
// The bisector histograms measure every sample along the mean normal of its
// side of the surface in the whole support. When the input comes in several
// batches the builder reads all batches but the first once more before the
// histograms and adds up, per leaf, these sums (computeSupportSums); the
// histograms' first batch adds its own as it walks the supports, and every
// batch is measured along the complete means. The records take their
// orientation clusters and total weights from the same sums, so a record
// does not depend on how the input was split.
//
// Plain distances (along each sample's own normal) need no means: there the
// histograms' batches add their own sums to the store as they walk the
// supports, and the records are written from the store after the last batch
// just the same.
//
// The sums are kept in double while their terms are floats (w and w * n as
// the gather computes them): as long as a support's weights lie within
// 2^29 of each other, every sum is exact, so it does not depend on the
// order of its terms nor on the batches they came in.
#pragma once

#include <cstdint>
#include <vector>

#include "octree/voxel.h"

namespace vorlax {

constexpr int kSeedCount = 20;

struct SeedSums {
  double weight[kSeedCount];
  double dir[kSeedCount][3];
  std::uint32_t touched;  // bit j set: seed j has a survivor (whatever its weight)

  SeedSums() { clear(); }
  void clear();
  void add(int seed, float w, const Eigen::Vector3f& wn) {
    weight[seed] += w;
    dir[seed][0] += wn.x();
    dir[seed][1] += wn.y();
    dir[seed][2] += wn.z();
    touched |= 1u << seed;
  }
  SeedSums& operator+=(const SeedSums& other);
  // True when some sample reached the support.
  bool reached() const { return touched != 0; }
  // The total weight, summed over the seeds in seed order.
  double total() const;
  // The sums rounded to float, as the clustering takes them.
  SeedClusters clusters() const;
};

// A leaf's distance histogram and colour while the batches are gathered.
struct LeafValues {
  float distance_hist[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  float r = 0.f, g = 0.f, b = 0.f;
};

// The sums of every leaf of the leaf list, by its place in the list. Leaves
// are held in blocks of kLeavesPerBlock, each block with only the seeds its
// samples reached (one entry per leaf and seed: 40 bytes while summing, 24
// once the sums are complete), so that the store costs what the supports
// hold and a block can be rebuilt by one thread without touching the
// others.
//
// During the histogram pass the store also holds every leaf's histogram and
// colour in float (44 bytes per leaf, from allocateValues()), in place of
// the leaf records: those are written once after the last batch, from the
// sums and these values, each block released as soon as its records are
// written. So a record is rounded to half once, from float sums, whatever
// the number of batches, and the records and the store are not held at once.
class SupportSumsStore {
 public:
  static constexpr std::size_t kLeavesPerBlock = 1024;

  SupportSumsStore() = default;
  explicit SupportSumsStore(std::size_t leaves);

  std::size_t leaves() const { return leaves_; }
  std::size_t blocks() const { return blocks_.size(); }
  // Sets `out` to the sums of leaf `li` (all zero for a leaf never reached).
  void load(std::size_t li, SeedSums& out) const;
  // Replaces block b by the leaves' sums sums[0 .. leaves in block b).
  void storeBlock(std::size_t b, const std::vector<SeedSums>& sums);
  // Gives every leaf its running histogram and colour, zero (once; later
  // calls change nothing).
  void allocateValues();
  // Ends the summing (storeBlock is not called after it): keeps the sums'
  // directions in float from now on, as the clustering reads them (24
  // instead of 40 bytes an entry, the weights still in double).
  void markComplete();
  bool complete() const { return complete_; }
  // The running histogram and colour of leaf `li` (after allocateValues).
  LeafValues& values(std::size_t li) { return blocks_[li / kLeavesPerBlock].values[li % kLeavesPerBlock]; }
  // The number of leaves of block b that some sample reached.
  std::size_t reachedInBlock(std::size_t b) const;
  // Frees block b: its leaves read as never reached from then on.
  void releaseBlock(std::size_t b);
  // Bytes held by the entries, the offsets and the leaf values.
  std::size_t memoryBytes() const;

 private:
  struct Entry {
    double weight;
    double dir[3];
    std::uint32_t seed;
  };
  struct FinalEntry {
    double weight;
    float dir[3];
    std::uint32_t seed;
  };
  struct Block {
    std::vector<std::uint32_t> end;  // per leaf of the block, one past its last entry
    std::vector<Entry> entries;            // while summing
    std::vector<FinalEntry> final_entries;  // from markComplete on
    std::vector<LeafValues> values;
  };
  std::size_t leaves_ = 0;
  bool complete_ = false;
  std::vector<Block> blocks_;
};

}  // namespace vorlax
