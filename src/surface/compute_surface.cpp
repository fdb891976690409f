#include "surface/compute_surface.h"

#include "surface/surface_options.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "build/histograms.h"
#include "distributed/communicator.h"
#include "distributed/interval_partition.h"
#include "distributed/same_input.h"
#include "distributed/single_process_communicator.h"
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
#include "triangulate/mesh_parts_writer.h"
#include "util/logging.h"
#include "octree/octree.h"
#include "octree/octree_base.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"
#include "util/progress.h"
#include "triangulate/mesh_across_processes.h"
#include "triangulate/triangulate.h"

namespace vorlax {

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

bool wholeTree(const MortonInterval& interval) {
  const MortonInterval all;
  return interval.begin == all.begin && interval.end == all.end;
}

// The tree a process works on: its share of the tree (its interval's nodes
// and their ghosts), down to `max_depth` only where later levels are cut
// otherwise. The share of the whole tree (a run of one process) is the
// whole file, read and checked as one.
std::shared_ptr<Octree> loadTree(const std::string& input, const fem::ProcessShare& share, int max_depth) {
  std::shared_ptr<Octree> octree;
  const MortonInterval mine = share.intervals[std::size_t(share.processes->rank())];
  if (wholeTree(mine) && max_depth >= kMaxLevel) {
    // The unique_ptr frees the octree should the shared owner fail to allocate.
    octree = std::shared_ptr<Octree>(loadOctree(input));
    if (!octree || octree->node_data.keys.empty())
      throw InputError("octree file '" + input + "' contains no nodes");
    // The dual grid of an incomplete or unbalanced tree has holes; such a
    // file was not written by the builder, or is damaged.
    const std::string tree_problem = octreeBalanceProblem(*octree);
    if (!tree_problem.empty()) throw InputError("octree file '" + input + "': " + tree_problem);
  } else {
    octree = std::shared_ptr<Octree>(loadIntervalShare(input, mine, max_depth));
    // Each process checks its own nodes; whether every node hangs below an
    // inner one is told by the counts of all, once the share reaches down
    // to the finest nodes.
    std::uint64_t counts[2] = {0, 0};
    const std::string share_problem =
        octreeShareBalanceProblem(*octree, ownedNodeBits(*octree, mine), counts[0], counts[1], max_depth);
    if (!share_problem.empty()) throw InputError("octree file '" + input + "': " + share_problem);
    if (max_depth >= kMaxLevel) {
      share.processes->sumInPlace(counts, 2);
      const std::string count_problem = treeCountProblem(counts[0], counts[1]);
      if (!count_problem.empty()) throw InputError("octree file '" + input + "': " + count_problem);
    }
  }
  finalizeHistograms(*octree, 0.001f);
  return octree;
}

// The levels of the run: their cuts (each entry a run of levels the
// processes solve on the same intervals), and the entry of the level being
// solved. A run of one process has one entry for all levels.
struct LevelShares {
  std::vector<distributed::LevelCuts> cuts;
  std::size_t current = 0;

  // How deep the share of entry `e` reaches: the last entry's holds all.
  int depth(std::size_t e) const { return e + 1 < cuts.size() ? cuts[e].last_level : kMaxLevel; }
  bool movesBefore(int level) const { return current + 1 < cuts.size() && level > cuts[current].last_level; }
};

// The processes' own nodes of `octree`, a share of `share`.
std::vector<std::uint32_t> ownNodes(const Octree& octree, const fem::ProcessShare& share) {
  return ownedNodeBits(octree, share.intervals[std::size_t(share.processes->rank())]);
}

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
  octree = loadTree(input, share, levels.depth(levels.current));
  grid = DualGrid::createDualGrid(octree, solved, ownNodes(*octree, share));
  const std::uint64_t sent = fem::takeOverValues(*grid, share, old_intervals, held);
  const std::uint64_t all_sent = share.processes->sum(sent);
  const distributed::LevelCuts& cuts = levels.cuts[levels.current];
  progress::out() << "cut anew for level " << cuts.first_level
                  << (cuts.last_level > cuts.first_level ? " to " + std::to_string(cuts.last_level) : std::string())
                  << ": " << all_sent << " bytes of values handed over" << std::endl;
  return grid;
}

// The mesh of the grid across the processes: this process's part of it
// (triangulate_internal::buildMeshAcrossProcesses, which frees the grid).
// Says how large it is on process 0.
triangulate_internal::Mesh buildMesh(std::unique_ptr<DualGrid> grid, std::vector<triangulate_internal::NodeLook> looks,
                                     const fem::ProcessShare& share, std::uint64_t& faces) {
  distributed::Communicator& processes = *share.processes;
  const std::size_t away = triangulate_internal::dropComplexesAwayFromSurface(*grid);
  LOG(INFO) << away << " complexes away from the surface dropped, " << grid->complexes.size() << " left";
  LOG(INFO) << "triangulating surface";
  triangulate_internal::SplitMeshCounts counts;
  triangulate_internal::Mesh mesh =
      triangulate_internal::buildMeshAcrossProcesses(std::move(grid), std::move(looks), share, &counts);
  faces = counts.faces;
  if (processes.size() > 1) {
    const std::uint64_t received = processes.sum(counts.complexes_received);
    const std::uint64_t sent = processes.sum(counts.bytes_sent);
    progress::out() << "mesh: " << counts.vertices << " vertices, " << faces << " faces; " << received
                    << " complexes near seams received, " << sent << " bytes sent" << std::endl;
  }
  if (counts.caps_not_written > 0 && processes.rank() == 0) {
    // The mesh is not closed there: the user must hear of it.
    const std::string message =
        std::to_string(counts.caps_not_written) +
        " openings where the surface leaves the octree's box cross a seam between processes and are left open "
        "(a run of one process closes them)";
    progress::warn(message);
  }
  return mesh;
}

