#include "build/probe_points.h"

#include "util/huge_pages.h"

namespace vorlax {

namespace build_tree_internal {

void ProbePoints::assign(const std::vector<Point>& points) { assign(points, nullptr, points.size()); }

void ProbePoints::assign(const std::vector<Point>& points, const std::uint32_t* order, std::size_t count) {
  const std::int64_t n = static_cast<std::int64_t>(count);
  n_ = count;
  // The padding is read by the last group of a run and masked off.
  for (auto* v : {&x_, &y_, &z_, &half_scale_}) assignPrefaulted(*v, n_ + kLanes, 0.f);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const Point& p = points[order ? order[i] : static_cast<std::size_t>(i)];
    x_[i] = p.position.x();
    y_[i] = p.position.y();
    z_[i] = p.position.z();
    half_scale_[i] = p.scale * 0.5f;
  }
}

}  // namespace build_tree_internal

}  // namespace vorlax
