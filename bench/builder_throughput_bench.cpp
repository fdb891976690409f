// Throughput of the builder's two hot input stages: reading binary PLY points
// and inserting them with densities, plus the 2-thread speed-up of insertion.
//
//   builder_throughput_bench [points]      (default 4000000)
//
// Prints points per second for each stage. Run on an otherwise idle machine.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "build/point_reader.h"
#include "build/point_density.h"
#include "octree/octree.h"
#include "ply/ply_writer.h"

#include "bench_support.h"

using namespace vorlax;

using namespace bench_support;


int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000000;
  const std::vector<Point> points = spherePoints(n);
  const std::size_t batch = 1 << 20;

  // Reading: write the points once, then stream them back in batches.
  const std::string file = (std::filesystem::temp_directory_path() / "vorlax_bench_points.ply").string();
  {
    PlyWriter writer(file);
    writer.addElement("vertex", n);
    for (const char* name : {"x", "y", "z", "nx", "ny", "nz", "value", "confidence"})
      writer.addProperty(name, PlyType::Float);
    for (const char* name : {"red", "green", "blue"}) writer.addProperty(name, PlyType::UChar);
    writer.writeHeader();
    for (const auto& p : points) {
      for (int i = 0; i < 3; ++i) writer.write(p.position[i]);
      for (int i = 0; i < 3; ++i) writer.write(p.normal[i]);
      writer.write(p.scale);
      writer.write(p.confidence);
      for (int i = 0; i < 3; ++i) writer.write(std::uint8_t(p.color[i]));
    }
    writer.close();
  }
  {
    std::vector<Point> buffer;
    std::size_t read = 0;
    const auto t0 = std::chrono::steady_clock::now();
    ReadPoints reader({file}, batch);
    while (reader.readAsync(buffer) > 0) read += buffer.size();
    const double s = seconds(t0);
    std::printf("read binary PLY:        %10zu points in %7.3f s = %12.0f points/s\n", read, s, read / s);
  }
  std::filesystem::remove(file);

  // Density insertion with 1 and 2 threads on identical batches.
  double rate[3] = {0, 0, 0};
  for (int threads : {1, 2}) {
    omp_set_num_threads(threads);
    Octree octree(Eigen::Vector3f(-1, -1, -1), Eigen::Vector3f(1, 1, 1));
    std::vector<Point> work;
    double total = 0;
    for (std::size_t first = 0; first < n; first += batch) {
      work.assign(points.begin() + first, points.begin() + std::min(n, first + batch));
      const auto t0 = std::chrono::steady_clock::now();
      addPointDensity(octree, work);
      total += seconds(t0);
    }
    rate[threads] = n / total;
    std::printf("addPointDensity %d thread%s: %10zu points in %7.3f s = %12.0f points/s (%zu nodes)\n", threads,
                threads == 1 ? " " : "s", n, total, rate[threads], octree.hashmap.size());
  }
  std::printf("density insertion speed-up 2 threads over 1: %.2fx\n", rate[2] / rate[1]);
  return 0;
}
