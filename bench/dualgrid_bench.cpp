// Time of building a dual grid and of moving it one level finer.
//
//   dualgrid_bench [depth]      (default 7: a uniform tree of 8^depth leaves)
//
// Prints complexes per second for creation and for the upgrade from
// depth-1 to depth. Run on an otherwise idle machine.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../tests/dualgrid_test_trees.h"

#include "bench_support.h"

using bench_support::seconds;

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 7;
  // Uniform to depth-1, one level deeper inside a central sphere.
  auto tree = dualgrid_test::makeTree([depth](double x, double y, double z) {
    const double h = 1.0 / double(1 << (depth - 1));
    const double dx = x + h / 2 - 0.5, dy = y + h / 2 - 0.5, dz = z + h / 2 - 0.5;
    return dx * dx + dy * dy + dz * dz < 0.16 ? depth : depth - 1;
  });
  std::printf("nodes %zu, threads %d\n", tree->node_data.keys.size(), omp_get_max_threads());
  auto t0 = std::chrono::steady_clock::now();
  auto grid = DualGrid::createDualGrid(tree, depth - 1);
  const double create = seconds(t0);
  std::printf("create level %d: %zu complexes in %.3f s (%.2f M complexes/s)\n", depth - 1, grid->complexes.size(),
              create, double(grid->complexes.size()) / create * 1e-6);
  t0 = std::chrono::steady_clock::now();
  grid->upgradeDualGridToFinerLevel();
  const double upgrade = seconds(t0);
  std::printf("upgrade to level %d: %zu complexes in %.3f s\n", depth, grid->complexes.size(), upgrade);
  return 0;
}
