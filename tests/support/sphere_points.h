// Ascii PLY files of points evenly spread over a sphere, for tests that run
// the programs on them.
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <Eigen/Core>
#include <gtest/gtest.h>

namespace test_support {

constexpr int kSpherePoints = 3000;

// Sample scale of `count` points on a sphere of radius r.
inline double sphereScale(double r, int count = kSpherePoints) { return 2.0 * std::sqrt(4.0 * M_PI * r * r / count); }

// Writes an ascii PLY of points evenly spread over a sphere (a Fibonacci
// lattice), positions printed with full double precision. With radius 0
// every sample lies at the centre. `edit`, when given, may change sample
// i's normal and confidence.
inline void writeSphere(const std::string& path, const Eigen::Vector3d& center, double radius,
                 const std::function<void(int, Eigen::Vector3d&, double&)>& edit = nullptr,
                 int count = kSpherePoints) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f,
               "ply\nformat ascii 1.0\nelement vertex %d\nproperty float x\nproperty float y\nproperty float z\n"
               "property float nx\nproperty float ny\nproperty float nz\nproperty float value\n"
               "property float confidence\nend_header\n",
               count);
  const double scale = radius > 0 ? sphereScale(radius, count) : 0.1;
  const double golden = M_PI * (3.0 - std::sqrt(5.0));
  for (int i = 0; i < count; ++i) {
    const double z = 1.0 - 2.0 * (i + 0.5) / count;
    const double r = std::sqrt(1.0 - z * z);
    Eigen::Vector3d n(r * std::cos(golden * i), r * std::sin(golden * i), z);
    const Eigen::Vector3d p = center + radius * n;
    double confidence = 1;
    if (edit) edit(i, n, confidence);
    std::fprintf(f, "%.17g %.17g %.17g %.9g %.9g %.9g %.9g %g\n", p.x(), p.y(), p.z(), n.x(), n.y(), n.z(), scale,
                 confidence);
  }
  std::fclose(f);
}

}  // namespace test_support
