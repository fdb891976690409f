#include "surface/compute_surface.h"

#include "surface/surface_options.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "build/histograms.h"
#include "distributed/communicator.h"
#include "distributed/interval_partition.h"
#include "distributed/same_input.h"
#include "dualgrid/balance_check.h"
#include "dualgrid/dualgrid.h"
#include "util/errors.h"
#include "fem/data_fit.h"
#include "fem/fem_common.h"
#include "fem/seams.h"
#include "fem/solver.h"
#include "triangulate/mesh_parts_writer.h"
#include "util/logging.h"
#include "octree/octree.h"
#include "octree/octree_base.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"
#include "util/progress.h"
#include "triangulate/mesh_across_processes.h"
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

namespace {

// The tree a process works on: the whole tree in a run of one process, its
// share (its interval's nodes and their ghosts) in a run of several, down
// to `max_depth` only where later levels are cut otherwise.
std::shared_ptr<Octree> loadTree(const std::string& input, const fem::ProcessShare* share, int max_depth) {
  std::shared_ptr<Octree> octree;
  if (share) {
    const MortonInterval mine = share->intervals[std::size_t(share->processes->rank())];
    octree = std::shared_ptr<Octree>(loadIntervalShare(input, mine, max_depth));
    // Each process checks its own nodes; whether every node hangs below an
    // inner one is told by the counts of all, once the share reaches down
    // to the finest nodes.
    std::uint64_t counts[2] = {0, 0};
    const std::string share_problem =
        octreeShareBalanceProblem(*octree, ownedNodeBits(*octree, mine), counts[0], counts[1], max_depth);
    if (!share_problem.empty()) throw InputError("octree file '" + input + "': " + share_problem);
    if (max_depth >= kMaxLevel) {
      share->processes->sumInPlace(counts, 2);
      const std::string count_problem = treeCountProblem(counts[0], counts[1]);
      if (!count_problem.empty()) throw InputError("octree file '" + input + "': " + count_problem);
    }
  } else {
    // The unique_ptr frees the octree should the shared owner fail to allocate.
    octree = std::shared_ptr<Octree>(loadOctree(input));
    if (!octree || octree->node_data.keys.empty())
      throw InputError("octree file '" + input + "' contains no nodes");
    // The dual grid of an incomplete or unbalanced tree has holes; such a
    // file was not written by the builder, or is damaged.
    const std::string tree_problem = octreeBalanceProblem(*octree);
    if (!tree_problem.empty()) throw InputError("octree file '" + input + "': " + tree_problem);
  }
  finalizeHistograms(*octree, 0.001f);
  return octree;
}

// The levels of a run of several processes: their cuts (each entry a run of
// levels the processes solve on the same intervals), and the entry of the
// level being solved. A run of one process has one entry for all levels.
struct LevelShares {
  std::vector<distributed::LevelCuts> cuts;
  std::size_t current = 0;

