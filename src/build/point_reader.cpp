#include "build/point_reader.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <omp.h>

#include "build/point_properties.h"
#include "util/huge_pages.h"
#include "util/logging.h"

namespace vorlax {

namespace {

inline unsigned char colorByte(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 255) return 255;
  return static_cast<unsigned char>(std::round(v));
}

}  // namespace

ReadPoints::ReadPoints(const std::vector<std::string>& files, std::uint64_t batch_size)
    : pending_files(files), files(files), batch_size(batch_size) {}

ReadPoints::~ReadPoints() {
  if (next_batch.valid()) next_batch.wait();
}

std::uint64_t checkPointFiles(const std::vector<std::string>& files) {
  std::uint64_t total = 0;
  for (const auto& name : files) {
    PlyReader header_reader(name);
    header_reader.readHeader();
    if (const PlyReader::Element* vertex = header_reader.findElement("vertex")) {
      mapPointProperties(*vertex, name);
      total += vertex->count;
    }
  }
  return total;
}

void completeSamples(std::vector<Point>& points, std::size_t first_new, float scale_factor, int threads) {
  // A sample whose normal has no direction, or whose position or normal is
  // not finite, cannot be used; it gets confidence 0 (which the octree
  // treats as invalid) and a zero normal, so no NaN travels further.
  std::uint64_t invalid = 0;
  const std::int64_t end = static_cast<std::int64_t>(points.size());
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : invalid) \
    if (threads > 1 && end - static_cast<std::int64_t>(first_new) >= 4096)
  for (std::int64_t q = static_cast<std::int64_t>(first_new); q < end; ++q) {
    Point& p = points[q];
    p.scale *= scale_factor;
    const double nx = p.normal.x(), ny = p.normal.y(), nz = p.normal.z();
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (length > 0 && std::isfinite(length) && p.position.allFinite()) {
      p.normal = Eigen::Vector3f(static_cast<float>(nx / length), static_cast<float>(ny / length),
                                 static_cast<float>(nz / length));
    } else {
      p.normal.setZero();
      p.confidence = 0.f;
      ++invalid;
    }
  }
  if (invalid > 0)
    LOG(WARN) << invalid << " of " << (points.size() - first_new)
              << " samples dropped: zero-length or non-finite normal, or non-finite position";
}

std::uint64_t ReadPoints::getTotalNumberOfPoints() { return checkPointFiles(files); }

bool ReadPoints::hasScaleProperty(const std::string& file) {
  PlyReader header_reader(file);
  header_reader.readHeader();
  const PlyReader::Element* vertex = header_reader.findElement("vertex");
  if (!vertex) return false;
  const std::vector<int> slots = mapPointProperties(*vertex, file);
  return std::find(slots.begin(), slots.end(), kScaleSlot) != slots.end();
}

