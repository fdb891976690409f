// Throughput of the octree file (save and load) and of voxel merging.
//
//   octree_io_bench [nodes] [file]      (default 2000000, /tmp/octree_io_bench.oct)
//   octree_io_bench --formats scene.oct [runs]
//
// The second form reads a real octree file and writes and reads it in
// format versions 2 (one LZ4 frame) and 3 (segmented), `runs` times each
// (default 5, interleaved), and prints the sizes and the median wall and CPU
// seconds of each, and the time of reading the share of the first quarter
// of the Morton order from the segmented file.
//
// Builds a synthetic finished octree with one histogram record per node,
// writes and reads it, and prints wall and CPU seconds, the raw and the
// compressed size; then times FatVoxel::operator+= and packing. Run on an
// otherwise idle machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "octree_file/octree_file.h"
#include "octree_file/shares.h"
#include "octree/voxel.h"

#include "bench_support.h"

using namespace vorlax;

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double fileMegabytes(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? st.st_size / 1e6 : 0.0;
}

int compareFormats(const std::string& input, int runs) {
  const std::unique_ptr<Octree> tree = loadOctree(input);
  // Version 2 cannot say that the histograms hold distances along
  // bisectors; what they hold does not change the bytes to move.
  tree->bisector_distances = false;
  constexpr int kFormats = 3;
  const std::uint32_t versions[kFormats] = {kOctreeFormatChecksummed, kOctreeFormatSegmented, kOctreeFormatFramed};
  const std::string files[kFormats] = {"/tmp/octree_io_bench_v2.oct", "/tmp/octree_io_bench_v3.oct",
                                       "/tmp/octree_io_bench_v5.oct"};
  std::vector<double> save_wall[kFormats], save_cpu[kFormats], load_wall[kFormats], load_cpu[kFormats];
  std::vector<double> share_wall[kFormats];
  for (int run = 0; run < runs; ++run) {
    for (int f = 0; f < kFormats; ++f) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = cpuSeconds();
      saveOctree(files[f], *tree, versions[f]);
      save_wall[f].push_back(seconds(t0));
      save_cpu[f].push_back(cpuSeconds() - c0);
      t0 = std::chrono::steady_clock::now();
      c0 = cpuSeconds();
      const std::unique_ptr<Octree> loaded = loadOctree(files[f]);
      load_wall[f].push_back(seconds(t0));
      load_cpu[f].push_back(cpuSeconds() - c0);
      if (loaded->node_data.keys != tree->node_data.keys) std::printf("format %u: keys differ\n", versions[f]);
      if (f == 0) continue;
      OctreeShareRequest quarter;
      quarter.ranges = levelRangesOfInterval(0, std::uint64_t(1) << 61);
      t0 = std::chrono::steady_clock::now();
      const auto share = loadOctreeShare(files[f], quarter);
      share_wall[f].push_back(seconds(t0));
      if (run == 0 && f == 1)
        std::printf("share of the first quarter: %zu of %zu nodes\n", share->node_data.keys.size(),
                    tree->node_data.keys.size());
    }
  }
  std::printf("%s: %zu nodes, %d runs (medians)\n", input.c_str(), tree->node_data.keys.size(), runs);
  for (int f = 0; f < kFormats; ++f) {
    std::printf("  version %u: %.2f MB; save %.3f s wall, %.3f s CPU; load %.3f s wall, %.3f s CPU", versions[f],
                fileMegabytes(files[f]), median(save_wall[f]), median(save_cpu[f]), median(load_wall[f]),
                median(load_cpu[f]));
    if (f > 0) std::printf("; share of the first quarter %.3f s wall", median(share_wall[f]));
    std::printf("\n");
  }
  for (const std::string& f : files) std::remove(f.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--formats")
    return compareFormats(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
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
