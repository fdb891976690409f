/*
 * Builds a PLY header from declarations and then streams the values behind it through a buffer,
 * checking each against a cursor of element, record, property and list position. Declarations come
 * first and writeHeader freezes them, because the counts in the header are never patched
 * afterwards. Each value is encoded as expected_, then advance moves the cursor and updateExpected
 * sets the type of the next one. close commits the output only if the cursor has passed the last
 * declared value and no write error was caught there.
 */
#include "ply/ply_writer.h"

#include <cerrno>
#include <stdexcept>

#include "util/errors.h"

namespace vorlax {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;

}  // namespace

void PlyHeader::addComment(const std::string& text) { comments_.push_back(text); }

void PlyHeader::addElement(const std::string& name, std::uint64_t count) {
  elements_.push_back(Element{name, count, {}});
}

void PlyHeader::addProperty(const std::string& name, PlyType type) {
  if (elements_.empty()) throw std::logic_error("PLY property '" + name + "' outside of an element");
  // UChar only fills the count type of a scalar; text and updateExpected use it for lists alone.
  elements_.back().properties.push_back(Property{name, false, PlyType::UChar, type});
}

void PlyHeader::addListProperty(const std::string& name, PlyType count_type, PlyType value_type) {
  if (elements_.empty()) throw std::logic_error("PLY property '" + name + "' outside of an element");
  if (count_type == PlyType::Float || count_type == PlyType::Double)
    throw std::logic_error("PLY list length type of '" + name + "' must be an integer type");
  elements_.back().properties.push_back(Property{name, true, count_type, value_type});
}

std::string PlyHeader::text(PlyFormat format) const {
  std::string header = "ply\nformat ";
  header += plyFormatName(format);
  header += " 1.0\n";
  for (const auto& c : comments_) header += "comment " + c + "\n";
  for (const auto& e : elements_) {
    header += "element " + e.name + " " + std::to_string(e.count) + "\n";
    for (const auto& p : e.properties) {
      if (p.is_list)
        header += std::string("property list ") + plyTypeName(p.count_type) + " " + plyTypeName(p.value_type) + " " +
                  p.name + "\n";
      else
        header += std::string("property ") + plyTypeName(p.value_type) + " " + p.name + "\n";
    }
  }
  header += "end_header\n";
  return header;
}

PlyWriter::PlyWriter(const std::string& filename, PlyFormat format)
    : filename_(filename),
      format_(format),
      output_(std::make_unique<AtomicFile>(filename)),
      buffer_(kBufferSize) {
  file_ = std::fopen(output_->path().c_str(), "wb");
  if (!file_) throw IoError("cannot create PLY file '" + filename + "': " + std::strerror(errno));
}

// Members are destroyed after this body, so the handle is closed before output_ goes away.
PlyWriter::~PlyWriter() {
  if (file_) std::fclose(file_);
}

void PlyWriter::fail(const std::string& what) { throw IoError("PLY file '" + filename_ + "': " + what); }

void PlyWriter::addComment(const std::string& text) {
  if (header_written_) fail("comment added after the header");
  header_.addComment(text);
}

void PlyWriter::addElement(const std::string& name, std::uint64_t count) {
  if (header_written_) fail("element added after the header");
  header_.addElement(name, count);
}

void PlyWriter::addProperty(const std::string& name, PlyType type) {
  if (header_written_ || header_.elements().empty()) fail("property '" + name + "' outside of an element");
  header_.addProperty(name, type);
}

// The checks of PlyHeader are repeated so that misuse surfaces as an IoError naming the file, not
// as a std::logic_error.
void PlyWriter::addListProperty(const std::string& name, PlyType count_type, PlyType value_type) {
  if (header_written_ || header_.elements().empty()) fail("property '" + name + "' outside of an element");
  if (count_type == PlyType::Float || count_type == PlyType::Double)
    fail("list length type of '" + name + "' must be an integer type");
  header_.addListProperty(name, count_type, value_type);
}

// Pending bytes are flushed before an oversized text goes straight to the file, which keeps the
// output in order. The copy below then has room, because n fits the emptied buffer.
void PlyWriter::appendText(const char* text, std::size_t n) {
  if (used_ + n > buffer_.size()) flush();
  if (n > buffer_.size()) {
    if (std::fwrite(text, 1, n, file_) != n) fail(std::string("write failed: ") + std::strerror(errno));
    return;
  }
  std::memcpy(buffer_.data() + used_, text, n);
  used_ += n;
}

void PlyWriter::writeHeader() {
  if (!file_) fail("writer is closed");
  if (header_written_) fail("header written twice");
  const std::string header = header_.text(format_);
  appendText(header.data(), header.size());
  header_written_ = true;
  element_ = 0;
  record_ = 0;
  property_ = 0;
  in_list_ = false;
  skipEmptyElements();
}

