#include "mesh/short_loops.h"

#include <algorithm>

#include "mesh/cut_border.h"
#include "mesh/pinched_vertices.h"

namespace vorlax {

namespace {

// A half-edge of a kept face whose other face is cut: from `from` to `to`,
// with the cut face across it.
struct BorderEdge {
  std::int32_t to = -1;
  std::size_t across = 0;
};

// The border edge leaving each border vertex (to = -1: none).
std::vector<BorderEdge> borderEdges(const CutBorder& border, const std::vector<std::uint8_t>& cut) {
  std::vector<BorderEdge> out(border.size());
  for (std::size_t i = 0; i < border.size(); ++i)
    for (std::size_t a = border.begin[i]; a < border.begin[i + 1] && out[i].to < 0; ++a) {
      const CutBorder::Incidence& kept = border.around[a];
      if (cut[kept.face]) continue;
      // The face across the edge to `after` has that corner before this vertex.
      for (std::size_t b = border.begin[i]; b < border.begin[i + 1]; ++b) {
        const CutBorder::Incidence& other = border.around[b];
        if (other.before == kept.after && cut[other.face]) {
          out[i] = {kept.after, other.face};
          break;
        }
      }
    }
  return out;
}

// One round: restores the faces across the loops of at most max_edges
// edges; returns how many loops it closed.
std::uint64_t closeShortLoops(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut, int max_edges,
                              std::uint64_t& faces) {
  const CutBorder border = findCutBorder(mesh, cut);
  const std::vector<BorderEdge> edges = borderEdges(border, cut);
  auto slotOf = [&](std::int32_t v) -> std::ptrdiff_t {
    const auto it = std::lower_bound(border.vertices.begin(), border.vertices.end(), v);
    return it != border.vertices.end() && *it == v ? it - border.vertices.begin() : -1;
  };
  std::vector<std::uint8_t> seen(border.size(), 0);
  std::vector<std::size_t> loop;
  std::uint64_t loops = 0;
  for (std::size_t start = 0; start < border.size(); ++start) {
    if (seen[start]) continue;
    loop.clear();
    std::ptrdiff_t at = std::ptrdiff_t(start);
    bool closed = false;
    while (at >= 0 && !seen[std::size_t(at)] && edges[std::size_t(at)].to >= 0) {
      seen[std::size_t(at)] = 1;
      loop.push_back(std::size_t(at));
      at = slotOf(edges[std::size_t(at)].to);
      closed = at == std::ptrdiff_t(start);
    }
    if (!closed || loop.size() > std::size_t(max_edges)) continue;
    ++loops;
    for (std::size_t s : loop)
      if (cut[edges[s].across]) {
        cut[edges[s].across] = 0;
        ++faces;
      }
  }
  return loops;
}

}  // namespace

ShortLoopRepair restoreShortLoops(const SurfaceMesh& mesh, std::vector<std::uint8_t>& cut, int max_edges,
                                  int max_rounds) {
  ShortLoopRepair repair;
  for (int round = 0; round < max_rounds; ++round) {
    const std::uint64_t loops = closeShortLoops(mesh, cut, max_edges, repair.faces);
    if (loops == 0) break;
    repair.loops += loops;
    repair.faces += restorePinchedVertices(mesh, cut).faces;
  }
  return repair;
}

}  // namespace vorlax
