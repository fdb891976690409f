// Streaming reader for PLY point files.
//
// PlyReader parses the header of one PLY file (ascii, binary little endian or
// binary big endian) and reads the records of one element incrementally, a
// given number at a time, handing each property's values to a callback.
//
// ReadPoints walks a list of PLY files, maps the "vertex" properties onto
// Point fields and offers double-buffered batches: while the caller works on
// one batch, the next one is read in a background thread.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "point.h"

namespace ply_reader_internal {

// Buffered sequential reader over one file. Binary records are decoded
// straight out of the buffer; ascii tokens are cut from it.
class ElementStream {
 public:
  ElementStream(const std::string& filename, std::int64_t offset);

  // Pointer to the next n bytes (n <= buffer capacity); throws on a short file.
  const char* take(std::size_t n) {
    if (end_ - pos_ < n) refill(n);
    const char* p = buffer_.data() + pos_;
    pos_ += n;
    return p;
  }
  // Up to max_n whole records of `size` bytes (size <= buffer capacity), as
  // many as the buffer holds after topping it up; `n` tells how many. Throws
  // when not even one record is left in the file.
  const char* takeRecords(std::size_t size, std::uint64_t max_n, std::uint64_t& n);
  // Skips n bytes (any n); throws on a short file.
  void skip(std::uint64_t n);
  // Next whitespace-separated token; throws at the end of the file.
  std::pair<const char*, const char*> token();

  const std::string& filename() const { return filename_; }
  // Free space hint for record-sized reads: records larger than this use the
  // value-by-value path.
  std::size_t capacity() const { return buffer_.size(); }

 private:
  void refill(std::size_t need);  // keeps unread bytes, reads more; throws if fewer than need remain
  std::size_t fill();             // reads what fits; returns bytes added

  std::string filename_;
  std::ifstream file_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ply_reader_internal

class PlyReader {
 public:
  struct Property {
    std::string name;
    bool is_list = false;
    int count_type = 0;  // type code of the list length (lists only)
    int value_type = 0;  // type code of the values
    std::function<void(const std::vector<double>&, int)> callback;
    int slot = 0;  // handed to callback as its second argument
    // The callback gets at most this many values of a list; the rest of the
    // list is skipped without being stored.
    std::uint64_t max_values = std::numeric_limits<std::uint64_t>::max();
  };

  struct Element {
    std::string name;
    std::uint64_t count = 0;
    std::vector<Property> properties;
    // Called before each record with (position within this read call, record index).
    std::function<void(std::uint64_t, std::uint64_t)> callback;
    // When set, binary records of one fixed size (no lists) are handed on in
    // whole blocks instead, as (first record's bytes, number of records),
    // and neither `callback` nor the property callbacks are called.
    std::function<void(const char*, std::uint64_t)> records_callback;
  };

  // Type codes: char 0, uchar 1, short 2, ushort 3, int 4, uint 5, float 6,
  // double 7; the sized names int8, uint8, int16, uint16, int32, uint32,
  // float32 and float64 are the same types. Any other name throws
  // "unknown data type: '<name>'".
  static int typeCode(const std::string& type_name);
  static int typeSize(int type_code);

  struct Header {
    std::int64_t data_start = 0;
    int format = 0;
    std::vector<Element> elements;
  };

  explicit PlyReader(const std::string& filename);
  ~PlyReader();
  PlyReader(const PlyReader&) = delete;
  PlyReader& operator=(const PlyReader&) = delete;

  // Parses the header; fills data_start, format and elements.
  Header readHeader();

  // A new stream positioned at the first record of element `name`, with
  // record index 0. Throws when there is no such element.
  std::pair<std::unique_ptr<ply_reader_internal::ElementStream>, std::uint64_t> createElementStream(
      const std::string& name);

  // Reads up to max_count further records of element `name`, calling the
  // callbacks; returns the number of records read (0 when exhausted or absent).
  std::uint64_t readElements(const std::string& name, std::uint64_t max_count);

  Element* findElement(const std::string& name);

  std::string filename;
  std::int64_t data_start = 0;
  int format = 0;  // 0 ascii, 1 binary_little_endian, 2 binary_big_endian
  std::vector<Element> elements;
  std::map<std::string, std::pair<std::unique_ptr<ply_reader_internal::ElementStream>, std::uint64_t>>
      streams;

 private:
  std::uint64_t readBinary(Element& element, ply_reader_internal::ElementStream& stream,
                           std::uint64_t first, std::uint64_t max_count);
  std::uint64_t readAscii(Element& element, ply_reader_internal::ElementStream& stream,
                          std::uint64_t first, std::uint64_t max_count);
  void skipElement(const Element& element, ply_reader_internal::ElementStream& stream);
};

class ReadPoints {
 public:
  explicit ReadPoints(const std::vector<std::string>& files, std::uint64_t batch_size = 4194304);
  ~ReadPoints();
  ReadPoints(const ReadPoints&) = delete;
  ReadPoints& operator=(const ReadPoints&) = delete;

  // Sum of the "vertex" counts of all files, from the headers alone.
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
