#include "mesh/pinched_vertices.h"

#include <numeric>

#include "mesh/cut_border.h"

namespace vorlax {

namespace {

using Incidence = CutBorder::Incidence;

int findRoot(std::vector<int>& parent, int i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

// Faces at one vertex that share an edge there (in either orientation).
bool shareEdge(const Incidence& a, const Incidence& b) {
  return a.after == b.before || a.before == b.after || a.after == b.after || a.before == b.before;
}

// Mends the vertex whose faces are `around`: returns the cut faces restored
// (0 when its kept faces form one fan or it has no cut fan to restore).
std::uint64_t mendVertex(const Incidence* around, int count, std::vector<std::uint8_t>& cut,
                         std::vector<int>& parent, std::vector<int>& fan_size) {
  parent.resize(count);
  std::iota(parent.begin(), parent.end(), 0);
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      if ((cut[around[i].face] != 0) == (cut[around[j].face] != 0) && shareEdge(around[i], around[j]))
        parent[findRoot(parent, j)] = findRoot(parent, i);
  fan_size.assign(count, 0);
  for (int i = 0; i < count; ++i) ++fan_size[findRoot(parent, i)];
  int kept_fans = 0, largest_cut = -1;
  for (int i = 0; i < count; ++i) {
    if (parent[i] != i) continue;
    if (!cut[around[i].face]) {
      ++kept_fans;
    } else if (largest_cut < 0 || fan_size[i] > fan_size[largest_cut]) {
      largest_cut = i;
    }
  }
  if (kept_fans < 2 || largest_cut < 0) return 0;
  std::uint64_t restored = 0;
  for (int i = 0; i < count; ++i) {
    std::uint8_t& flag = cut[around[i].face];
    if (flag && findRoot(parent, i) != largest_cut) {
      flag = 0;
      ++restored;
    }
  }
  return restored;
}

}  // namespace

PinchRepair restorePinchedVertices(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut) {
  PinchRepair repair;
  std::vector<int> parent, fan_size;
  for (;;) {
    // Vertices mended in index order, each seeing the restorations before
    // it; a round's restorations can pinch vertices off its border.
    const CutBorder border = findCutBorder(mesh, cut);
    std::uint64_t restored = 0;
    for (std::size_t s = 0; s < border.size(); ++s) {
      const std::uint64_t r = mendVertex(border.around.data() + border.begin[s],
                                         static_cast<int>(border.begin[s + 1] - border.begin[s]), cut, parent,
                                         fan_size);
      if (r > 0) {
        restored += r;
        ++repair.vertices;
      }
    }
    repair.faces += restored;
    if (restored == 0) break;
  }
  return repair;
}

}  // namespace vorlax
