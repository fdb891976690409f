// Shared pieces of the benchmark programs: clocks and generated samples.
#pragma once

#include <time.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "build/point.h"

using namespace vorlax;

namespace bench_support {

// Wall-clock seconds since `since`.
inline double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// CPU time of the whole process (all threads), meaningful on a busy machine.
inline double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// Samples on the unit sphere, uniform by area, with a scale matched to the
// sampling density and radial noise of `noise` times that scale.
inline std::vector<Point> spherePoints(std::size_t n, unsigned seed = 1, float noise = 0.f) {
  std::vector<Point> points(n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss;
  const float scale = 2.f * std::sqrt(4.f * float(M_PI) / float(n));
  for (auto& p : points) {
    Eigen::Vector3f d(gauss(rng), gauss(rng), gauss(rng));
    d.normalize();
    p.position = noise > 0.f ? Eigen::Vector3f(d * (1.f + noise * scale * gauss(rng))) : d;
    p.normal = d;
    p.scale = scale;
  }
  return points;
}

}  // namespace bench_support
