// Cost of shaping the octree after density insertion: inner-node densities,
// pruning, attributes and balancing, with one and two threads.
//
//   tree_shaping_bench [points]      (default 2000000)
//
// The points lie on a sphere with scales that vary by a factor of 16 over
// its surface, so balancing has real work to do. Run on an idle machine.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "build/balance.h"
#include "build/point_density.h"
#include "octree/octree.h"

#include "bench_support.h"

using namespace vorlax;

using namespace bench_support;


int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  std::vector<Point> points = spherePoints(n, 5);
  // Mixed scales: 1x at the top of the sphere, 16x at the bottom.
  for (auto& p : points) p.scale *= std::pow(4.f, 1.f - p.normal.z());
  double balance_time[3] = {0, 0, 0};
  for (int threads : {1, 2}) {
    omp_set_num_threads(threads);
    Octree octree(Eigen::Vector3f(-1, -1, -1), Eigen::Vector3f(1, 1, 1));
    std::vector<Point> work = points;
    addPointDensity(octree, work);
    std::vector<Point>().swap(work);

    auto t0 = std::chrono::steady_clock::now();
    computeInnerNodesDensity(octree);
    const double inner = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    removeLeavesBelowThreshold(octree, 5.f);
    const double prune = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    initAttributes(octree);
    const double attributes = seconds(t0);
    const std::size_t before = octree.hashmap.size();
    t0 = std::chrono::steady_clock::now();
    balanceTree2(octree);
    balance_time[threads] = seconds(t0);
    std::printf(
        "%d thread%s: inner densities %.3f s, pruning %.3f s, attributes %.3f s, balancing %.3f s "
        "(%zu -> %zu nodes, %.0f nodes/s)\n",
        threads, threads == 1 ? " " : "s", inner, prune, attributes, balance_time[threads], before,
        octree.hashmap.size(), octree.hashmap.size() / balance_time[threads]);
  }
  std::printf("balancing speed-up 2 threads over 1: %.2fx\n", balance_time[1] / balance_time[2]);
  return 0;
}