std::uint64_t ReadPoints::read(std::vector<Point>& points, std::uint64_t max_count) {
  const std::size_t first_new = points.size();
  Point* current = nullptr;  // the point being filled
  auto assign = [this](Point& p, int slot, double v) {
    switch (slot) {
      case 0: case 1: case 2: p.position[slot] = static_cast<float>(v - position_shift[slot]); break;
      case 3: case 4: case 5: p.normal[slot - 3] = static_cast<float>(v); break;
      case 6: p.confidence = static_cast<float>(v); break;
      case 7: p.scale = static_cast<float>(v); break;
      default: p.color[slot - 8] = colorByte(v); break;
    }
  };
  auto set_field = [&assign, &current](const std::vector<double>& values, int slot) {
    if (values.empty()) return;  // an empty list leaves the field at its default
    assign(*current, slot, values[0]);
  };

  while (!pending_files.empty() && points.size() < max_count) {
    if (!reader) {
      reader = std::make_unique<PlyReader>(pending_files.back());
      reader->readHeader();
    }
    const std::size_t file_index = pending_files.size() - 1;
    bool has_scale = false;
    if (PlyReader::Element* vertex = reader->findElement("vertex")) {
      const std::vector<int> slots = mapPointProperties(*vertex, reader->filename);
      vertex->callback = [&points, &current](std::uint64_t, std::uint64_t) {
        points.emplace_back();
        current = &points.back();
      };
      for (std::size_t i = 0; i < slots.size(); ++i) {
        PlyReader::Property& p = vertex->properties[i];
        if (slots[i] < 0) {
          p.callback = nullptr;
          continue;
        }
        p.callback = set_field;
        p.slot = slots[i];
        p.max_values = 1;  // a list gives its first value
        has_scale |= slots[i] == kScaleSlot;
      }
      // Binary records without lists are decoded a block at a time, each
      // field straight from its offset.
      struct Field {
        std::size_t offset;
        PlyType type;
        int slot;
      };
      std::vector<Field> fields;
      std::size_t record_size = 0;
      bool fixed = reader->format != PlyFormat::ascii;
      for (const auto& p : vertex->properties) {
        fixed = fixed && !p.is_list;
        if (p.callback) fields.push_back(Field{record_size, p.value_type, p.slot});
        record_size += static_cast<std::size_t>(plyTypeSize(p.value_type));
      }
      vertex->records_callback = nullptr;
      if (fixed) {
        const bool swap = reader->format == PlyFormat::binary_big_endian;
        const int threads = decode_threads;
        vertex->records_callback = [&points, &assign, fields, record_size, swap, threads](const char* block,
                                                                                         std::uint64_t count) {
          const std::size_t base = points.size();
          points.resize(base + count);
          Point* out = points.data() + base;
          const std::int64_t n = static_cast<std::int64_t>(count);
          // Records are independent: a block is decoded by all threads when
          // the caller is waiting for this batch.
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && n >= 4096)
          for (std::int64_t k = 0; k < n; ++k) {
            const char* record = block + static_cast<std::size_t>(k) * record_size;
            for (const Field& f : fields)
              assign(out[k], f.slot, decodePlyBinary(record + f.offset, f.type, swap));
          }
        };
      }
      // Grow the vector at most once per file and batch, but never beyond
      // what the file can hold (a record takes at least one byte): the
      // header's count alone could ask for gigabytes.
      const auto& stream = reader->streams.find("vertex");
      const std::uint64_t done = stream == reader->streams.end() ? 0 : stream->second.second;
      const std::uint64_t left = vertex->count > done ? vertex->count - done : 0;
      std::error_code size_error;
      const std::uint64_t file_bytes = std::filesystem::file_size(reader->filename, size_error);
      const std::uint64_t want =
          std::min({left, std::uint64_t(max_count - points.size()), size_error ? std::uint64_t(0) : file_bytes});
      reserveHuge(points, points.size() + want);
      // With the cores free, the new room is faulted in by all of them
      // rather than page by page as the records arrive.
      if (decode_threads > 1) prefaultParallel(points.data() + points.size(), want * sizeof(Point));
    }
    const std::size_t before = points.size();
    const std::uint64_t k = reader->readElements("vertex", max_count - points.size());
    if (k == 0) {
      pending_files.pop_back();
      reader.reset();
    }
    if (!has_scale)
      for (std::size_t q = before; q < points.size(); ++q) points[q].scale = point_size;
    if (on_records && points.size() > before)
      on_records(file_index, has_scale, points.data() + before, points.size() - before, decode_threads);
  }

  completeSamples(points, first_new, scale_factor, decode_threads);
  return points.size();
}

std::uint64_t ReadPoints::readAsync(std::vector<Point>& points) {
  points.clear();
  if (!next_batch.valid()) {
    // Nothing runs while the caller waits for this batch: it is decoded by
    // as many threads as the caller's parallel regions use.
    buffer.clear();
    decode_threads = omp_get_max_threads();
    next_batch = std::async(std::launch::async, [this]() { return read(buffer, batch_size); });
  }
  const std::uint64_t count = next_batch.get();  // rethrows an error of the background read
  points.swap(buffer);
  buffer.clear();
  // The following batch is read while the caller works on this one, which
  // has the cores: it is decoded by the reading thread alone.
  decode_threads = 1;
  if (count != 0) next_batch = std::async(std::launch::async, [this]() { return read(buffer, batch_size); });
  return points.size();
}

}  // namespace vorlax
