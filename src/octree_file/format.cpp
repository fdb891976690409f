/*
 * Checks node data arrays against each other and reverses byte order in packed records.
 * nodeDataProblem compares array sizes, hands the keys to keyOrderProblem, then tests the
 * histogram indices; the first problem found comes back as a message, and an empty string means
 * none.
 */
#include "octree_file/format.h"

#include <cstdint>
#include <string>

#include "util/half.h"

namespace vorlax {

namespace octree_io_internal {

std::string keyOrderProblem(const std::vector<std::uint64_t>& keys, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (keys[i] == 0) return "node_data is inconsistent: key 0 at index " + std::to_string(i) + ".";
    // A repeated key fails like a rising one: {9, 4, 4} is reported at index 2. Looking back past
    // begin ties a range to the one before it.
    if (i > 0 && keys[i - 1] <= keys[i])
      return "node_data is inconsistent: keys are not strictly descending at index " + std::to_string(i) + ".";
  }
  return {};
}

std::string nodeDataProblem(const Octree::NodeData& d) {
  const std::size_t n = d.keys.size();
  if (n == 0) return "node_data is incomplete.";
  auto sizeProblem = [n](std::size_t size, const char* what) -> std::string {
    if (size == n) return {};
    return std::string("node_data is inconsistent: ") + what + " has " + std::to_string(size) + " entries for " +
           std::to_string(n) + " nodes.";
  };
  // Sizes are settled first because the loop below indexes histogram_idx by node number.
  for (const std::string& p : {sizeProblem(d.scale.size(), "scale"), sizeProblem(d.histogram_idx.size(), "histogram_idx"),
                               sizeProblem(d.is_leaf.size(), "is_leaf"),
                               sizeProblem(d.manhattan_distance.size(), "manhattan_distance")}) {
    if (!p.empty()) return p;
  }
  const std::string order = keyOrderProblem(d.keys, 0, n);
  if (!order.empty()) return order;
  const std::int64_t records = static_cast<std::int64_t>(d.histograms.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t h = d.histogram_idx[i];
    // -1 passes although it indexes no record; with 3 records, -1 to 2 pass and 3 fails.
    if (h < -1 || h >= records)
      return "node_data is inconsistent: histogram_idx " + std::to_string(h) + " of node " + std::to_string(i) +
             " is outside the " + std::to_string(records) + " stored histogram records.";
  }
  return {};
}

// The cast drops bits shifted above the low 16: 0x1234 becomes 0x3412.
static void swapHalfBytes(Half& h) { h.bits = static_cast<std::uint16_t>((h.bits >> 8) | (h.bits << 8)); }

// theta and phi are single bytes, so they have no order to reverse.
void swapRecordHalves(Voxel& v) {
  for (PackedOrientation& o : v.orientations) swapHalfBytes(o.weight);
  for (Half& h : v.distance_hist) swapHalfBytes(h);
  swapHalfBytes(v.r);
  swapHalfBytes(v.g);
  swapHalfBytes(v.b);
  swapHalfBytes(v.hist_sum);
}

}  // namespace octree_io_internal

}  // namespace vorlax
