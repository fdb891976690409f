#include "compute_surface.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "build_tree/histograms.h"
#include "dualgrid/balance_check.h"
#include "dualgrid/dualgrid.h"
#include "fem/fem_common.h"
#include "fem/solver.h"
#include "errors.h"
#include "logging.h"
#include "octree.h"
#include "octree_base.h"
#include "octree_io.h"
#include "settings.h"
#include "triangulate/triangulate.h"

namespace compute_surface_internal {

int firstLevel(int start_level, int max_level) { return std::min(std::max(start_level, 5), max_level); }

bool octreeHasData(const Octree& octree) { return octree.packed_records.recordCount() > 0; }

int iterationCap(int level, int max_iterations) {
  // Coarse levels are cheap and start far from the solution. The product is
  // taken in 64 bits and saturates, so a large max_iterations cannot wrap.
  if (level >= 8) return max_iterations;
  const std::int64_t cap = 4 * std::int64_t(max_iterations);
  return int(std::min<std::int64_t>(cap, std::numeric_limits<int>::max()));
}

}  // namespace compute_surface_internal

void compute_surface(std::string output, std::string ply_prefix, std::string input, int start_level,
                     int max_time, int min_iterations, int max_iterations, float change_threshold) {
  using namespace compute_surface_internal;

  const float lambda1 = settings::lambda1;
  const float lambda2 = settings::lambda2;
  const float alpha1 = settings::alpha1;
  const float alpha2 = settings::alpha2;

  // The unique_ptr frees the octree should the shared owner fail to allocate.
  std::shared_ptr<Octree> octree(loadOctree(input));
  if (!octree || octree->node_data.keys.empty())
    throw std::runtime_error("octree file '" + input + "' contains no nodes");
  // The dual grid of an incomplete or unbalanced tree has holes; such a file
  // was not written by the builder, or is damaged.
  const std::string tree_problem = octreeBalanceProblem(*octree);
  if (!tree_problem.empty()) throw std::runtime_error("octree file '" + input + "': " + tree_problem);
  finalizeHistograms(*octree, 0.001f);

  // Keys are stored in descending order: the first one is of the finest level.
  const int max_level = keyLevel(octree->node_data.keys.front());
  std::cerr << "octree: " << octree->node_data.keys.size() << " nodes, " << octree->packed_records.recordCount()
            << " with sample data, depth " << max_level << std::endl;
  const int first_level = firstLevel(start_level, max_level);

  std::unique_ptr<DualGrid> grid;
  fem::ParkedNodeData parked_node_data;
  for (int level = first_level; level <= max_level; ++level) {
    std::cerr << "=== level " << level << " / " << max_level << " ===\n";
    LOG(INFO) << "creating dual grid for level " << level;
    if (!grid)
      grid = DualGrid::createDualGrid(octree, level);
    else
      grid->upgradeDualGridToFinerLevel();

    LOG(INFO) << "running solver..";
    fem::SolveStats stats;
    fem::solve3(*grid, level, lambda1, lambda2, alpha1, alpha2, settings::curvature_shift, min_iterations,
                iterationCap(level, max_iterations), max_time, change_threshold, settings::quadratic_coupling,
                settings::zero_v, &stats, &parked_node_data);
    // A few updates among millions can come out non-finite on noisy data;
    // they are set to zero and the sweeps go on. A level that fails as a
    // whole leaves nothing of the surface, which the empty-mesh check below
    // reports.
    if (stats.non_finite_updates > 0)
      LOG(WARN) << "the solver produced non-finite values on level " << level << " (" << stats.non_finite_updates
                << " vertex updates, set to zero)";
    std::cerr << "level " << level << ": " << stats.sweeps << " sweeps, relative change " << stats.max_change
              << " at the surface, " << stats.max_change_all << " anywhere"
              << (stats.timed_out ? " (time budget used up)" : "") << std::endl;

    if (!ply_prefix.empty() && level == 8 && max_level != 8)
      triangulate(*grid, ply_prefix + "_level_" + "8" + ".ply", false, true, "", 0);
  }

  parked_node_data.release();

  // Triangulation needs nothing of the voxel records beyond each node's
  // colour and density: free them before the mesh arrays grow.
  const bool has_data = octreeHasData(*octree);
  std::vector<triangulate_internal::NodeLook> looks = triangulate_internal::nodeLooks(*octree);
  octree->packed_records.clear();
  const std::size_t away = triangulate_internal::dropComplexesAwayFromSurface(*grid);
  LOG(INFO) << away << " complexes away from the surface dropped, " << grid->complexes.size() << " left";
  LOG(INFO) << "triangulating surface";
  const triangulate_internal::Mesh mesh = triangulate_internal::buildMesh(*grid, looks, false, true);
  std::vector<triangulate_internal::NodeLook>().swap(looks);
  // No run ends in success without a mesh.
  if (mesh.faceCount() == 0) {
    if (!has_data)
      throw InputError("no surface found: no node of the octree holds sample data (with a --filter-radius far too "
                       "small for the samples every histogram stays empty); no mesh is written to " + output);
    throw InputError("no surface found: the solution does not cross zero anywhere (too few samples, or samples "
                     "too coarse for the octree's depth); no mesh is written to " + output);
  }
  LOG(INFO) << "writing to ply file " << output;
  triangulate_internal::writeMesh(mesh, output);

  grid.reset();
  octree.reset();
}