  // How deep the share of entry `e` reaches: the last entry's holds all.
  int depth(std::size_t e) const { return e + 1 < cuts.size() ? cuts[e].last_level : kMaxLevel; }
  bool movesBefore(int level) const { return current + 1 < cuts.size() && level > cuts[current].last_level; }
};

// Moves a run of several processes to the next entry's intervals before
// `level`: the grid of the level just solved hands its own vertices' values
// over, the share of the new intervals is read, and its grid of the solved
// level takes them (the caller then moves it to `level` as usual). The old
// share is freed before the new one is read.
std::unique_ptr<DualGrid> moveToNextCuts(std::unique_ptr<DualGrid> grid, std::shared_ptr<Octree>& octree,
                                         fem::ProcessShare& share, LevelShares& levels,
                                         fem::ParkedNodeData& parked, const std::string& input, int solved) {
  std::vector<ShareUpgrade::Value> held = fem::ownVertexValues(*grid);
  parked.release();
  grid.reset();
  octree.reset();
  const std::vector<MortonInterval> old_intervals = share.intervals;
  ++levels.current;
  share.intervals = levels.cuts[levels.current].intervals;
  octree = loadTree(input, &share, levels.depth(levels.current));
  const MortonInterval mine = share.intervals[std::size_t(share.processes->rank())];
  grid = DualGrid::createDualGrid(octree, solved, ownedNodeBits(*octree, mine));
  const std::uint64_t sent = fem::takeOverValues(*grid, share, old_intervals, held);
  const std::uint64_t all_sent = share.processes->sum(sent);
  const distributed::LevelCuts& cuts = levels.cuts[levels.current];
  progress::out() << "cut anew for level " << cuts.first_level
                  << (cuts.last_level > cuts.first_level ? " to " + std::to_string(cuts.last_level) : std::string())
                  << ": " << all_sent << " bytes of values handed over" << std::endl;
  return grid;
}

// Builds the mesh of the solved grid and writes it; throws InputError when
// it has no face. The grid and the tree are freed as soon as the mesh no
// longer needs them (the caller hands over its references).
void writeSurface(std::unique_ptr<DualGrid> grid, std::shared_ptr<Octree> tree, const fem::ProcessShare* share,
                  const std::string& output) {
  Octree& octree = *tree;
  distributed::Communicator* processes = share ? share->processes : nullptr;
  const bool talk = !processes || processes->rank() == 0;
  // Triangulation needs nothing of the voxel records beyond each node's
  // colour and density: free them before the mesh arrays grow.
  bool has_data = compute_surface_internal::octreeHasData(octree);
  if (processes) has_data = processes->anyOf(has_data);
  std::vector<triangulate_internal::NodeLook> looks = triangulate_internal::nodeLooks(octree);
  octree.packed_records.clear();
  const std::size_t away = triangulate_internal::dropComplexesAwayFromSurface(*grid);
  LOG(INFO) << away << " complexes away from the surface dropped, " << grid->complexes.size() << " left";
  LOG(INFO) << "triangulating surface";
  triangulate_internal::Mesh mesh;
  std::uint64_t faces = 0;
  triangulate_internal::SplitMeshCounts counts;
  if (share) {
    tree.reset();  // the grid holds the last reference
    mesh = triangulate_internal::buildMeshAcrossProcesses(std::move(grid), std::move(looks), *share, &counts);
    faces = counts.faces;
    const std::uint64_t received = processes->sum(counts.complexes_received);
    const std::uint64_t sent = processes->sum(counts.bytes_sent);
    progress::out() << "mesh: " << counts.vertices << " vertices, " << faces << " faces; " << received
                    << " complexes near seams received, " << sent << " bytes sent" << std::endl;
    if (counts.caps_not_written > 0 && talk) {
      // The mesh is not closed there: the user must hear of it.
      const std::string message =
          std::to_string(counts.caps_not_written) +
          " openings where the surface leaves the octree's box cross a seam between processes and are left open "
          "(a run of one process closes them)";
      progress::warn(message);
    }
  } else {
    mesh = triangulate_internal::buildMesh(*grid, looks, false, true);
    faces = mesh.faceCount();
    std::vector<triangulate_internal::NodeLook>().swap(looks);
    grid.reset();
    tree.reset();
  }
  // No run ends in success without a mesh.
  if (faces == 0) {
    if (!has_data)
      throw InputError("no surface found: no node of the octree holds sample data (with a --filter-radius far too "
                       "small for the samples every histogram stays empty); no mesh is written to " + output);
    throw InputError("no surface found: the solution does not cross zero anywhere (too few samples, or samples "
                     "too coarse for the octree's depth); no mesh is written to " + output);
  }
  LOG(INFO) << "writing to ply file " << output;
  if (processes)
    triangulate_internal::writeMeshParts(*processes, mesh, output);
  else
    triangulate_internal::writeMesh(mesh, output);
}

// Seeds u from the samples where `what` left no surface (fem/data_fit.h)
// and says how many vertices it set.
void seedFromData(DualGrid& grid, const char* what) {
  const std::uint64_t seeded = fem::seedFromData(grid);
  if (seeded > 0)
    progress::out() << seeded << " vertices take their samples' distance: " << what << " left no surface there"
                    << std::endl;
}

// A run of several processes does not seed (fem/data_fit.h): it says where
// the samples produced no surface, on process 0.
void reportUnseeded(const DualGrid& grid, distributed::Communicator& processes, bool talk) {
  fem::UnseededData found = fem::findUnseeded(grid);
  const std::uint64_t vertices = processes.sum(found.vertices);
  processes.minInPlace(found.low.data(), 3);
  processes.maxInPlace(found.high.data(), 3);
  if (vertices == 0 || !talk) return;
  std::ostringstream message;
  message << "the samples around " << vertices << " grid vertices between (" << found.low.x() << ", "
          << found.low.y() << ", " << found.low.z() << ") and (" << found.high.x() << ", " << found.high.y() << ", "
          << found.high.z() << ") produced no surface: a run of several processes does not grow the surface where "
          << "the coarse levels left none (an object small against the start level's cells, far from the rest of "
          << "the scene); a run of one process does";
  progress::warn(message.str());
}

// Places the solved surface on the samples' distances (fem/data_fit.h) when
// the histograms allow it and the run asks for it, and says what it did.
void fitSurfaceToSamples(DualGrid& grid, const Octree& octree, const fem::ProcessShare* share, bool talk,
                         int fit_smoothing) {
  if (fit_smoothing < 0) return;
  if (!octree.bisector_distances) {
    if (talk)
      progress::out() << "fit to the samples: skipped, the octree file's histograms hold distances along the "
                         "samples' normals (a file older than format version 4, or built with "
                         "--no-curvature-correction)"
                      << std::endl;
    return;
  }
  if (share) {
    if (talk) {
      const std::string message =
          "the surface is not fitted to the samples in a run of several processes: it stays where the solve places "
          "it";
      progress::warn(message);
    }
    return;
  }
  const fem::DataFitStats fit = fem::fitToData(grid, fit_smoothing);
  progress::out() << "fit to the samples: " << fit.fitted << " of " << fit.cut
                  << " vertices at the surface moved, by " << fit.mean_shift << " node edges on average; "
                  << fit.kept_own << " kept their own reading against the averaging" << std::endl;
}

}  // namespace

