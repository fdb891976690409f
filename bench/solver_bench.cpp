// Throughput of the solver's sweeps, the partitioning and the energy on the
// dual grid of a complete octree around a sphere.
//
//   solver_bench [depth] [sweeps]     (defaults 6 and 5)
//
// Prints tetrahedra per second for a sweep. Run on an otherwise idle machine;
// OMP_NUM_THREADS selects the thread count.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "../tests/support/sphere_octree.h"
#include "dualgrid/dualgrid.h"
#include "fem/energy.h"
#include "fem/solver.h"
#include "fem/complex_partitions.h"

#include "bench_support.h"

using namespace vorlax;

using bench_support::seconds;

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 6;
  const int sweeps = argc > 2 ? std::atoi(argv[2]) : 5;
  test_fixture::SphereScene scene;
  scene.depth = depth;
  auto octree = test_fixture::makeSphereOctree(scene);
  std::ostringstream sink;
  std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());
  auto grid = DualGrid::createDualGrid(octree, depth);
  std::cerr.rdbuf(err);
  const double tetras = double(grid->tetraCount());
  std::printf("threads %d, vertices %d, complexes %zu, tetras %.0f\n", omp_get_max_threads(),
              grid->active_voxels_count, grid->complexes.size(), tetras);

  auto t0 = std::chrono::steady_clock::now();
  { Partitioning partitioning(*grid, depth); std::printf("partitioning: %.3f s, %zu partitions, %zu units\n", seconds(t0), partitioning.partitions.size(), partitioning.units.size()); }

  t0 = std::chrono::steady_clock::now();
  err = std::cerr.rdbuf(sink.rdbuf());
  fem::computeEnergy(*grid, 1, 1, 1, 1, 0, true);
  std::cerr.rdbuf(err);
  const double energy = seconds(t0);
  std::printf("energy: %.3f s (%.2f M tetras/s)\n", energy, tetras / energy * 1e-6);

  fem::SolveStats stats;
  t0 = std::chrono::steady_clock::now();
  fem::solve3(*grid, depth, 1, 1, 1, 1, 0, sweeps, sweeps, 60, 1e-9f, true, false, &stats);
  const double solve = seconds(t0);
  std::printf("solve (incl. setup): %d sweeps in %.3f s (%.2f M tetras/s per sweep)\n", stats.sweeps, solve,
              tetras * stats.sweeps / solve * 1e-6);
  // Checksum of the solution, to compare builds (deterministic with one thread).
  double sum_u = 0, sum_v = 0;
  for (std::size_t k = 0; k < grid->values.size(); ++k) {
    sum_u += std::abs(grid->values[k][3]);
    sum_v += grid->values[k].head<3>().norm();
  }
  std::printf("checksum: sum|u| %.6g  sum|v| %.6g\n", sum_u, sum_v);
  return 0;
}
