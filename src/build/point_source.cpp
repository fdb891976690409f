/*
 * Feeds point samples to a per-batch callback, either streamed from files or copied from slices of
 * arrays in memory. The file path hands its adjustments to a ReadPoints, which applies them while
 * reading; the array path repeats the same steps itself and ends in the same completeSamples.
 * Neither keeps state between passes, so each call starts again from the first batch.
 */
#include "build/point_source.h"

#include <algorithm>
#include <utility>

#include <omp.h>

#include "build/point_reader.h"

namespace vorlax {

PointFiles::PointFiles(std::vector<std::string> files) : files_(std::move(files)) {}

bool PointFiles::partHasScale(std::size_t part) const { return ReadPoints::hasScaleProperty(files_[part]); }

// Opens the file on each call and throws if its header lacks a position or normal.
std::uint64_t PointFiles::partSampleCount(std::size_t part) const { return checkPointFiles({files_[part]}); }

std::uint64_t PointFiles::sampleCount() const { return checkPointFiles(files_); }

void PointFiles::forEachBatch(std::uint64_t batch_size, const SampleAdjustments& adjust,
                              const BatchCallback& process, const RecordsCallback& on_records) const {
  // If `process` throws, the reader's destructor waits for the background read still filling its
  // buffer.
  ReadPoints reader(files_, batch_size);
  reader.position_shift = adjust.shift;
  reader.point_size = adjust.point_size;
  reader.scale_factor = adjust.scale_factor;
  reader.on_records = on_records;
  std::vector<Point> points;
  // The next batch is already being read when this returns, so `on_records` can run at the same
  // time as `process`.
  while (reader.readAsync(points) > 0) {
    process(points);
    points.clear();
  }
}

PointArrays::PointArrays(const SampleArrays& arrays, std::string name) : arrays_(arrays), name_(std::move(name)) {}

void PointArrays::forEachBatch(std::uint64_t batch_size, const SampleAdjustments& adjust,
                               const BatchCallback& process, const RecordsCallback& on_records) const {
  const SampleArrays& a = arrays_;
  // A batch size of 0 would never advance `first`. With 10 samples and a step of 4, the batches
  // hold 4, 4 and 2.
  const std::uint64_t step = std::max<std::uint64_t>(batch_size, 1);
  const int threads = omp_get_max_threads();
  std::vector<Point> points;
  for (std::uint64_t first = 0; first < a.count; first += step) {
    const std::int64_t n = static_cast<std::int64_t>(std::min<std::uint64_t>(step, a.count - first));
    // Resets every element, since `process` may have altered the vector and absent confidences or
    // colours must keep Point's defaults.
    points.assign(static_cast<std::size_t>(n), Point());
    // The conversions of the point reader: positions shifted in double,
    // samples without a scale given the point size.
#pragma omp parallel for schedule(static) num_threads(threads) if (n >= 4096)
    for (std::int64_t k = 0; k < n; ++k) {
      const std::size_t i = static_cast<std::size_t>(first) + static_cast<std::size_t>(k);
      Point& p = points[static_cast<std::size_t>(k)];
      for (int c = 0; c < 3; ++c) {
        p.position[c] = static_cast<float>(static_cast<double>(a.positions[3 * i + c]) - adjust.shift[c]);
        p.normal[c] = a.normals[3 * i + c];
      }
      p.scale = a.scales ? a.scales[i] : adjust.point_size;
      if (a.confidences) p.confidence = a.confidences[i];
      if (a.colors)
        for (int c = 0; c < 3; ++c) p.color[c] = a.colors[3 * i + c];
    }
    if (on_records) on_records(0, a.scales != nullptr, points.data(), points.size(), threads);
    completeSamples(points, 0, adjust.scale_factor, threads);
    process(points);
  }
}

}  // namespace vorlax