void compute_surface(const SurfaceOptions& options, std::string output, std::string ply_prefix, std::string input,
                     int start_level, int max_time,
                     int min_iterations, int max_iterations, float change_threshold,
                     distributed::Communicator* processes) {
  using namespace compute_surface_internal;

  const float lambda1 = static_cast<float>(options.lambda1);
  const float lambda2 = static_cast<float>(options.lambda2);
  const float alpha1 = static_cast<float>(options.alpha1);
  const float alpha2 = static_cast<float>(options.alpha2);

  // In a run of several processes each works on its interval of the tree,
  // cut anew for the levels whose nodes lie elsewhere.
  std::unique_ptr<fem::ProcessShare> share;
  LevelShares levels;
  std::uint64_t nodes = 0;
  if (processes && processes->size() > 1) {
    share = std::make_unique<fem::ProcessShare>();
    share->processes = processes;
    distributed::requireSameInput(*processes, input, octreeFileIdentity(input));
    levels.cuts = distributed::partitionOctreeLevels(*processes, input, std::max(start_level, 5), &nodes);
    share->intervals = levels.cuts.front().intervals;
  }
  const bool talk = !share || processes->rank() == 0;
  std::shared_ptr<Octree> octree = loadTree(input, share.get(), share ? levels.depth(0) : kMaxLevel);

  // Keys are stored in descending order: the first one is of the finest level.
  const std::vector<std::uint64_t>& keys = octree->node_data.keys;  // of the first share only
  int max_level = keys.empty() ? 0 : keyLevel(keys.front());
  const std::uint64_t with_data = octree->packed_records.recordCount();
  if (share) {
    if (nodes > 0) {
      // The cuts reach the finest level; the first share need not.
      max_level = levels.cuts.back().last_level;
    } else {  // a file without a segment index, read whole by every process
      max_level = int(processes->max(std::uint64_t(max_level)));
      const MortonInterval mine = share->intervals[std::size_t(processes->rank())];
      for (std::uint64_t key : keys) nodes += ownsKey(mine, key);
      nodes = processes->sum(nodes);
    }
    if (nodes == 0) throw InputError("octree file '" + input + "' contains no nodes");
  } else {
    nodes = keys.size();
  }
  progress::out() << "octree: " << nodes << " nodes, "
                  << (share ? std::string() : std::to_string(with_data) + " with sample data, ") << "depth "
                  << max_level
                  << (share ? ", split over " + std::to_string(processes->size()) + " processes" : std::string());
  for (std::size_t e = 1; e < levels.cuts.size(); ++e)
    progress::out() << (e == 1 ? ", cut anew at level " : ", ") << levels.cuts[e].first_level;
  progress::out() << std::endl;
  const int first_level = firstLevel(start_level, max_level);
  if (share && !ply_prefix.empty() && max_level > 8 && first_level <= 8 && talk) {
    const std::string message = "the mesh of level 8 (--ply-prefix) is not written in a run of several processes";
    progress::warn(message);
  }

  std::unique_ptr<DualGrid> grid;
  fem::ParkedNodeData parked_node_data;
  for (int level = first_level; level <= max_level; ++level) {
    progress::out() << "=== level " << level << " / " << max_level << " ===\n";
    LOG(INFO) << "creating dual grid for level " << level;
    if (!grid)
      grid = DualGrid::createDualGrid(octree, level,
                                      share ? ownedNodeBits(*octree, share->intervals[std::size_t(processes->rank())])
                                            : std::vector<std::uint32_t>());
    else if (!share) {
      grid->upgradeDualGridToFinerLevel();
      seedFromData(*grid, "the coarser levels");
    } else {
      if (levels.movesBefore(level))
        grid = moveToNextCuts(std::move(grid), octree, *share, levels, parked_node_data, input, level - 1);
      // A new node takes its value from the process whose tetrahedra hold it.
      ShareUpgrade upgrade;
      grid->upgradeDualGridToFinerLevel(&upgrade);
      fem::shareInterpolatedValues(*grid, *share, upgrade);
    }

    LOG(INFO) << "running solver..";
    fem::SolveStats stats;
    fem::solve3(*grid, level, lambda1, lambda2, alpha1, alpha2, static_cast<float>(options.curvature_shift), min_iterations,
                iterationCap(level, max_iterations), max_time, change_threshold, options.quadratic_coupling,
                options.zero_v, &stats, &parked_node_data, share.get());
    // A few updates among millions can come out non-finite on noisy data;
    // they are set to zero and the sweeps go on. A level that fails as a
    // whole leaves nothing of the surface, which the empty-mesh check below
    // reports.
    std::uint64_t non_finite = stats.non_finite_updates;
    if (share) non_finite = processes->sum(non_finite);
    if (non_finite > 0 && talk)
      LOG(WARN) << "the solver produced non-finite values on level " << level << " (" << non_finite
                << " vertex updates, set to zero)";
    // Bytes the processes sent each other in the level's last sweep.
    const std::uint64_t seam_bytes = share ? processes->sum(std::uint64_t(stats.seam_bytes)) : 0;
    progress::out() << "level " << level << ": " << stats.sweeps << " sweeps, relative change " << stats.max_change
                    << " at the surface, " << stats.max_change_all << " anywhere"
                    << (stats.timed_out ? " (time budget used up)" : "")
                    << (stats.plateau ? " (no longer falling)" : "")
                    << (share ? ", " + std::to_string(seam_bytes) + " bytes sent per sweep" : std::string())
                    << std::endl;

    if (!share && !ply_prefix.empty() && level == 8 && max_level != 8)
      triangulate(*grid, ply_prefix + "_level_" + "8" + ".ply", false, true, "", 0);
  }

  parked_node_data.release();
  // An object of a few cells whose seeds the sweeps smoothed away again
  // (its data weighs little against the empty space around it) is seeded
  // once more, after the last sweep.
  if (grid && !share) seedFromData(*grid, "the solve");
  if (grid && share) reportUnseeded(*grid, *share->processes, talk);
  if (grid) fitSurfaceToSamples(*grid, *octree, share.get(), talk, options.fit_smoothing);
  writeSurface(std::move(grid), std::move(octree), share.get(), output);
}
