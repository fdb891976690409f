#include "build_tree/probe_points.h"

namespace build_tree_internal {

void ProbePoints::assign(const std::vector<Point>& points) {
  const std::int64_t n = static_cast<std::int64_t>(points.size());
  n_ = points.size();
  // The padding is read by the last group of a run and masked off.
  for (auto* v : {&x_, &y_, &z_, &half_scale_}) {
    v->clear();
    v->resize(n_ + kLanes, 0.f);
  }
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const Point& p = points[i];
    x_[i] = p.position.x();
    y_[i] = p.position.y();
    z_[i] = p.position.z();
    half_scale_[i] = p.scale * 0.5f;
  }
}

}  // namespace build_tree_internal
