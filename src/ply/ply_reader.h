// Streaming PLY reader.
//
// PlyReader parses the header of one PLY file (ascii, binary little endian or
// binary big endian; value types as in ply_types.h) and reads the records of
// an element incrementally, a given number at a time, handing each
// property's values to a callback; or reads all elements in file order
// (readAll). Files are never loaded whole: records pass through a buffer of
// 1 MiB per open element.
//
// Errors name the file: InputError (errors.h) "'<file>': <problem>" for the
// header, "'<file>', element '<name>', record <n>: <problem>" for the data;
// IoError when the file cannot be opened. Words and values taken from the file are escaped (printable_text.h),
// so no message carries a control character from a file to the terminal.
//
// A reader object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/errors.h"
#include "ply/ply_types.h"

namespace vorlax {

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
  // Bytes from the current position to the end of the file.
  std::uint64_t bytesLeft();
  // Skips whitespace; true when nothing else is left in the file.
  bool onlySpaceLeft();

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
    PlyType count_type = PlyType::UChar;  // type of the list length (lists only)
    PlyType value_type = PlyType::Float;  // type of the values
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

  struct Header {
    std::int64_t data_start = 0;
    PlyFormat format = PlyFormat::ascii;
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

  // Reads every element in file order through one stream, calling the
  // callbacks set on each; elements without callbacks are skipped (ascii
  // values are still checked). The file must end where its last element
  // ends: a binary file has no byte more, an ascii file nothing but
  // whitespace; anything else throws "'<file>' is longer than its header
  // declares: ...". (A file too short fails in its last element.)
  void readAll();

  // The first element of that name, or null.
  Element* findElement(const std::string& name);

  std::string filename;
  std::int64_t data_start = 0;
  PlyFormat format = PlyFormat::ascii;
  std::vector<Element> elements;
  std::map<std::string, std::pair<std::unique_ptr<ply_reader_internal::ElementStream>, std::uint64_t>>
      streams;

 private:
  std::uint64_t readBinary(Element& element, ply_reader_internal::ElementStream& stream,
                           std::uint64_t first, std::uint64_t max_count);
  std::uint64_t readAscii(Element& element, ply_reader_internal::ElementStream& stream,
                          std::uint64_t first, std::uint64_t max_count);
  void skipElement(const Element& element, ply_reader_internal::ElementStream& stream);
  void skipNamingElement(const Element& element, ply_reader_internal::ElementStream& stream);
  // An error inside a record, naming the file, the element and the record.
  InputError recordError(const Element& element, std::uint64_t record, const std::runtime_error& error) const;
};

}  // namespace vorlax
