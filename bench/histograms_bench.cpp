// Throughput of the builder's second pass: histogram gathering per point,
// inner-node merging and the Manhattan distance, with 1 and 2 threads.
//
//   histograms_bench [points] [filter radius]      (default 2000000, 3)
//
// Prints points per second for the gathering and the time of the other
// stages. Run on an otherwise idle machine.
#include <omp.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "build/balance.h"
#include "build/histograms.h"
#include "build/node_data.h"
#include "build/point_density.h"
#include "octree/octree.h"

#include "bench_support.h"

using namespace vorlax;

using namespace bench_support;


int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  // The builder's defaults, with the filter radius from the command line.
  HistogramOptions options;
  options.filter_radius = argc > 2 ? std::strtof(argv[2], nullptr) : 3.f;
  const float density_threshold = 5.f;
  const std::vector<Point> points = spherePoints(n, 1, 0.1f);
  const std::size_t batch = 1 << 20;

  Octree octree(Eigen::Vector3f(-1, -1, -1), Eigen::Vector3f(1, 1, 1));
  {
    std::vector<Point> work;
    for (std::size_t first = 0; first < n; first += batch) {
      work.assign(points.begin() + first, points.begin() + std::min(n, first + batch));
      addPointDensity(octree, work);
    }
  }
  computeInnerNodesDensity(octree);
  removeLeavesBelowThreshold(octree, density_threshold);
  initAttributes(octree);
  balanceTree2(octree);
  initNodeData(octree);
  computeScaleFunction(octree);
  LeafList leaves;
  computeListOfLeafNodes(leaves, octree);
  std::printf("%zu points, %zu nodes, %zu leaves, filter radius %g\n", n, octree.node_data.keys.size(),
              leaves.size(), options.filter_radius);

  // As the builder: with more than one batch the gather adds up the leaves'
  // sums in the store and the records are written after it; with bisector
  // distances the supports' normals are summed over all batches but the
  // first before the gather. All of it counts in the rate.
  double rate[3] = {0, 0, 0};
  const bool store = n > batch;
  const bool support_sums = store && options.bisector_distances;
  for (int threads : {1, 2}) {
    omp_set_num_threads(threads);
    octree.node_data.histograms.clear();
    octree.node_data.histogram_idx.assign(octree.node_data.keys.size(), -1);
    std::vector<Point> work;
    double total = 0, cpu = 0, sums_time = 0;
    SupportSumsStore whole(store ? leaves.size() : 0);
    for (std::size_t first = batch; support_sums && first < n; first += batch) {
      work.assign(points.begin() + first, points.begin() + std::min(n, first + batch));
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpuSeconds();
      computeSupportSums(octree, leaves, work, whole, options);
      sums_time += seconds(t0);
      cpu += cpuSeconds() - c0;
    }
    for (std::size_t first = 0; first < n; first += batch) {
      work.assign(points.begin() + first, points.begin() + std::min(n, first + batch));
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpuSeconds();
      computeHistogramsGather(octree, leaves, work, store ? &whole : nullptr, options);
      if (store && first + batch >= n) writeSupportRecords(octree, leaves, whole, options);
      total += seconds(t0);
      cpu += cpuSeconds() - c0;
    }
    total += sums_time;
    rate[threads] = n / total;
    std::printf("computeHistogramsGather %d thread%s: %7.3f s (support sums %5.3f s, cpu %7.3f s) = %12.0f points/s "
                "(%zu records)\n",
                threads, threads == 1 ? " " : "s", total, sums_time, cpu, rate[threads],
                octree.node_data.histograms.size());
  }
  std::printf("gathering speed-up 2 threads over 1: %.2fx\n", rate[2] / rate[1]);

  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  computeInnerNodesHistograms(octree);
  std::printf("computeInnerNodesHistograms (2 threads): %7.3f s (cpu %7.3f s)\n", seconds(t0), cpuSeconds() - c0);
  t0 = std::chrono::steady_clock::now();
  c0 = cpuSeconds();
  computeManhattanDistance(octree, density_threshold);
  std::printf("computeManhattanDistance (2 threads):    %7.3f s (cpu %7.3f s)\n", seconds(t0), cpuSeconds() - c0);
  return 0;
}
