// Per-node Voxel summaries: signed-distance histograms, orientation clusters
// and colour, gathered from the points around every leaf and merged up to
// the root.
//
// Builder order (node map in the Index phase, scales computed):
//   computeListOfLeafNodes once,
//   with more than one batch, one store for the leaves' sums and, with
//     bisector distances, computeSupportSums for every batch of points but
//     the first into it,
//   computeHistogramsGather for every batch of points (given that store),
//   writeSupportRecords once after the last batch (with that store),
//   computeInnerNodesHistograms once after the last batch.
// The surface program calls finalizeHistograms once after loading.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "build/support_sums.h"
#include "octree/octree.h"
#include "build/point.h"

namespace vorlax {

// How the leaves' samples are summarised; the defaults are those of a
// library caller that sets nothing (the builder passes its BuildOptions').
struct HistogramOptions {
  // Filter radius h: a leaf's support sphere has radius scale * h around
  // its centre.
  float filter_radius = 1.f;
  // Each sample's distance measured along the bisector of its normal and
  // the mean normal of its side of the surface in the support (true), or
  // along its normal alone.
  bool bisector_distances = true;
};

// The node indices of the leaves, ascending (the leaves' keys descending,
// deepest leaves first); a leaf's key is node_data.keys[index].
using LeafList = std::vector<std::uint32_t>;

// Clears `list` and fills it with the node index of every leaf.
void computeListOfLeafNodes(LeafList& list, Octree& octree);

// Adds one batch of points to the records of the leaves whose support sphere
// (radius scale * options.filter_radius around the cell centre) contains
// them. Points with a confidence below 0.001, a non-positive scale, or a
// non-finite confidence, scale, position or normal are dropped. The batch is
// consumed: `points` is left empty and its memory released, since the gather
// keeps its own compact copy of the points sorted by cell key. Until
// computeInnerNodesHistograms the record vector may also hold unused slots
// (of leaves that no point reached); only records that histogram_idx refers
// to count.
//
// `whole` is null when this batch is the whole input. Given, the batches'
// histograms and colours are added up in the store, in float, and their
// weights and weighted normals in double, and no record is written until
// writeSupportRecords: a record is then rounded to half once, whatever the
// split.
// With bisector distances (options.bisector_distances) every sample is
// measured along the mean normal of its side of the surface in the whole
// support. `whole` holds the sums of all batches but the first
// (computeSupportSums): the first batch given with it completes them, its
// survivors held until their support is walked, as with one batch, and the
// later ones are binned along the complete sums as they come. A later batch
// without it is measured along its own samples' means.
// Without the correction every sample is measured along its own normal, so
// no sums are needed beforehand: every batch adds its own sums to the store,
// which must not be complete yet (no writeSupportRecords before).
void computeHistogramsGather(Octree& octree, const LeafList& list, std::vector<Point>& points,
                             SupportSumsStore* whole = nullptr, const HistogramOptions& options = {});

// Writes the record of every leaf that a sample reached, after the last
// batch gathered with `whole`: the clusters and total weight of the whole
// support's sums, the histogram and colour summed over the batches (without
// the correction capped here, by the factor of the whole weight). The
// records are those a single batch gives, up to float rounding, whatever
// the split. The store is released block by block as the records are
// written. The leaves must not have records yet.
void writeSupportRecords(Octree& octree, const LeafList& list, SupportSumsStore& whole,
                         const HistogramOptions& options = {});

// Adds one batch of points to `store` (sized for `list`): for every leaf,
// the seed-wise sums of the weights and weighted normals of the batch's
// samples in its support, the same samples computeHistogramsGather takes.
// The batch is consumed like there. The first batch is left out (the
// histograms' first batch adds its own sums: the input is read once less).
void computeSupportSums(const Octree& octree, const LeafList& list, std::vector<Point>& points,
                        SupportSumsStore& store, const HistogramOptions& options = {});

// Gives every inner node with at least one child record a record: the mean
// of its children's summaries re-expressed in the parent's frame. The
// records end up in node order, without unused slots.
void computeInnerNodesHistograms(Octree& octree);

// Packs the records of the nodes with a total weight of at least
// `threshold` into octree.packed_records, with their colours normalised by
// the total weight; the other nodes have no record (no data). A node's
// record is then Octree::voxelRecord(node). The full records and
// histogram_idx are released.
void finalizeHistograms(Octree& octree, float threshold);

namespace build_tree_internal {

// Adds weight w at signed distance t to an 8-bin histogram, split linearly
// between the two nearest bin centres (Voxel::distance_hist_bin_center) and
// scaled by the bin weights; values beyond the outer centres go wholly to the
// outer bins; a t that is not a number adds nothing. Returns the index of the
// lower bin touched (the upper one is that index + 1 unless it is 7), or -1.
int addToDistanceHistogram(float (&hist)[8], float t, float w);

// The same binning with the bin tables read once: bins whose centres are
// evenly spaced (as the builder sets them) are found by one multiplication
// instead of a search.
class DistanceBinner {
 public:
  DistanceBinner();  // copies Voxel's current bin tables
  int add(float (&hist)[8], float t, float w) const;

 private:
  float center_[8];
  float weight_[8];
  float inv_step_ = 0.f;  // 1 / centre spacing when the spacing is even, else 0
};

// Index 0..19 of the seed direction nearest to n (largest dot product, first
// on ties).
int nearestSeedCluster(const Eigen::Vector3f& n);

// Distance from a leaf centre, in units of the leaf's scale, beyond which
// no point reaches the minimum kernel weight 0.001 for filter radius h and
// kernel constant 315 / (64 pi h^9); slightly generous, never short.
float minimumWeightRadius(float h, float kernel_constant);

// Level at which points are bucketed for a tree whose deepest leaf is at
// `deepest_leaf_level` and filter radius h.
int pointCellLevel(int deepest_leaf_level, float h);

inline int DistanceBinner::add(float (&hist)[8], float t, float w) const {
  if (std::isnan(t)) return -1;
  if (t <= center_[0]) {
    hist[0] += weight_[0] * w;
    return 0;
  }
  if (t >= center_[7]) {
    hist[7] += weight_[7] * w;
    return 7;
  }
  int a = 0;
  float lambda;
  if (inv_step_ > 0.f) {
    a = std::min(static_cast<int>((t - center_[0]) * inv_step_), 6);
    lambda = std::min(std::max((t - center_[a]) * inv_step_, 0.f), 1.f);
  } else {
    while (a < 6 && !(t < center_[a + 1])) ++a;
    lambda = (t - center_[a]) / (center_[a + 1] - center_[a]);
  }
  hist[a] += (1.f - lambda) * weight_[a] * w;
  hist[a + 1] += lambda * weight_[a + 1] * w;
  return a;
}

}  // namespace build_tree_internal

}  // namespace vorlax