// Elements without records or properties take no values, so the cursor must not stop on them;
// updateExpected would index an empty property list. With nothing left, finished_ becomes true,
// even right after the header.
void PlyWriter::skipEmptyElements() {
  const std::vector<Element>& elements = header_.elements();
  while (element_ < elements.size() && (elements[element_].count == 0 || elements[element_].properties.empty()))
    ++element_;
  finished_ = element_ >= elements.size();
  property_ = 0;
  record_ = 0;
  property_count_ = finished_ ? 0 : elements[element_].properties.size();
  updateExpected();
}

void PlyWriter::updateExpected() {
  if (element_ >= header_.elements().size()) {
    current_is_list_ = false;
    return;
  }
  const Property& p = header_.elements()[element_].properties[property_];
  current_is_list_ = p.is_list;
  // A list property is visited first for its length and then, once in_list_ is set, for its
  // values.
  expected_ = (p.is_list && !in_list_) ? p.count_type : p.value_type;
}

void PlyWriter::requireListStart() {
  if (!header_written_ || finished_) fail("more values written than declared");
  if (!current_is_list_ || in_list_)
    fail("writeList called where property '" + header_.elements()[element_].properties[property_].name +
         "' is expected");
}

// For a list of three, the length sets list_left_ to 3, two values return early, and the third
// closes the list and moves to the next property. A length of 0 opens no list and falls through to
// that step at once.
void PlyWriter::advance(double value) {
  if (current_is_list_ && !in_list_) {
    // The value just written is a list length.
    list_left_ = static_cast<std::uint64_t>(value);
    if (list_left_ > 0) {
      in_list_ = true;
      updateExpected();
      return;
    }
  } else if (in_list_) {
    if (--list_left_ > 0) return;
    in_list_ = false;
  }
  if (++property_ < property_count_) {
    updateExpected();
    return;
  }
  property_ = 0;
  if (++record_ < header_.elements()[element_].count) {
    updateExpected();
    return;
  }
  ++element_;
  skipEmptyElements();
}

// The cursor follows the stored value: a list length of 300 with a uchar count is stored as 255,
// and 255 values are then expected.
void PlyWriter::writeValue(double value) {
  if (!header_written_) fail("value written before the header");
  if (finished_) fail("more values written than declared");
  const PlyType type = expected_;
  // Written as a negated comparison so that NaN is refused too; the conversion would turn it into
  // a length of 0.
  if (current_is_list_ && !in_list_ && !(value >= 0)) fail("negative list length");

  // The value as stored, for the cursor (a list length in particular).
  const double written = convertToPlyType(value, type);
  if (format_ == PlyFormat::ascii) {
    // Holds the 32 characters encodePlyAscii may write, plus the separator.
    char text[40];
    char* end = encodePlyAscii(value, type, text);
    // Values are separated by spaces, records end with a newline.
    const bool last_in_record =
        property_ + 1 == property_count_ && (!current_is_list_ || (in_list_ ? list_left_ == 1 : written == 0));
    *end++ = last_in_record ? '\n' : ' ';
    appendText(text, static_cast<std::size_t>(end - text));
    // Must come after the separator is chosen, since that test reads property_ and list_left_ as
    // they stand for this value.
    advance(written);
    return;
  }

  // Eight bytes is the widest PLY type, so whichever type follows fits.
  if (used_ + 8 > buffer_.size()) flush();
  used_ += encodePlyBinary(value, type, format_ == PlyFormat::binary_big_endian, buffer_.data() + used_);
  advance(written);
}

void PlyWriter::flush() {
  if (used_ == 0) return;
  const std::size_t n = used_;
  used_ = 0;
  if (std::fwrite(buffer_.data(), 1, n, file_) != n) fail(std::string("write failed: ") + std::strerror(errno));
}

void PlyWriter::close() {
  if (!file_) return;
  std::string error;
  try {
    // Without values to write this yields a valid header-only file; if records were declared, the
    // finished_ test below fails instead.
    if (!header_written_) writeHeader();
    flush();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  // The handle is closed even after an earlier failure, and the first error is the one reported.
  if (std::fflush(file_) != 0 && error.empty())
    error = "PLY file '" + filename_ + "': write failed: " + std::strerror(errno);
  if (std::fclose(file_) != 0 && error.empty())
    error = "PLY file '" + filename_ + "': close failed: " + std::strerror(errno);
  // Cleared before anything below throws, so the destructor cannot close the handle twice.
  file_ = nullptr;
  if (!error.empty()) throw IoError(error);
  // record_ counts complete records only, so stopping midway through the third reports 2.
  if (!finished_) {
    const Element& e = header_.elements()[element_];
    fail("closed after " + std::to_string(record_) + " of " + std::to_string(e.count) + " records of element '" +
         e.name + "'");
  }
  output_->commit();
}

}  // namespace vorlax