// Writes the mesh of the grid of an intermediate level to `file`; the grid
// stays as it is.
void writeLevelMesh(const DualGrid& grid, const fem::ProcessShare& share, const std::string& file) {
  std::uint64_t faces = 0;
  const triangulate_internal::Mesh mesh = buildMesh(
      std::make_unique<DualGrid>(grid), triangulate_internal::nodeLooks(*grid.octree), share, faces);
  LOG(INFO) << "writing to ply file " << file;
  triangulate_internal::writeMeshParts(*share.processes, mesh, file);
}

// Builds the mesh of the solved grid and writes it; throws InputError when
// it has no face. The grid and the tree are freed as soon as the mesh no
// longer needs them (the caller hands over its references).
void writeSurface(std::unique_ptr<DualGrid> grid, std::shared_ptr<Octree> tree, const fem::ProcessShare& share,
                  const std::string& output) {
  Octree& octree = *tree;
  distributed::Communicator& processes = *share.processes;
  // Triangulation needs nothing of the voxel records beyond each node's
  // colour and density: free them before the mesh arrays grow.
  const bool has_data = processes.anyOf(compute_surface_internal::octreeHasData(octree));
  std::vector<triangulate_internal::NodeLook> looks = triangulate_internal::nodeLooks(octree);
  octree.packed_records.clear();
  tree.reset();  // the grid holds the last reference
  std::uint64_t faces = 0;
  const triangulate_internal::Mesh mesh = buildMesh(std::move(grid), std::move(looks), share, faces);
  // No run ends in success without a mesh.
  if (faces == 0) {
    if (!has_data)
      throw InputError("no surface found: no node of the octree holds sample data (with a --filter-radius far too "
                       "small for the samples every histogram stays empty); no mesh is written to " + output);
    throw InputError("no surface found: the solution does not cross zero anywhere (too few samples, or samples "
                     "too coarse for the octree's depth); no mesh is written to " + output);
  }
  LOG(INFO) << "writing to ply file " << output;
  triangulate_internal::writeMeshParts(processes, mesh, output);
}

// Seeds u from the samples where `what` left no surface (fem/data_fit.h)
// and says how many vertices it set.
void seedFromData(DualGrid& grid, distributed::Communicator& processes, const char* what) {
  const std::uint64_t seeded = processes.sum(fem::seedFromData(grid));
  if (seeded > 0)
    progress::out() << seeded << " vertices take their samples' distance: " << what << " left no surface there"
                    << std::endl;
}

// Places the solved surface on the samples' distances (fem/data_fit.h) when
// the histograms allow it and the run asks for it (`fit_smoothing` rings,
// none below 0), and says what it did.
void fitSurfaceToSamples(DualGrid& grid, const Octree& octree, const fem::ProcessShare& share, int fit_smoothing) {
  if (fit_smoothing < 0) return;
  distributed::Communicator& processes = *share.processes;
  // Every process's share holds the same flag: it is the file's.
  if (!octree.bisector_distances) {
    progress::out() << "fit to the samples: skipped, the octree file's histograms hold distances along the "
                       "samples' normals (a file older than format version 4, or built with "
                       "--no-curvature-correction)"
                    << std::endl;
    return;
  }
  fem::DataFitStats fit = fem::fitToData(grid, fit_smoothing, &share);
  std::uint64_t counts[3] = {fit.cut, fit.fitted, fit.kept_own};
  processes.sumInPlace(counts, 3);
  fit.cut = counts[0];
  fit.fitted = counts[1];
  fit.kept_own = counts[2];
  fit.shift_sum = processes.sum(fit.shift_sum);
  progress::out() << "fit to the samples: " << fit.fitted << " of " << fit.cut
                  << " vertices at the surface moved, by " << fit.meanShift() << " node edges on average; "
                  << fit.kept_own << " kept their own reading against the averaging" << std::endl;
}

}  // namespace

