// What p4est's forest partition and ghost layer would do for one run of the
// surface program, against the share loader's own cuts and ghost nodes.
//
//   mpirun -np K p4est_share_probe scene.oct [both|ours|p4est]
//
// ours   partitionOctreeFile, then loadIntervalShare's steps one by one
//        (loadOctree on one process) and ownedNodeBits: time, nodes held
//        per process (own, overlap, ghost; leaves among them), peak
//        resident memory.
// p4est  the tree's leaves as a p8est forest on the 8x8x8 brick (levels
//        3..21 are in-tree levels 0..18; a leaf coarser than level 3 is
//        split into the trees it covers). Each process reads the nodes that
//        overlap the Morton interval of the brick trees p8est_new gives it
//        (loadOctreeShare with levelRangesOfInterval, records included) and
//        keeps the leaves; the forest is made with p8est_build_new / _add /
//        _complete from p8est_new's tree partition, partitioned with
//        p8est_partition weighted by the tree nodes whose cells start in
//        each leaf (so that the weights sum to the node count, as our cuts
//        count), then p8est_ghost_new (full) and p8est_ghost_exchange_data
//        of a 16-byte record per leaf.
// both   both, then compares them on every process: which of the ghost and
//        overlap nodes our loader reads are not leaves (a leaf-only ghost
//        layer cannot hold them), and which of p4est's ghost leaves our
//        loader reads too, and whether the ones it skips touch no own node
//        of their depth or one deeper.
//
// Times are the largest over the processes (the p4est total sums the
// steps); peaks (getrusage) are the largest process and the sum. Peaks
// only grow: run `ours` and `p4est` on their own to see each path's peak.
#include <mpi.h>
#include <p4est_base.h>
#include <p8est.h>
#include <p8est_bits.h>
// p8est_build.h does not declare its functions extern "C".
extern "C" {
#include <p8est_build.h>
}
#include <p8est_connectivity.h>
#include <p8est_ghost.h>
#include <sc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "distributed/interval_partition.h"
#include "distributed/process_start.h"
#include "octree/octree_base.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"

using namespace vorlax;

using bench_support::seconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTreeShift = 54;  // finest Morton codes per brick tree: 2^54

// The 16 bytes every leaf carries through partition and ghost exchange.
struct LeafRecord {
  std::uint64_t key;     // the tree's leaf (for a piece of a leaf coarser than level 3: that leaf)
  std::int32_t weight;   // tree nodes whose cells start in this octant
  float value;
};
static_assert(sizeof(LeafRecord) == 16, "16-byte record");

LeafRecord g_next;  // what p8est_build_add gives the next added octant

void initAdded(p8est_t*, p4est_topidx_t, p8est_quadrant_t* q) {
  std::memcpy(q->p.user_data, &g_next, sizeof g_next);
}
void initFiller(p8est_t*, p4est_topidx_t, p8est_quadrant_t* q) { std::memset(q->p.user_data, 0, sizeof(LeafRecord)); }
int leafWeight(p8est_t*, p4est_topidx_t, p8est_quadrant_t* q) {
  return static_cast<const LeafRecord*>(q->p.user_data)->weight;
}

std::uint64_t peakKiB() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return std::uint64_t(usage.ru_maxrss);
}

std::uint64_t cellLength(std::uint64_t key) { return std::uint64_t(1) << (3 * (kMaxLevel - keyLevel(key))); }

bool overlaps(std::uint64_t key, const MortonInterval& in) {
  const std::uint64_t start = mortonStart(key);
  return start < in.end && start + cellLength(key) > in.begin;
}

// 1 + the ancestors of a leaf whose cells start where it starts.
std::int32_t nodesStartingAt(std::uint64_t key) {
  const int level = keyLevel(key);
  int same = 0;
  while (same < level && ((key >> (3 * same)) & 7u) == 0) ++same;
  return 1 + same;
}

// The key of an octant of brick tree `tree`.
std::uint64_t octantKey(p4est_topidx_t tree, const p8est_quadrant_t* q) {
  const int level = q->level;
  return (std::uint64_t(1) << (3 * (level + 3))) | (std::uint64_t(tree) << (3 * level)) |
         p8est_quadrant_linear_id(q, level);
}

