// The grouped support test of the histogram gather against the one point at
// a time formula it replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "build/probe_points.h"

using namespace vorlax;

namespace {

using build_tree_internal::ProbePoints;
using build_tree_internal::SupportQuery;

// The support test written for one point.
bool referenceTest(const SupportQuery& q, const Point& p, float& w) {
  if (p.scale * 0.5f > q.scale) return false;
  const float dx = q.cx - p.position.x(), dy = q.cy - p.position.y(), dz = q.cz - p.position.z();
  const float d = (dx * dx + dy * dy + dz * dz) * q.inv_scale2;
  if (d > q.h2) return false;
  const float r = std::max(q.h2 - d, 0.f);
  w = r * r * r * q.kernel_constant;
  return w >= 0.001f;
}

std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

SupportQuery makeQuery(float h, float s) {
  const float kc = static_cast<float>(315.0 / (201.06192982974676 * std::pow(double(h), 9)));
  return {0.3f, -0.2f, 0.1f, s, 1.f / (s * s), h * h, kc};
}

}  // namespace

// Random points around the support, plus points on the edges of each rule
// (half scale equal to s, distance exactly R, weight near 0.001), tested in
// runs of every length and start so that partial groups are covered: the
// survivors and their weights are bit for bit those of the scalar formula,
// in point order.
TEST(ProbePoints, FilterMatchesTheScalarTestOnEveryRun) {
  for (const float h : {0.5f, 1.f, 3.f, 4.f}) {
    SCOPED_TRACE(h);
    const float s = 0.05f;
    const SupportQuery q = makeQuery(h, s);
    const float R = s * h;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1.f, 1.f), scale(0.2f * s, 2.4f * s);
    std::vector<Point> points;
    for (int i = 0; i < 300; ++i) {
      Point p;
      p.position = Eigen::Vector3f(q.cx, q.cy, q.cz) + 1.2f * R * Eigen::Vector3f(unit(rng), unit(rng), unit(rng));
      p.scale = scale(rng);
      points.push_back(p);
    }
    Point edge;
    edge.position = Eigen::Vector3f(q.cx + R, q.cy, q.cz);  // at distance R: weight 0
    edge.scale = s;
    points.push_back(edge);
    edge.position = Eigen::Vector3f(q.cx, q.cy, q.cz);
    edge.scale = 2.f * s;  // half scale equal to s: kept
    points.push_back(edge);
    edge.scale = std::nextafter(2.f * s, 1.f);  // just above: dropped
    points.push_back(edge);
    // Around the distance where the weight falls to 0.001.
    const float r_min = std::cbrt(0.001f / q.kernel_constant);
    const float d_w = s * std::sqrt(std::max(q.h2 - r_min, 0.f));
    for (float f : {0.999f, 0.99999f, 1.f, 1.00001f, 1.001f}) {
      edge.position = Eigen::Vector3f(q.cx, q.cy + f * d_w, q.cz);
      edge.scale = s;
      points.push_back(edge);
    }

    ProbePoints probe;
    probe.assign(points);
    ASSERT_EQ(probe.size(), points.size());
    std::vector<ProbePoints::Hit> hits(points.size());
    const std::uint32_t n = static_cast<std::uint32_t>(points.size());
    for (std::uint32_t length : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 9u, n}) {
      for (std::uint32_t begin = 0; begin + length <= n; begin += (length == n ? 1 : 37)) {
        const int found = probe.filter(q, begin, begin + length, hits.data());
        int expected = 0;
        for (std::uint32_t k = begin; k < begin + length; ++k) {
          float w = 0.f;
          if (!referenceTest(q, points[k], w)) continue;
          ASSERT_LT(expected, found) << "point " << k << " missing";
          EXPECT_EQ(hits[expected].point, k);
          EXPECT_EQ(bits(hits[expected].weight), bits(w)) << "point " << k;
          ++expected;
        }
        EXPECT_EQ(found, expected) << "run " << begin << " + " << length;
      }
    }
  }
}
