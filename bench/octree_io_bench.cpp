// Throughput of the octree file (save and load) and of voxel merging.
//
//   octree_io_bench [nodes] [file]      (default 2000000, /tmp/octree_io_bench.oct)
//
// Builds a synthetic finished octree with one histogram record per node,
// writes and reads it, and prints wall and CPU seconds, the raw and the
// compressed size; then times FatVoxel::operator+= and packing. Run on an
// otherwise idle machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "octree_io.h"
#include "voxel.h"

#include "bench_support.h"

using namespace bench_support;

namespace {

FatVoxel randomVoxel(std::mt19937& rng) {
  std::normal_distribution<float> gauss;
  std::uniform_real_distribution<float> uni(0.f, 1.f);
  FatVoxel f;
  const int clusters = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < clusters; ++i) {
    f.orientations[i].dir = Eigen::Vector3f(gauss(rng), gauss(rng), gauss(rng)).normalized();
    f.orientations[i].weight = 10.f * uni(rng);
  }
  for (float& h : f.distance_hist) h = 5.f * uni(rng);
  f.r = uni(rng);
  f.g = uni(rng);
  f.b = uni(rng);
  f.hist_sum = 40.f * uni(rng);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long nodes = argc > 1 ? std::atol(argv[1]) : 2000000;
  const std::string file = argc > 2 ? argv[2] : "/tmp/octree_io_bench.oct";

  Octree tree;
  tree.voxel_size[0] = 1.f;
  std::mt19937 rng(7);
  auto& d = tree.node_data;
  d.keys.reserve(nodes);
  for (long i = 0; i < nodes; ++i) {
    d.keys.push_back((std::uint64_t(1) << 60) + std::uint64_t(nodes - i) * 5);
    d.scale.push_back(0.01f * static_cast<float>(rng() % 1000));
    d.histogram_idx.push_back(static_cast<std::int32_t>(i));
    d.is_leaf.push_back(i % 8 != 0);
    d.manhattan_distance.push_back(static_cast<float>(rng() % 6));
    d.histograms.push_back(randomVoxel(rng));
  }
  const double raw_mb = nodes * (8 + 4 + 4 + 64 + 1 + 4) / 1e6;

  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  saveOctree(file, tree);
  const double save_wall = seconds(t0), save_cpu = cpuSeconds() - c0;

  t0 = std::chrono::steady_clock::now();
  c0 = cpuSeconds();
  const std::unique_ptr<Octree> loaded = loadOctree(file);
  const double load_wall = seconds(t0), load_cpu = cpuSeconds() - c0;

  struct stat st;
  const double file_mb = stat(file.c_str(), &st) == 0 ? st.st_size / 1e6 : 0.0;
  std::printf("octree file, %ld nodes: %.1f MB raw, %.1f MB compressed\n", nodes, raw_mb, file_mb);
  std::printf("  save %.2f s wall, %.2f s CPU (%.0f MB/s raw per CPU second)\n", save_wall, save_cpu,
              raw_mb / save_cpu);
  std::printf("  load %.2f s wall, %.2f s CPU (%.0f MB/s raw per CPU second)\n", load_wall, load_cpu,
              raw_mb / load_cpu);
  std::remove(file.c_str());

  // Merging and packing, as the builder does for every inner node.
  const int merges = 1000000;
  std::vector<FatVoxel> others;
  for (int i = 0; i < 1024; ++i) others.push_back(randomVoxel(rng));
  FatVoxel acc = randomVoxel(rng);
  c0 = cpuSeconds();
  for (int i = 0; i < merges; ++i) {
    acc += others[i & 1023];
    if (acc.hist_sum > 128.f) acc = FatVoxel(static_cast<Voxel>(others[(i * 7) & 1023]));
  }
  const double merge_cpu = cpuSeconds() - c0;
  std::printf("voxel merge + occasional pack/unpack: %.0f ns per merge (checksum %g)\n", merge_cpu * 1e9 / merges,
              acc.hist_sum);
  return 0;
}