bool contains(const std::vector<std::uint64_t>& sorted, std::uint64_t key) {
  return std::binary_search(sorted.begin(), sorted.end(), key);
}

// True when a node of `held` that the interval owns, of the depth of `key`
// or one deeper, touches the cell of `key` (faces, edges, corners): the
// cells around which our loader reads same-depth neighbours and parents.
bool ownNodeAtDepthTouches(const std::vector<std::uint64_t>& held, const MortonInterval& mine, std::uint64_t key) {
  const Octree::Coord c = Octree::computeCoord(key);
  for (int finer = 0; finer <= 1 && c.level + finer <= kMaxLevel; ++finer) {
    const int level = c.level + finer, n = 1 << finer;  // the cell spans n cells of `level`
    for (int x = -1; x <= n; ++x)
      for (int y = -1; y <= n; ++y)
        for (int z = -1; z <= n; ++z) {
          if (x >= 0 && x < n && y >= 0 && y < n && z >= 0 && z < n) continue;
          Octree::Coord nc;
          nc.level = level;
          nc.x = c.x * n + x;
          nc.y = c.y * n + y;
          nc.z = c.z * n + z;
          const std::uint64_t near = Octree::computeKey(nc);
          if (near != 0 && ownsKey(mine, near) && contains(held, near)) return true;
        }
  }
  return false;
}

struct Report {
  distributed::Communicator& processes;
  bool talk;
  double time(Clock::time_point start) { return processes.max(seconds(start)); }
  void peak(const char* what) {
    const std::uint64_t kib = peakKiB();
    const std::uint64_t max = processes.max(kib), sum = processes.sum(kib);
    if (talk) std::printf("  peak after %-10s largest %6.0f MiB, all %6.0f MiB\n", what, max / 1024.0, sum / 1024.0);
  }
  void counts(const char* what, std::uint64_t local) {
    const std::uint64_t max = processes.max(local), min = processes.min(local), sum = processes.sum(local);
    if (talk)
      std::printf("  %-44s per process min %10llu max %10llu, all %11llu\n", what, (unsigned long long)min,
                  (unsigned long long)max, (unsigned long long)sum);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto processes = distributed::startCommunicator(argc, argv, "p4est_share_probe");
  int mpi_ready = 0;
  MPI_Initialized(&mpi_ready);
  const bool own_mpi = !mpi_ready;  // started without a launcher: one process
  if (own_mpi) MPI_Init(&argc, &argv);
  if (argc < 2) {
    std::cerr << "usage: p4est_share_probe scene.oct [both|ours|p4est]\n";
    return 1;
  }
  const std::string file = argv[1];
  const std::string mode = argc > 2 ? argv[2] : "both";
  const bool run_ours = mode != "p4est", run_p4est = mode != "ours";
  const int size = processes->size(), rank = processes->rank();
  const bool split = size > 1;
  Report report{*processes, rank == 0};
  std::ostringstream sink;
  std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());
  if (report.talk) std::printf("%s on %d processes, mode %s\n", file.c_str(), size, mode.c_str());

