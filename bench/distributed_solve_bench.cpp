// The surface program's solve, split over the processes of a run: what each
// process reads, holds and sends, and how long the levels take.
//
//   mpirun -np K distributed_solve_bench scene.oct     (or without mpirun: one process)
//
// Every process reads its interval of the octree file and its ghost nodes,
// builds the dual grid of its own nodes and solves level by level with the
// surface program's settings, exchanging seam vertices with the others.
// Rank 0 prints the nodes held, the peak resident memory of the largest
// process and of all together, the sweeps of every level, the bytes sent
// per sweep (all processes), and the wall time of loading and solving.
// All levels run on one set of cuts, those of the finest level's nodes
// (the program cuts a level anew where its vertices lie elsewhere:
// bench/distributed.sh measures that).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "build/histograms.h"
#include "distributed/interval_partition.h"
#include "distributed/process_start.h"
#include "dualgrid/dualgrid.h"
#include "fem/seams.h"
#include "fem/solver.h"
#include "util/memory_release.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"

using namespace vorlax;

using bench_support::seconds;

namespace {

std::uint64_t peakKiB() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return std::uint64_t(usage.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  releaseFreedMemory(MemoryRelease::kEager);
  const auto processes = distributed::startCommunicator(argc, argv, "distributed_solve_bench");
  if (argc < 2) {
    std::cerr << "usage: distributed_solve_bench scene.oct\n";
    return 1;
  }
  const std::string file = argv[1];
  const bool split = processes->size() > 1;
  const bool talk = processes->rank() == 0;
  std::ostringstream sink;
  std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());

  processes->barrier();
  const auto start = std::chrono::steady_clock::now();
  fem::ProcessShare share;
  share.processes = processes.get();
  share.intervals = distributed::partitionOctreeFile(*processes, file);
  const MortonInterval mine = share.intervals[std::size_t(processes->rank())];
  std::shared_ptr<Octree> tree = split ? std::shared_ptr<Octree>(loadIntervalShare(file, mine))
                                       : std::shared_ptr<Octree>(loadOctree(file));
  finalizeHistograms(*tree, 0.001f);
  const auto& keys = tree->node_data.keys;
  std::uint64_t own = 0;
  for (std::uint64_t key : keys) own += ownsKey(mine, key);
  const int max_level = int(processes->max(std::uint64_t(keys.empty() ? 0 : keyLevel(keys.front()))));
  const int first_level = std::min(5, max_level);
  std::unique_ptr<DualGrid> grid =
      DualGrid::createDualGrid(tree, first_level, split ? ownedNodeBits(*tree, mine) : std::vector<std::uint32_t>());
  processes->barrier();
  const double load = seconds(start);
  const std::uint64_t load_peak_max = processes->max(peakKiB());

  std::string sweeps, bytes;
  fem::ParkedNodeData parked;
  for (int level = first_level;; ++level) {
    fem::SolveStats stats;
    // The surface program's defaults.
    fem::solve3(*grid, level, 1.f, 1.f, 1.f, 1.f, 0.f, 10, level >= 8 ? 100 : 400, 0, 1.f / 1024, true, false, &stats,
                &parked, split ? &share : nullptr);
    sweeps += " " + std::to_string(stats.sweeps);
    bytes += " " + std::to_string(processes->sum(std::uint64_t(stats.seam_bytes)));
    if (level == max_level) break;
    grid->upgradeDualGridToFinerLevel();
  }
  processes->barrier();
  const double total = seconds(start);
  std::cerr.rdbuf(err);

  const std::uint64_t held_max = processes->max(std::uint64_t(keys.size()));
  const std::uint64_t held_sum = processes->sum(std::uint64_t(keys.size()));
  const std::uint64_t own_sum = processes->sum(own);
  const std::uint64_t peak_max = processes->max(peakKiB()), peak_sum = processes->sum(peakKiB());
  if (talk) {
    std::printf("processes %d: nodes %llu, held by the largest share %llu, by all %llu (%.1f %% ghosts and overlap)\n",
                processes->size(), (unsigned long long)own_sum, (unsigned long long)held_max,
                (unsigned long long)held_sum, 100.0 * double(held_sum - own_sum) / double(std::max<std::uint64_t>(own_sum, 1)));
    std::printf("  peak resident: largest process %.0f MiB (%.0f MiB by the end of loading), all %.0f MiB\n",
                double(peak_max) / 1024, double(load_peak_max) / 1024, double(peak_sum) / 1024);
    std::printf("  sweeps per level (from %d):%s\n  bytes sent per sweep, all processes, last sweep of each level:%s\n",
                first_level, sweeps.c_str(), bytes.c_str());
    std::printf("  wall: load and first grid %.2f s, total %.2f s\n", load, total);
  }
  return 0;
}