void computeSurface(const SurfaceOptions& options, const std::string& input, const std::string& output,
                    distributed::Communicator* processes) {
  using namespace compute_surface_internal;

  // Each process works on its interval of the tree, cut anew for the levels
  // whose nodes lie elsewhere; the one process of a run alone has the whole
  // tree.
  distributed::SingleProcessCommunicator alone;
  fem::ProcessShare share;
  share.processes = processes ? processes : &alone;
  distributed::Communicator& all = *share.processes;
  const bool split = all.size() > 1;
  const bool talk = all.rank() == 0;
  distributed::requireSameInput(all, input, [&] { return octreeFileIdentity(input); });
  LevelShares levels;
  std::uint64_t nodes = 0;
  levels.cuts = distributed::partitionOctreeLevels(all, input, std::max(options.start_level, 5), &nodes);
  share.intervals = levels.cuts.front().intervals;
  std::shared_ptr<Octree> octree = loadTree(input, share, levels.depth(0));

  // Keys are stored in descending order: the first one is of the finest level.
  const std::vector<std::uint64_t>& keys = octree->node_data.keys;  // of the first share only
  int max_level = keys.empty() ? 0 : keyLevel(keys.front());
  if (nodes > 0) {
    // The cuts reach the finest level; the first share need not.
    max_level = levels.cuts.back().last_level;
  } else {  // one process, or a file without a segment index, read whole by every process
    max_level = int(all.max(std::uint64_t(max_level)));
    const MortonInterval mine = share.intervals[std::size_t(all.rank())];
    for (std::uint64_t key : keys) nodes += ownsKey(mine, key);
    nodes = all.sum(nodes);
  }
  if (nodes == 0) throw InputError("octree file '" + input + "' contains no nodes");
  // The nodes with sample data are counted where one process holds them all.
  const bool whole = wholeTree(share.intervals[std::size_t(all.rank())]);
  progress::out() << "octree: " << nodes << " nodes, "
                  << (whole ? std::to_string(octree->packed_records.recordCount()) + " with sample data, "
                            : std::string())
                  << "depth " << max_level
                  << (split ? ", split over " + std::to_string(all.size()) + " processes" : std::string());
  for (std::size_t e = 1; e < levels.cuts.size(); ++e)
    progress::out() << (e == 1 ? ", cut anew at level " : ", ") << levels.cuts[e].first_level;
  progress::out() << std::endl;
  const int first_level = firstLevel(options.start_level, max_level);

  std::unique_ptr<DualGrid> grid;
  fem::ParkedNodeData parked_node_data;
  for (int level = first_level; level <= max_level; ++level) {
    progress::out() << "=== level " << level << " / " << max_level << " ===\n";
    LOG(INFO) << "creating dual grid for level " << level;
    if (!grid) {
      grid = DualGrid::createDualGrid(octree, level, ownNodes(*octree, share));
    } else {
      if (levels.movesBefore(level))
        grid = moveToNextCuts(std::move(grid), octree, share, levels, parked_node_data, input, level - 1);
      // A new node takes its value from the process whose tetrahedra hold it.
      ShareUpgrade upgrade;
      grid->upgradeDualGridToFinerLevel(&upgrade);
      fem::shareInterpolatedValues(*grid, share, upgrade);
      seedFromData(*grid, all, "the coarser levels");
    }

    LOG(INFO) << "running solver..";
    fem::SolveStats stats;
    fem::solve3(*grid, level, float(options.lambda1), float(options.lambda2), float(options.alpha1),
                float(options.alpha2), float(options.curvature_shift), options.min_iterations,
                iterationCap(level, options.max_iterations), options.max_time, options.change_threshold,
                options.quadratic_coupling, options.zero_v, &stats, &parked_node_data, &share);
    // A few updates among millions can come out non-finite on noisy data;
    // they are set to zero and the sweeps go on. A level that fails as a
    // whole leaves nothing of the surface, which the empty-mesh check below
    // reports.
    const std::uint64_t non_finite = all.sum(std::uint64_t(stats.non_finite_updates));
    if (non_finite > 0 && talk)
      LOG(WARN) << "the solver produced non-finite values on level " << level << " (" << non_finite
                << " vertex updates, set to zero)";
    // Bytes the processes sent each other in the level's last sweep.
    const std::uint64_t seam_bytes = all.sum(std::uint64_t(stats.seam_bytes));
    progress::out() << "level " << level << ": " << stats.sweeps << " sweeps, relative change " << stats.max_change
                    << " at the surface, " << stats.max_change_all << " anywhere"
                    << (stats.timed_out ? " (time budget used up)" : "")
                    << (stats.plateau ? " (no longer falling)" : "")
                    << (split ? ", " + std::to_string(seam_bytes) + " bytes sent per sweep" : std::string())
                    << std::endl;

    if (!options.ply_prefix.empty() && level == 8 && max_level != 8)
      writeLevelMesh(*grid, share, options.ply_prefix + "_level_8.ply");
  }

  parked_node_data.release();
  // An object of a few cells whose seeds the sweeps smoothed away again
  // (its data weighs little against the empty space around it) is seeded
  // once more, after the last sweep.
  if (grid) {
    seedFromData(*grid, all, "the solve");
    fitSurfaceToSamples(*grid, *octree, share, options.no_fit ? -1 : options.fit_smoothing);
  }
  writeSurface(std::move(grid), std::move(octree), share, output);
}

}  // namespace vorlax
