// Oriented point samples from a list of PLY files, in batches.
//
// ReadPoints walks the files (from the back of the list), maps the "vertex"
// properties onto Point fields through the generic PLY reader
// (ply/ply_reader.h) and offers double-buffered batches: while the caller
// works on one batch, the next one is read in a background thread. Memory is
// bounded by two batches; a file is never loaded whole.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ply/ply_reader.h"
#include "build/point.h"

namespace vorlax {

// Reads the header of every file and checks its vertex properties
// (point_properties.h) without reading a record; returns the sum of the
// files' vertex counts. Throws InputError (IoError) naming the first file that
// cannot be read or has no position or normal.
std::uint64_t checkPointFiles(const std::vector<std::string>& files);

// Completes the samples points[first_new..]: multiplies their scales by
// `scale_factor` and makes their normals unit length; a sample whose normal
// has no length or is not finite, or whose position is not finite, gets a
// zero normal and confidence 0 (one WARN record counts them). Uses up to
// `threads` threads.
void completeSamples(std::vector<Point>& points, std::size_t first_new, float scale_factor, int threads);

class ReadPoints {
 public:
  explicit ReadPoints(const std::vector<std::string>& files, std::uint64_t batch_size = 4194304);
  ~ReadPoints();
  ReadPoints(const ReadPoints&) = delete;
  ReadPoints& operator=(const ReadPoints&) = delete;

  // Sum of the "vertex" counts of all files, from the headers alone, which
  // are checked on the way (checkPointFiles).
  std::uint64_t getTotalNumberOfPoints();

  // Appends points until `points` holds max_count or the files are exhausted;
  // returns points.size(). Runs in the background thread of readAsync.
  std::uint64_t read(std::vector<Point>& points, std::uint64_t max_count);

  // Replaces `points` with the next batch and returns its size; 0 once all
  // files have been read. The following batch is read in the background.
  std::uint64_t readAsync(std::vector<Point>& points);

  // Subtracted from every position, in double precision before the
  // conversion to float, so that coordinates far from the origin keep the
  // precision of the input file.
  std::array<double, 3> position_shift{0.0, 0.0, 0.0};
  // The scale of the samples of files without a scale property (0: none
  // yet, see on_records), and the factor every sample's scale is
  // multiplied by once read (completeSamples).
  float point_size = 0.f;
  float scale_factor = 1.f;

  // Whether the "vertex" element of a file has a scale property (read from
  // its header).
  static bool hasScaleProperty(const std::string& file);

  // Called, when set, for the records just read from one file, before the
  // scale factor is applied and the normals are completed: (index of the
  // file in `files`, whether it has a scale property, first new point,
  // number of new points, threads it may use). Files without a scale come
  // with --point-size as their scale; the callback may set other scales.
  // Runs in the reading thread.
  std::function<void(std::size_t, bool, Point*, std::size_t, int)> on_records;

  std::vector<std::string> pending_files;  // taken from the back
  std::vector<std::string> files;
  std::unique_ptr<PlyReader> reader;
  std::uint64_t batch_size;
  // Threads that decode binary records and complete the points in `read`.
  int decode_threads = 1;
  std::vector<Point> buffer;
  std::future<std::uint64_t> next_batch;
};

}  // namespace vorlax
