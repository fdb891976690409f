// Where the builder's samples come from: point files or arrays in memory.
//
// A PointSource is read in batches, as often as the builder needs (it makes
// several passes), and every pass gives the same samples in the same order
// and the same batches. It consists of parts (the files of the command
// line, or the one set of arrays) each with a name for messages and
// whether its samples carry their own scale. The samples are completed the
// same way whatever the source (SampleAdjustments), so that equal samples
// give equal octree files.
//
// PointFiles streams PLY files (point_reader.h): memory is bounded by two
// batches, a file is never loaded whole. PointArrays reads arrays that the
// caller keeps alive and unchanged while the source is used; a batch is a
// copy of one slice of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "build/point.h"

namespace vorlax {

// What happens to every sample as it is read.
struct SampleAdjustments {
  // Subtracted from every position, in double precision, before the
  // conversion to float.
  std::array<double, 3> shift{0.0, 0.0, 0.0};
  // The scale of the samples of a part without scales; 0 leaves them to
  // the records callback (the survey's estimate from the sample spacing).
  float point_size = 0.f;
  // Multiplies every sample's scale, after the records callback.
  float scale_factor = 1.f;
};

// Called for the records just read from one part, before the scale factor
// is applied and the normals are completed: (index of the part, whether it
// has scales, first new point, number of new points, threads it may use).
// Runs in the reading thread.
using RecordsCallback = std::function<void(std::size_t, bool, Point*, std::size_t, int)>;

// The work done on every batch; it may consume the batch.
using BatchCallback = std::function<void(std::vector<Point>&)>;

class PointSource {
 public:
  virtual ~PointSource() = default;

  virtual std::size_t partCount() const = 0;
  // The name of a part in messages: a file name, or what the caller calls
  // its arrays.
  virtual const std::string& partName(std::size_t part) const = 0;
  virtual bool partHasScale(std::size_t part) const = 0;
  virtual std::uint64_t partSampleCount(std::size_t part) const = 0;
  // The samples of all parts. Throws InputError (IoError) when the input
  // cannot be read.
  virtual std::uint64_t sampleCount() const = 0;

  // Streams every sample, in batches of at most `batch_size`, through
  // `process`; `on_records`, when set, sees each part's records as they
  // are read.
  virtual void forEachBatch(std::uint64_t batch_size, const SampleAdjustments& adjust, const BatchCallback& process,
                            const RecordsCallback& on_records) const = 0;
};

// PLY point files (point_reader.h), read from the back of the list.
class PointFiles : public PointSource {
 public:
  explicit PointFiles(std::vector<std::string> files);

  std::size_t partCount() const override { return files_.size(); }
  const std::string& partName(std::size_t part) const override { return files_[part]; }
  bool partHasScale(std::size_t part) const override;
  std::uint64_t partSampleCount(std::size_t part) const override;
  std::uint64_t sampleCount() const override;
  void forEachBatch(std::uint64_t batch_size, const SampleAdjustments& adjust, const BatchCallback& process,
                    const RecordsCallback& on_records) const override;

 private:
  std::vector<std::string> files_;
};

// Samples in the caller's arrays: `count` positions and normals (x y z
// each), optional scales and confidences (one each) and colours (r g b
// bytes); a null array is a property the samples do not have. The colours
// and confidences of samples without them are those of a point file
// without them.
struct SampleArrays {
  std::size_t count = 0;
  const float* positions = nullptr;
  const float* normals = nullptr;
  const float* scales = nullptr;
  const float* confidences = nullptr;
  const std::uint8_t* colors = nullptr;
};

class PointArrays : public PointSource {
 public:
  // `name` stands for the arrays in messages.
  PointArrays(const SampleArrays& arrays, std::string name);

  std::size_t partCount() const override { return 1; }
  const std::string& partName(std::size_t) const override { return name_; }
  bool partHasScale(std::size_t) const override { return arrays_.scales != nullptr; }
  std::uint64_t partSampleCount(std::size_t) const override { return arrays_.count; }
  std::uint64_t sampleCount() const override { return arrays_.count; }
  void forEachBatch(std::uint64_t batch_size, const SampleAdjustments& adjust, const BatchCallback& process,
                    const RecordsCallback& on_records) const override;

 private:
  SampleArrays arrays_;
  std::string name_;
};

}  // namespace vorlax
