// Buffered PLY file writer.
//
// Usage:
//   PlyWriter ply("mesh.ply");                       // binary little endian by default
//   ply.addElement("vertex", n);
//   ply.addProperty("x", PlyType::Float); ...
//   ply.addElement("face", m);
//   ply.addListProperty("vertex_indices", PlyType::UChar, PlyType::Int);
//   ply.writeHeader();
//   for each vertex: ply.write(x); ply.write(y); ... ply.write(std::uint8_t(r)); ...
//   for each face:   ply.writeList(indices, 3);
//   ply.close();                                     // throws if values are missing
//
// The file appears whole or not at all: the data goes to a temporary file
// next to it, put in place by close() once every declared value has been
// written (AtomicFile, temporary_file.h). A writer destroyed without a
// successful close() leaves the path as it was.
//
// Values are written strictly in declaration order: element by element,
// record by record, property by property; a list property takes its length
// first (in the count type), then its values. write(T) with T equal to the
// declared type is the fast path (a copy into the buffer); any other T, and
// writeValue(double), converts the value to the declared type as
// convertToPlyType does (ply_types.h): integer types truncate toward zero,
// clamp to their range, and turn NaN into 0.
//
// Every failure (cannot create the file, a short write, a close error, a
// value beyond the declared counts, missing values at close) throws IoError
// (errors.h) naming the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ply/ply_types.h"
#include "util/temporary_file.h"

namespace vorlax {

// The declarations at the start of a PLY file and their text: what
// PlyWriter writes first, and what a writer that places the records itself
// (mesh_parts_writer.h) puts before them. Misuse (a property before any
// element, a floating-point list length) throws std::logic_error.
class PlyHeader {
 public:
  struct Property {
    std::string name;
    bool is_list;
    PlyType count_type;
    PlyType value_type;
  };
  struct Element {
    std::string name;
    std::uint64_t count;
    std::vector<Property> properties;
  };

  void addComment(const std::string& text);
  void addElement(const std::string& name, std::uint64_t count);
  void addProperty(const std::string& name, PlyType type);
  void addListProperty(const std::string& name, PlyType count_type, PlyType value_type);

  const std::vector<Element>& elements() const { return elements_; }

  // From "ply\n" to "end_header\n" inclusive.
  std::string text(PlyFormat format) const;

 private:
  std::vector<std::string> comments_;
  std::vector<Element> elements_;
};

class PlyWriter {
 public:
  explicit PlyWriter(const std::string& filename, PlyFormat format = PlyFormat::binary_little_endian);
  ~PlyWriter();  // without a successful close() the file is discarded
  PlyWriter(const PlyWriter&) = delete;
  PlyWriter& operator=(const PlyWriter&) = delete;

  void addComment(const std::string& text);
  void addElement(const std::string& name, std::uint64_t count);
  void addProperty(const std::string& name, PlyType type);
  void addListProperty(const std::string& name, PlyType count_type, PlyType value_type);
  void writeHeader();

  // The next value, converted to its declared type.
  void writeValue(double value);

  // The next value; no conversion when T is the declared type (fast path).
  template <typename T>
  void write(T value) {
    constexpr PlyType type = PlyTypeOf<T>::value;
    if (type != expected_ || format_ == PlyFormat::ascii || finished_) {
      writeValue(static_cast<double>(value));
      return;
    }
    if (used_ + sizeof(T) > buffer_.size()) flush();
    if (format_ == PlyFormat::binary_big_endian) value = ply_types_internal::byteSwapped(value);
    std::memcpy(buffer_.data() + used_, &value, sizeof(T));
    used_ += sizeof(T);
    if (!in_list_ && !current_is_list_ && property_ + 1 < property_count_) {
      // Common case: a scalar that is not the last of its record.
      ++property_;
      updateExpected();
    } else {
      advance(static_cast<double>(value));
    }
  }

  // A whole list property: its length, then the n values.
  template <typename T>
  void writeList(const T* values, std::size_t n) {
    requireListStart();
    writeValue(static_cast<double>(n));
    for (std::size_t k = 0; k < n; ++k) write(values[k]);
  }

  // Flushes, closes and puts the file in place; throws when a write failed or
  // declared values are missing (the file is then discarded).
  void close();

  const std::string& filename() const { return filename_; }

 private:
  using Property = PlyHeader::Property;
  using Element = PlyHeader::Element;

  void flush();
  void advance(double value);     // moves the cursor past the value just written
  void updateExpected();          // recomputes expected_ for the cursor position
  void skipEmptyElements();
  void requireListStart();
  void appendText(const char* text, std::size_t n);
  [[noreturn]] void fail(const std::string& what);

  std::string filename_;
  PlyFormat format_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<AtomicFile> output_;
  PlyHeader header_;
  bool header_written_ = false;

  std::vector<char> buffer_;
  std::size_t used_ = 0;

  // Cursor: the next value to write.
  std::size_t element_ = 0;
  std::size_t property_ = 0;
  std::size_t property_count_ = 0;  // properties of the current element
  std::uint64_t record_ = 0;
  bool current_is_list_ = false;    // the current property is a list
  bool in_list_ = false;            // its length has been written
  std::uint64_t list_left_ = 0;     // values of the open list still to come
  PlyType expected_ = PlyType::Char;
  bool finished_ = true;            // all declared values written
};

}  // namespace vorlax