  // ---- ours ----
  MortonInterval mine;
  std::vector<MortonInterval> intervals;
  std::vector<std::uint64_t> held;  // our share's keys, ascending
  std::vector<std::uint64_t> held_not_own_leaves;
  if (run_ours) {
    processes->barrier();
    const auto start = Clock::now();
    auto step = Clock::now();
    intervals = distributed::partitionOctreeFile(*processes, file);
    mine = intervals[std::size_t(rank)];
    const double t_cuts = report.time(step);
    // loadIntervalShare's steps, each timed (on one process: loadOctree).
    step = Clock::now();
    std::unique_ptr<Octree> tree;
    if (split) {
      OctreeShareRequest own_request;
      own_request.ranges = levelRangesOfInterval(mine.begin, mine.end);
      tree = loadOctreeShare(file, own_request);
    } else {
      tree = loadOctree(file);
    }
    const double t_own = report.time(step);
    step = Clock::now();
    OctreeShareRequest around;
    if (split) around.ghost_keys = ghostKeysOfInterval(*tree, mine);
    const double t_ghost_keys = report.time(step);
    step = Clock::now();
    if (!around.ghost_keys.empty()) addGhostNodes(*tree, *loadOctreeShare(file, around));
    const double t_ghost_read = report.time(step);
    const double t_load = t_own + t_ghost_keys + t_ghost_read;
    step = Clock::now();
    const std::vector<std::uint32_t> bits = split ? ownedNodeBits(*tree, mine) : std::vector<std::uint32_t>();
    const double t_bits = report.time(step);
    const double t_all = report.time(start);
    const auto& keys = tree->node_data.keys;
    const auto& leaf = tree->node_data.is_leaf;
    std::uint64_t own = 0, overlap = 0, overlap_inner = 0, ghost = 0, ghost_inner = 0, own_leaves = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint64_t key = keys[i];
      if (ownsKey(mine, key)) {
        ++own;
        own_leaves += leaf[i];
        continue;
      }
      if (leaf[i]) held_not_own_leaves.push_back(key);
      if (overlaps(key, mine)) {
        ++overlap;
        overlap_inner += !leaf[i];
      } else {
        ++ghost;
        ghost_inner += !leaf[i];
      }
    }
    if (report.talk)
      std::printf("ours: cuts %.3f s, load share %.3f s (own ranges %.3f, ghost keys %.3f, ghost read %.3f), "
                  "owned bits %.3f s, total %.3f s\n",
                  t_cuts, t_load, t_own, t_ghost_keys, t_ghost_read, t_bits, t_all);
    report.counts("nodes held", keys.size());
    report.counts("own nodes", own);
    report.counts("own leaves", own_leaves);
    report.counts("overlap nodes (coarse cells from before)", overlap);
    report.counts("  of them not leaves", overlap_inner);
    report.counts("ghost nodes", ghost);
    report.counts("  of them not leaves", ghost_inner);
    report.peak("ours");
    held.assign(keys.rbegin(), keys.rend());
    std::sort(held_not_own_leaves.begin(), held_not_own_leaves.end());
  }

  if (!run_p4est) {
    std::cerr.rdbuf(err);
    if (own_mpi) MPI_Finalize();
    return 0;
  }

  // ---- p4est ----
  sc_init(MPI_COMM_WORLD, 0, 0, nullptr, SC_LP_SILENT);
  p4est_init(nullptr, SC_LP_SILENT);
  processes->barrier();
  auto step = Clock::now();
  p8est_connectivity_t* brick = p8est_connectivity_new_brick(8, 8, 8, 0, 0, 0);
  p8est_t* from = p8est_new(MPI_COMM_WORLD, brick, 0, nullptr, nullptr);
  const p4est_topidx_t first_tree = from->first_local_tree, last_tree = from->last_local_tree;
  MortonInterval trees;  // the finest codes of this process's trees
  trees.begin = std::uint64_t(first_tree) << kTreeShift;
  trees.end = std::uint64_t(last_tree + 1) << kTreeShift;
  std::vector<std::uint64_t> leaves;
  std::uint64_t read_nodes = 0;
  if (first_tree <= last_tree) {
    OctreeShareRequest request;
    request.ranges = levelRangesOfInterval(trees.begin, trees.end);
    std::unique_ptr<Octree> block = loadOctreeShare(file, request);
    read_nodes = block->node_data.keys.size();
    for (std::size_t i = 0; i < block->node_data.keys.size(); ++i)
      if (block->node_data.is_leaf[i] && overlaps(block->node_data.keys[i], trees)) leaves.push_back(block->node_data.keys[i]);
  }
  std::sort(leaves.begin(), leaves.end(),
            [](std::uint64_t a, std::uint64_t b) { return mortonStart(a) < mortonStart(b); });
  const double t_read = report.time(step);
  report.counts("p4est read: nodes read (tree blocks)", read_nodes);
  report.counts("p4est read: leaves kept", leaves.size());
  report.peak("p4est read");

  step = Clock::now();
  p8est_build_t* build = p8est_build_new(from, sizeof(LeafRecord), initFiller, nullptr);
  p8est_build_init_add(build, initAdded);
  std::uint64_t pieces = 0, weight_sum = 0;
  for (std::uint64_t key : leaves) {
    const int level = keyLevel(key);
    const std::uint64_t code = mortonStart(key);
    g_next.key = key;
    g_next.value = float(level);
    p8est_quadrant_t q;
    std::memset(&q, 0, sizeof q);
    if (level >= 3) {
      g_next.weight = nodesStartingAt(key);
      weight_sum += std::uint64_t(g_next.weight);
      p8est_quadrant_set_morton(&q, level - 3, (code & ((std::uint64_t(1) << kTreeShift) - 1)) >> (3 * (kMaxLevel - level)));
      p8est_build_add(build, p4est_topidx_t(code >> kTreeShift), &q);
      continue;
    }
    const p4est_topidx_t lo = std::max<p4est_topidx_t>(first_tree, p4est_topidx_t(code >> kTreeShift));
    const p4est_topidx_t hi =
        std::min<p4est_topidx_t>(last_tree, p4est_topidx_t(((code + cellLength(key)) >> kTreeShift) - 1));
    for (p4est_topidx_t t = lo; t <= hi; ++t) {
      const bool first = std::uint64_t(t) == (code >> kTreeShift);
      g_next.weight = first ? nodesStartingAt(key) : 0;
      weight_sum += std::uint64_t(g_next.weight);
      pieces += !first;
      p8est_quadrant_set_morton(&q, 0, 0);
      p8est_build_add(build, t, &q);
    }
  }
  p8est_t* forest = p8est_build_complete(build);
  p8est_destroy(from);
  std::vector<std::uint64_t>().swap(leaves);
  const double t_build = report.time(step);
  // Check the key <-> octant mapping and count the octants the completion added.
  std::uint64_t fillers = 0, mismatched = 0;
  for (p4est_topidx_t t = forest->first_local_tree; t <= forest->last_local_tree && t >= 0; ++t) {
    const p8est_tree_t* tree = p8est_tree_array_index(forest->trees, t);
    for (std::size_t i = 0; i < tree->quadrants.elem_count; ++i) {
      const p8est_quadrant_t* q = p8est_quadrant_array_index(const_cast<sc_array_t*>(&tree->quadrants), i);
      const LeafRecord* r = static_cast<const LeafRecord*>(q->p.user_data);
      if (r->key == 0)
        ++fillers;
      else if (keyLevel(r->key) >= 3 && octantKey(t, q) != r->key)
        ++mismatched;
    }
  }
  report.counts("p4est octants built", std::uint64_t(forest->local_num_quadrants));
  report.counts("  pieces added for leaves above level 3", pieces);
  report.counts("  octants the completion filled in", fillers);
  report.counts("  octants whose key does not round-trip", mismatched);
  report.counts("  weights (tree nodes)", weight_sum);
  report.peak("p4est build");

  step = Clock::now();
  p8est_partition(forest, 0, leafWeight);
  const double t_partition = report.time(step);
  std::uint64_t weight_after = 0;
  for (p4est_topidx_t t = forest->first_local_tree; t <= forest->last_local_tree && t >= 0; ++t) {
    const p8est_tree_t* tree = p8est_tree_array_index(forest->trees, t);
    for (std::size_t i = 0; i < tree->quadrants.elem_count; ++i)
      weight_after += std::uint64_t(static_cast<const LeafRecord*>(
          p8est_quadrant_array_index(const_cast<sc_array_t*>(&tree->quadrants), i)->p.user_data)->weight);
  }
  report.counts("p4est octants after partition", std::uint64_t(forest->local_num_quadrants));
  report.counts("  tree nodes (weights) after partition", weight_after);
  report.peak("partition");

  step = Clock::now();
  p8est_ghost_t* ghost = p8est_ghost_new(forest, P8EST_CONNECT_FULL);
  const double t_ghost = report.time(step);
  step = Clock::now();
  std::vector<LeafRecord> ghost_data(ghost->ghosts.elem_count);
  p8est_ghost_exchange_data(forest, ghost, ghost_data.data());
  const double t_exchange = report.time(step);
  const double t_p4est = t_read + t_build + t_partition + t_ghost + t_exchange;
  std::uint64_t ghost_mismatched = 0;
  std::vector<std::uint64_t> ghost_keys;
  for (std::size_t i = 0; i < ghost->ghosts.elem_count; ++i) {
    const p8est_quadrant_t* q = p8est_quadrant_array_index(&ghost->ghosts, i);
    const std::uint64_t key = ghost_data[i].key;
    if (key != 0 && keyLevel(key) >= 3 && octantKey(q->p.piggy3.which_tree, q) != key) ++ghost_mismatched;
    ghost_keys.push_back(key);
  }
  std::sort(ghost_keys.begin(), ghost_keys.end());
  ghost_keys.erase(std::unique(ghost_keys.begin(), ghost_keys.end()), ghost_keys.end());
  if (report.talk)
    std::printf("p4est: read %.3f s, build %.3f s, partition %.3f s, ghost_new %.3f s, exchange %.3f s, steps summed %.3f s\n",
                t_read, t_build, t_partition, t_ghost, t_exchange, t_p4est);
  report.counts("p4est ghost octants", ghost->ghosts.elem_count);
  report.counts("  distinct tree leaves among them", ghost_keys.size());
  report.counts("  records whose key is not the octant's", ghost_mismatched);
  report.counts("p4est mirror octants", ghost->mirrors.elem_count);
  report.counts("p4est forest bytes", p8est_memory_used(forest));
  report.counts("p4est ghost layer bytes", p8est_ghost_memory_used(ghost));
  report.peak("p4est");

  // p4est's cuts (first finest code of each process) next to ours.
  if (report.talk) {
    std::printf("  cuts (first finest Morton code per process), p4est / ours:\n");
    for (int p = 0; p < size; ++p) {
      const p8est_quadrant_t& first = forest->global_first_position[p];
      const std::uint64_t code =
          (std::uint64_t(first.p.which_tree) << kTreeShift) | p8est_quadrant_linear_id(&first, P8EST_QMAXLEVEL);
      std::printf("    %d: %016llx / %016llx\n", p, (unsigned long long)code,
                  (unsigned long long)(intervals.empty() ? 0 : intervals[std::size_t(p)].begin));
    }
  }

  if (run_ours) {
    // Both views on this process.
    std::uint64_t ghost_in_share = 0, ghost_own_by_us = 0, ghost_not_read = 0, ghost_not_read_untouched = 0;
    for (std::uint64_t key : ghost_keys) {
      if (key == 0) continue;
      if (!contains(held, key)) {
        ++ghost_not_read;
        ghost_not_read_untouched += !ownNodeAtDepthTouches(held, mine, key);
      }
      else if (ownsKey(mine, key))
        ++ghost_own_by_us;
      else
        ++ghost_in_share;
    }
    std::uint64_t our_leaves_in_ghost = 0;
    for (std::uint64_t key : held_not_own_leaves) our_leaves_in_ghost += contains(ghost_keys, key);
    report.counts("p4est ghost leaves our share holds (not own)", ghost_in_share);
    report.counts("p4est ghost leaves that are our own nodes", ghost_own_by_us);
    report.counts("p4est ghost leaves our share does not hold", ghost_not_read);
    report.counts("  of them touching no own node of their depth or one deeper", ghost_not_read_untouched);
    report.counts("our held non-own leaves", held_not_own_leaves.size());
    report.counts("  of them p4est ghost leaves", our_leaves_in_ghost);
  }

  p8est_ghost_destroy(ghost);
  p8est_destroy(forest);
  p8est_connectivity_destroy(brick);
  sc_finalize();
  std::cerr.rdbuf(err);
  if (own_mpi) MPI_Finalize();
  return 0;
}
