// The part of a batch of points that the histogram gather tests against a
// leaf's kernel support, as structure of arrays, and that test run over
// several points at a time.
//
// The test computes, lane by lane, exactly the float operations a one point
// at a time loop would (same operations in the same order, no fused
// multiply-add), so the weights it hands on are bit for bit those of the
// scalar formula, and the survivors come out in ascending point order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "build/point.h"

namespace vorlax {

namespace build_tree_internal {

// A leaf's kernel support, as the test reads it.
struct SupportQuery {
  float cx, cy, cz;       // leaf centre
  float scale;            // the leaf's scale s: points with scale / 2 > s are skipped
  float inv_scale2;       // 1 / s^2
  float h2;               // squared support radius in units of s
  float kernel_constant;  // w = (h2 - q)^3 * kernel_constant, q = |c - p|^2 / s^2
};

class ProbePoints {
 public:
  // Points tested together; the arrays are padded by this many entries, so
  // a run of points may be read in whole groups.
  static constexpr int kLanes = 4;

  // Copies position and scale / 2 of every point (in parallel).
  void assign(const std::vector<Point>& points);
  // The same for points[order[0]], ..., points[order[n - 1]].
  void assign(const std::vector<Point>& points, const std::uint32_t* order, std::size_t n);

  std::size_t size() const { return n_; }
  // Position of point k, as copied.
  float x(std::size_t k) const { return x_[k]; }
  float y(std::size_t k) const { return y_[k]; }
  float z(std::size_t k) const { return z_[k]; }

  // Appends to `hits` every point k in [begin, end) with
  //   !(scale_k / 2 > s), !(q > h2) and w >= 0.001,
  // with q and w as in SupportQuery, as (k, w), in ascending k. `hits`
  // needs room for end - begin entries. Returns the number appended.
  struct Hit {
    std::uint32_t point;
    float weight;  // the kernel weight w
  };
  int filter(const SupportQuery& query, std::uint32_t begin, std::uint32_t end, Hit* hits) const;

 private:
  std::size_t n_ = 0;
  std::vector<float> x_, y_, z_, half_scale_;
};

inline int ProbePoints::filter(const SupportQuery& query, std::uint32_t begin, std::uint32_t end,
                               Hit* hits) const {
  int found = 0;
#if defined(__SSE2__)
  const __m128 cx = _mm_set1_ps(query.cx), cy = _mm_set1_ps(query.cy), cz = _mm_set1_ps(query.cz);
  const __m128 s = _mm_set1_ps(query.scale), inv_s2 = _mm_set1_ps(query.inv_scale2), h2 = _mm_set1_ps(query.h2);
  const __m128 kc = _mm_set1_ps(query.kernel_constant), zero = _mm_setzero_ps();
  const __m128 min_weight = _mm_set1_ps(0.001f);
  alignas(16) float w_lanes[4];
  for (std::uint32_t k = begin; k < end; k += 4) {
    const __m128 dx = _mm_sub_ps(cx, _mm_loadu_ps(x_.data() + k));
    const __m128 dy = _mm_sub_ps(cy, _mm_loadu_ps(y_.data() + k));
    const __m128 dz = _mm_sub_ps(cz, _mm_loadu_ps(z_.data() + k));
    const __m128 q =
        _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)), inv_s2);
    // max(0, d) keeps d when d is not a number, as std::max(d, 0.f) does.
    const __m128 r = _mm_max_ps(zero, _mm_sub_ps(h2, q));
    const __m128 w = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(r, r), r), kc);
    const __m128 keep = _mm_andnot_ps(_mm_cmpgt_ps(_mm_loadu_ps(half_scale_.data() + k), s),
                                      _mm_andnot_ps(_mm_cmpgt_ps(q, h2), _mm_cmpge_ps(w, min_weight)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_ps(keep));
    if (end - k < 4) mask &= (1u << (end - k)) - 1u;
    if (mask == 0) continue;
    _mm_store_ps(w_lanes, w);
    do {
      const unsigned j = static_cast<unsigned>(__builtin_ctz(mask));
      hits[found] = {k + j, w_lanes[j]};
      ++found;
      mask &= mask - 1u;
    } while (mask != 0);
  }
#else
  for (std::uint32_t k = begin; k < end; ++k) {
    if (half_scale_[k] > query.scale) continue;
    const float dx = query.cx - x_[k], dy = query.cy - y_[k], dz = query.cz - z_[k];
    const float q = (dx * dx + dy * dy + dz * dz) * query.inv_scale2;
    if (q > query.h2) continue;
    const float r = std::max(query.h2 - q, 0.f);
    const float w = r * r * r * query.kernel_constant;
    if (!(w >= 0.001f)) continue;
    hits[found] = {k, w};
    ++found;
  }
#endif
  return found;
}

}  // namespace build_tree_internal

}  // namespace vorlax
