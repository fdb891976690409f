// The sparse octree shared by both programs.
//
// While the builder grows the tree, every node is one entry of the concurrent
// `hashmap`; the meaning of the 32-bit value changes with the build phase:
//   Density   (addPointDensity .. initAttributes): bit pattern of a float density
//   Attribute (initAttributes .. initNodeData):   a NodeAttribute
//   Index     (initNodeData ..):                   position of the key in node_data.keys
// The finished tree lives in `node_data`: per-node vectors indexed by node
// index, the position of a key in the strictly descending `keys` (deepest
// level first, root last, each level one contiguous block; the children of a
// node are consecutive, child 7 first).
//
// Once node_data.keys is final, `node_index` maps keys to node indices
// without locks (nodeIndex() builds it when it does not match the keys); the
// builder then releases the map.
//
// The map is safe for concurrent per-key operations from all threads;
// whole-table iteration (lock_table) only happens between parallel regions.
// A loaded octree (surface program) has an empty map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <libcuckoo/cuckoohash_map.hh>

#include "octree/compact_voxels.h"
#include "octree/node_index.h"
#include "octree/octree_base.h"
#include "octree/voxel.h"

namespace vorlax {

// Hash for octree keys: a 64-bit finaliser so that Morton-ordered keys
// spread over all buckets.
struct OctreeKeyHash {
  std::size_t operator()(std::uint64_t k) const {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
};

// Node value of the Attribute phase: byte 0 leaf flag, byte 1 original level
// (0..21, 255 = none), bytes 2 and 3 zero.
struct NodeAttribute {
  std::uint8_t leaf = 0;
  std::uint8_t original_level = 255;

  static NodeAttribute fromValue(std::uint32_t v) {
    NodeAttribute a;
    a.leaf = std::uint8_t(v & 0xff);
    a.original_level = std::uint8_t((v >> 8) & 0xff);
    return a;
  }
  std::uint32_t toValue() const { return std::uint32_t(leaf) | (std::uint32_t(original_level) << 8); }
};

// Reinterprets a map value of the Density phase.
inline float densityFromValue(std::uint32_t v) {
  float f;
  static_assert(sizeof(f) == sizeof(v), "float must be 32 bits");
  __builtin_memcpy(&f, &v, sizeof(f));
  return f;
}
inline std::uint32_t valueFromDensity(float f) {
  std::uint32_t v;
  __builtin_memcpy(&v, &f, sizeof(v));
  return v;
}

class Octree : public OctreeBase<std::uint64_t, std::uint32_t> {
 public:
  using HashMap = libcuckoo::cuckoohash_map<std::uint64_t, std::uint32_t, OctreeKeyHash>;

  struct NodeData {
    std::vector<std::uint64_t> keys;            // strictly descending
    std::vector<float> scale;                   // scale value per node
    std::vector<std::int32_t> histogram_idx;    // index into histograms or -1
    std::vector<Voxel> histograms;              // packed records, not parallel to keys
    std::vector<bool> is_leaf;
    std::vector<float> manhattan_distance;      // max float = far from every dense node
  };

  HashMap hashmap;
  NodeIndex node_index;
  std::int32_t coord_offset[3] = {0, 0, 0};
  NodeData node_data;
  // The records the surface program reads, packed (finalizeHistograms or
  // packVoxelRecords); empty in the builder.
  CompactVoxels packed_records;
  Eigen::Vector3f bbox_min = Eigen::Vector3f::Zero();
  Eigen::Vector3f bbox_max = Eigen::Vector3f::Zero();
  float voxel_size[kMaxLevel + 1] = {};
  float inv_voxel_size[kMaxLevel + 1] = {};
  // What the records' distance histograms measure: each sample's distance
  // along the bisector of its normal and its side's mean normal (true; files
  // of format version 4) or along its normal alone (older files, and
  // `vorlax_octree --no-curvature-correction`).
  bool bisector_distances = false;

  // An empty octree without geometry (filled by loading).
  Octree() = default;
  // The octree for a box: a cube 1.1 times the box's largest extent, centred
  // on the box.
  // Boxes for which boxProblem reports a problem give an octree that maps
  // no position to a valid cell.
  Octree(const Eigen::Vector3f& bbox_min, const Eigen::Vector3f& bbox_max);

  // Lower corner and edge of the cube of the octree for a box.
  static void cubeOf(const Eigen::Vector3f& bbox_min, const Eigen::Vector3f& bbox_max, Eigen::Vector3f& origin,
                     float& edge);

  // Empty when an octree can be built for the box; otherwise a message for
  // the user: box not finite, of zero extent, or too far from the world
  // origin for its size to be held in 32-bit integer cell coordinates.
  static std::string boxProblem(const Eigen::Vector3f& bbox_min, const Eigen::Vector3f& bbox_max);

  Octree(const Octree&) = delete;
  Octree& operator=(const Octree&) = delete;

  using OctreeBase::computeCoord;

  // Cell of `level` (levels above 20 count as 21) that contains `position`.
  // Positions outside the cube give a coordinate that computeKey rejects;
  // positions that are not finite or too far away for 32-bit cell indices
  // give the coordinate (-1, -1, -1) so that their key is 0 as well.
  Coord computeCoord(const Eigen::Vector3f& position, int level) const;

  // World position of a cell's centre.
  Eigen::Vector3f computeVoxelCenter(const Coord& c) const;

  // Key of the cell of `level` containing `position`, 0 when outside.
  std::uint64_t computeKey(const Eigen::Vector3f& position, int level) const {
    return OctreeBase::computeKey(computeCoord(position, level));
  }
  using OctreeBase::computeKey;

  // The packed record of a node (compact_voxels.h); none for a node without
  // sample data. Needs packed records for every node (hasVoxelRecordLayout).
  VoxelRecord voxelRecord(std::size_t node) const { return packed_records[node]; }
  // True when the records are packed for every node.
  bool hasVoxelRecordLayout() const { return packed_records.nodeCount() == node_data.keys.size(); }
  // Packs node_data's records, as they are, for every node: found through
  // histogram_idx when it has one entry per node (the file's layout),
  // otherwise record i belongs to node i (trees built in memory with one
  // record per node). The full records are kept; pack again after changing
  // them.
  void packVoxelRecords();

  // Position of a key in node_data.keys by bisection (keys descending), or
  // -1 when absent. Used where the hashmap is not available.
  std::int64_t findNodeIndex(std::uint64_t key) const;

  // The key -> index table of node_data.keys, rebuilt first when it does not
  // index the current key vector. Not thread-safe: call between parallel
  // regions, then share the reference.
  const NodeIndex& nodeIndex();

  // Serialisation of the octree file's archive (octree_file/octree_file.h): node data,
  // geometry and the Voxel bin tables; the hashmap is not stored. Loading
  // overwrites the process-wide Voxel bin tables with the stored ones.
  template <class Archive>
  void save(Archive& ar, std::uint32_t version) const;
  template <class Archive>
  void load(Archive& ar, std::uint32_t version);
};

}  // namespace vorlax
