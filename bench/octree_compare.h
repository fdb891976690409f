// Record-by-record comparison of two octree files of the same input: node
// keys, leaf flags, scales, Manhattan distances and, per node, the Voxel
// record (presence, number of orientation clusters, histogram, colour and
// total weight). Records are matched through the nodes, so the order of the
// records in the files does not matter.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>

#include "octree/octree.h"
#include "octree/voxel.h"

using namespace vorlax;

namespace octree_compare {

struct Differences {
  bool same_nodes = true;             // keys, leaf flags and scales
  std::uint64_t nodes = 0;
  std::uint64_t records = 0;          // nodes with a record in both files
  std::uint64_t presence = 0;         // nodes with a record in only one file
  std::uint64_t cluster_count = 0;    // records whose number of clusters differs
  std::uint64_t manhattan = 0;        // nodes whose Manhattan distance differs
  double max_value_difference = 0;    // largest |a - b| of a histogram bin, colour or
                                      // total weight, relative to the record's total weight
  double max_leaf_value_difference = 0;  // the same over leaf records only
  double mean_clusters[2] = {0, 0};   // mean number of clusters per record, per file
};

inline int clusterCount(const Voxel& v) {
  int n = 0;
  for (const auto& o : v.orientations) n += halfToFloat(o.weight) > 0.f ? 1 : 0;
  return n;
}

inline Differences compareOctrees(const Octree& a, const Octree& b) {
  Differences d;
  const auto& na = a.node_data;
  const auto& nb = b.node_data;
  d.nodes = na.keys.size();
  if (na.keys != nb.keys || na.is_leaf != nb.is_leaf || na.scale != nb.scale ||
      na.histogram_idx.size() != na.keys.size() || nb.histogram_idx.size() != nb.keys.size()) {
    d.same_nodes = false;
    return d;
  }
  std::uint64_t clusters[2] = {0, 0};
  for (std::size_t i = 0; i < na.keys.size(); ++i) {
    if (i < na.manhattan_distance.size() && i < nb.manhattan_distance.size() &&
        na.manhattan_distance[i] != nb.manhattan_distance[i])
      ++d.manhattan;
    const std::int32_t ia = na.histogram_idx[i], ib = nb.histogram_idx[i];
    if ((ia < 0) != (ib < 0)) {
      ++d.presence;
      continue;
    }
    if (ia < 0) continue;
    const Voxel& va = na.histograms.at(ia);
    const Voxel& vb = nb.histograms.at(ib);
    ++d.records;
    const int ca = clusterCount(va), cb = clusterCount(vb);
    clusters[0] += ca;
    clusters[1] += cb;
    if (ca != cb) ++d.cluster_count;
    const FatVoxel fa(va), fb(vb);
    const double scale = std::max({std::fabs(double(fa.hist_sum)), std::fabs(double(fb.hist_sum)), 1e-30});
    double worst = std::fabs(double(fa.hist_sum) - fb.hist_sum);
    for (int k = 0; k < 8; ++k) worst = std::max(worst, std::fabs(double(fa.distance_hist[k]) - fb.distance_hist[k]));
    worst = std::max({worst, std::fabs(double(fa.r) - fb.r), std::fabs(double(fa.g) - fb.g),
                      std::fabs(double(fa.b) - fb.b)});
    // Colours are kernel-weighted sums of values up to 1, like the bins.
    d.max_value_difference = std::max(d.max_value_difference, worst / scale);
    if (na.is_leaf[i]) d.max_leaf_value_difference = std::max(d.max_leaf_value_difference, worst / scale);
  }
  if (d.records > 0) {
    d.mean_clusters[0] = double(clusters[0]) / d.records;
    d.mean_clusters[1] = double(clusters[1]) / d.records;
  }
  return d;
}

inline std::ostream& operator<<(std::ostream& os, const Differences& d) {
  if (!d.same_nodes) return os << "the octrees differ in their nodes (keys, leaf flags or scales)\n";
  os << d.nodes << " nodes, " << d.records << " records in both\n"
     << "records in one file only: " << d.presence << "\n"
     << "records with a different number of orientation clusters: " << d.cluster_count << "\n"
     << "mean clusters per record: " << d.mean_clusters[0] << " / " << d.mean_clusters[1] << "\n"
     << "largest histogram/colour/total difference relative to the total weight: " << d.max_value_difference
     << " (leaves: " << d.max_leaf_value_difference << ")\n"
     << "nodes with a different Manhattan distance: " << d.manhattan << "\n";
  return os;
}

}  // namespace octree_compare
