/*
 * Parses a PLY header into element and property descriptions, then streams the records through a
 * fixed buffer to the callbacks set on them. readHeader has to run first, since it sets the
 * format, the elements and the data offset that the other calls use. readElements keeps one open
 * stream and a next record index per element name, so elements can be read in turns, while readAll
 * takes its own stream once through the file. Both hand over to readAscii or readBinary, and
 * elements in the way are passed by skipElement. Pointers that ElementStream returns lead into its
 * buffer and hold only until the next call that moves or refills it.
 */
#include "ply/ply_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "ply/printable_text.h"

namespace vorlax {

namespace ply_reader_internal {

namespace {

// Also a limit on the data: an ascii token has to be shorter than this, and a fixed-size record
// can be taken in one piece only up to this size.
constexpr std::size_t kBufferSize = 1 << 20;

// Unlike std::isspace this does not depend on the locale and accepts negative char values, which
// binary or non-ASCII bytes can give.
inline bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
}

// Errors of the stream leave naming the file to the reader, which adds the
// element and record.
InputError endOfData() { return InputError("unexpected end of data"); }

}  // namespace

ElementStream::ElementStream(const std::string& filename, std::int64_t offset)
    : filename_(filename), file_(filename, std::ios::binary), buffer_(kBufferSize) {
  if (!file_) throw IoError("cannot open file " + quotedFileName(filename));
  file_.seekg(offset);
  if (!file_) throw InputError(quotedFileName(filename) + ": unexpected end of data");
}

// Appends behind end_ and leaves pos_ alone. A short read puts the stream into a failed state, so
// the next call returns 0 at once. A full buffer gives 0 as well, so callers make room first if 0
// is to mean the end of the file.
std::size_t ElementStream::fill() {
  if (!file_) return 0;
  file_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
  const std::size_t got = static_cast<std::size_t>(file_.gcount());
  end_ += got;
  return got;
}

// Needs need <= capacity. With pos_ = 900, end_ = 1000 and need = 200, the 100 unread bytes move
// to the front and reading goes on until at least 200 are there. The move makes pointers handed
// out earlier stale.
void ElementStream::refill(std::size_t need) {
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < need && fill() > 0) {
  }
  if (end_ < need) throw endOfData();
}

const char* ElementStream::takeRecords(std::size_t size, std::uint64_t max_n, std::uint64_t& n) {
  // Capped by what fits in the buffer: for 12-byte records at most 1048576 / 12 = 87381 at a time.
  // `size` must not be 0.
  const std::uint64_t want = std::min<std::uint64_t>(max_n, buffer_.size() / size);
  if ((end_ - pos_) / size < want) {
    if (pos_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < want * size && fill() > 0) {
    }
  }
  // At the end of the file this can be fewer than wanted. A cut-off last record is not counted:
  // the whole ones before it are delivered first, and the next call throws.
  n = std::min<std::uint64_t>(want, (end_ - pos_) / size);
  if (n == 0) throw endOfData();
  const char* p = buffer_.data() + pos_;
  pos_ += n * size;
  return p;
}

void ElementStream::skip(std::uint64_t n) {
  const std::size_t available = end_ - pos_;
  if (n <= available) {
    pos_ += n;
    return;
  }
  n -= available;
  pos_ = end_ = 0;
  // Seek over whole buffers worth of data; the remainder is read so that a
  // short file is noticed.
  if (n > buffer_.size()) {
    // Leaves exactly one buffer's worth to be read: with 3000000 bytes to go, 1951424 are jumped
    // over and 1048576 read.
    const std::uint64_t jump = n - buffer_.size();
    const auto here = file_.tellg();
    file_.seekg(0, std::ios::end);
    const auto file_end = file_.tellg();
    // Seeking past the end would succeed, so the distance is checked first. `here` is negative
    // when an earlier read already hit the end of the file; nothing is left to skip then.
    if (here < 0 || file_end < 0 || static_cast<std::uint64_t>(file_end - here) < jump) throw endOfData();
    file_.seekg(here + static_cast<std::streamoff>(jump));
    n -= jump;
  }
  refill(static_cast<std::size_t>(n));
  pos_ = static_cast<std::size_t>(n);
}

// The whitespace after the token stays unread. The returned pair points into the buffer, so it has
// to be used before the next call.
std::pair<const char*, const char*> ElementStream::token() {
  for (;;) {
    while (pos_ < end_ && isSpace(buffer_[pos_])) ++pos_;
    if (pos_ < end_) break;
    // Only whitespace was buffered; dropping it gives fill() the whole buffer.
    pos_ = end_ = 0;
    if (fill() == 0) throw endOfData();
  }
  // Where the search for the token's end resumes after a refill, so that bytes already seen are
  // not scanned again. If the buffer ends after "12" and the file goes on with "34 ", those two
  // bytes move to the front, the scan resumes at 2 and the token is "1234".
  std::size_t scanned = pos_;
  for (;;) {
    std::size_t q = scanned;
    while (q < end_ && !isSpace(buffer_[q])) ++q;
    if (q < end_) {
      const char* b = buffer_.data() + pos_;
      const char* e = buffer_.data() + q;
      pos_ = q;
      return {b, e};
    }
    // The token runs into the end of the buffer: move it to the front and
    // read more.
    const std::size_t length = end_ - pos_;
    if (length == buffer_.size()) throw InputError("token longer than " + std::to_string(length) + " bytes");
    std::memmove(buffer_.data(), buffer_.data() + pos_, length);
    pos_ = 0;
    end_ = length;
    scanned = length;
    if (fill() == 0) {
      // The end of the file ends a token too, so the last value needs no newline after it.
      pos_ = end_;
      return {buffer_.data(), buffer_.data() + length};
    }
  }
}

// Counts the unread part of the buffer plus what the file still holds behind it, then seeks back
// so that reading can go on.
std::uint64_t ElementStream::bytesLeft() {
  file_.clear();  // a read up to the end leaves the stream failed
  const auto here = file_.tellg();
  file_.seekg(0, std::ios::end);
  const auto file_end = file_.tellg();
  file_.seekg(here);
  const std::uint64_t unread = here < 0 || file_end < here ? 0 : static_cast<std::uint64_t>(file_end - here);
  return (end_ - pos_) + unread;
}

// On false, pos_ stands on the first other character, so a following token() returns the text that
// is in the way.
bool ElementStream::onlySpaceLeft() {
  for (;;) {
    while (pos_ < end_ && isSpace(buffer_[pos_])) ++pos_;
    if (pos_ < end_) return false;
    pos_ = end_ = 0;
    if (fill() == 0) return true;
  }
}

}  // namespace ply_reader_internal

using ply_reader_internal::ElementStream;

namespace {

// A list length must be a whole, non-negative number.
std::uint64_t listLength(double n) {
  // Written as a negated >= so that NaN is refused too. readHeader admits only integer types for
  // list lengths.
  if (!(n >= 0)) throw InputError("negative list length");
  return static_cast<std::uint64_t>(n);
}

bool allScalar(const PlyReader::Element& element) {
  for (const auto& p : element.properties)
    if (p.is_list) return false;
  return true;
}

// Gives the record's length only if allScalar() holds, since a list would count as a single value.
// Three floats and three uchars make 15 bytes.
std::uint64_t recordSize(const PlyReader::Element& element) {
  std::uint64_t size = 0;
  for (const auto& p : element.properties) size += plyTypeSize(p.value_type);
  return size;
}

}  // namespace

PlyReader::PlyReader(const std::string& filename) : filename(filename) {}

PlyReader::~PlyReader() = default;

// The pointer leads into `elements` and goes stale when readHeader runs again. If a name occurs
// twice, the first element wins.
PlyReader::Element* PlyReader::findElement(const std::string& name) {
  for (auto& element : elements)
    if (element.name == name) return &element;
  return nullptr;
}

PlyReader::Header PlyReader::readHeader() {
  std::ifstream file(filename, std::ios::binary);
  if (!file) throw IoError("cannot open file " + quotedFileName(filename));
  // Three single characters are checked before any line is read, so a large file of another kind
  // without newlines is not pulled into a string. A shorter file leaves zeros here and fails the
  // comparison.
  char magic[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    const int c = file.get();
    if (c == std::char_traits<char>::eof() || c == '\n') break;
    magic[k] = static_cast<char>(c);
  }
  if (std::string(magic, 3) != "ply")
    throw InputError(quotedFileName(filename) + " is not a PLY file: it does not start with \"ply\"");
  file.clear();
  file.seekg(0);

  // Lines of any length are accepted: std::getline grows the string as needed.
  std::string line;
  std::getline(file, line);

  elements.clear();
  bool have_element = false;
  bool have_format = false;
  Element current;
  // Every header error names the file; words of the header are escaped.
  auto fail = [this](const std::string& what) { return InputError(quotedFileName(filename) + ": " + what); };
  // Holds `line` by reference, so it quotes the line being parsed when it is called.
  auto malformed = [&]() { return fail("malformed header line " + quoted(line)); };
  auto type_of = [&](const std::string& name) {
    PlyType type;
    if (!plyTypeFromName(name, type)) throw fail("unknown data type " + quoted(name));
    return type;
  };

  for (;;) {
    if (!std::getline(file, line)) throw fail("the header has no end_header line");
    // Headers with CRLF line ends would otherwise carry the '\r' into quoted lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string word;
    // A blank line leaves `word` empty and ends in the unknown-word error below.
    words >> word;
    // obj_info lines carry free text like comments.
    if (word == "comment" || word == "obj_info") continue;
    if (word == "format") {
      std::string f, v;
      if (!(words >> f >> v)) throw malformed();
      if (!plyFormatFromName(f, format)) throw fail("unknown file format " + quoted(f));
      if (v != "1.0") throw fail("unknown version " + quoted(v));
      have_format = true;
    } else if (word == "element") {
      std::string n, c;
      if (!(words >> n >> c)) throw malformed();
      std::uint64_t count = 0;
      const auto r = std::from_chars(c.data(), c.data() + c.size(), count);
      // The whole word must be a number that fits: "12x" stops before its end, "-3" is no unsigned
      // number, and a value of 2^64 or more is out of range.
      if (r.ec != std::errc() || r.ptr != c.data() + c.size()) throw malformed();
      // An element is complete only when the next one starts or the header ends, so it is stored
      // at those two places.
      if (have_element) elements.push_back(std::move(current));
      current = Element();
      current.name = n;
      current.count = count;
      have_element = true;
    } else if (word == "property") {
      if (!have_element) throw fail("property outside of an element: " + quoted(line));
      std::string t;
      if (!(words >> t)) throw malformed();
      Property property;
      if (t == "list") {
        std::string ct, vt, n;
        if (!(words >> ct >> vt >> n)) throw malformed();
        const PlyType length_type = type_of(ct);
        if (!plyTypeIsInteger(length_type)) throw fail("list length type " + quoted(ct) + " is not an integer type");
        property.is_list = true;
        property.count_type = length_type;
        property.value_type = type_of(vt);
        property.name = n;
      } else {
        std::string n;
        if (!(words >> n)) throw malformed();
        property.value_type = type_of(t);
        property.name = n;
      }
      for (const Property& earlier : current.properties)
        if (earlier.name == property.name)
          throw fail("property " + quoted(property.name) + " of element " + quoted(current.name) +
                     " is declared twice");
      current.properties.push_back(std::move(property));
    } else if (word == "end_header") {
      if (have_element) elements.push_back(std::move(current));
      break;
    } else {
      throw fail("unknown header word " + quoted(word));
    }
  }
  if (!have_format) throw fail("the header has no format line");
  // The getline above consumed the newline after end_header, so this is the offset of the first
  // data byte.
  data_start = static_cast<std::int64_t>(file.tellg());
  // Open streams stand at positions that belong to the previous header.
  streams.clear();
  // The returned elements are copies: callbacks have to be set on the reader's own `elements` to
  // take effect.
  return Header{data_start, format, elements};
}

void PlyReader::skipElement(const Element& element, ElementStream& stream) {
  // Without this, a large declared count would be looped over for nothing.
  if (element.properties.empty()) return;  // records without data
  if (format == PlyFormat::ascii) {
    for (std::uint64_t i = 0; i < element.count; ++i) {
      for (const auto& p : element.properties) {
        std::uint64_t n = 1;
        if (p.is_list) {
          auto [b, e] = stream.token();
          n = listLength(parsePlyAscii(b, e, p.count_type));
        }
        for (std::uint64_t k = 0; k < n; ++k) {
          auto [b, e] = stream.token();
          // The value is dropped; the parse only checks that the token fits the declared type.
          parsePlyAscii(b, e, p.value_type);
        }
      }
    }
    return;
  }
  if (allScalar(element)) {
    std::uint64_t total = 0;
    // A product beyond 64 bits is longer than a file can be, and wrapped around it would skip to a
    // wrong place.
    if (__builtin_mul_overflow(element.count, recordSize(element), &total)) throw ply_reader_internal::endOfData();
    stream.skip(total);
    return;
  }
  const bool swap = format == PlyFormat::binary_big_endian;
  // List lengths are known only from the data, so the records have to be walked one by one.
  for (std::uint64_t i = 0; i < element.count; ++i) {
    for (const auto& p : element.properties) {
      std::uint64_t n = 1;
      if (p.is_list) {
        const char* c = stream.take(plyTypeSize(p.count_type));
        n = listLength(decodePlyBinary(c, p.count_type, swap));
      }
      stream.skip(n * plyTypeSize(p.value_type));
    }
  }
}

InputError PlyReader::recordError(const Element& element, std::uint64_t record,
                                          const std::runtime_error& error) const {
  return InputError(quotedFileName(filename) + ", element " + quoted(element.name) + ", record " +
                    std::to_string(record) + ": " + error.what());
}

void PlyReader::skipNamingElement(const Element& element, ElementStream& stream) {
  try {
    skipElement(element, stream);
  } catch (const std::runtime_error& e) {
    throw InputError(quotedFileName(filename) + ", while skipping element " + quoted(element.name) + ": " + e.what());
  }
}

std::pair<std::unique_ptr<ElementStream>, std::uint64_t> PlyReader::createElementStream(const std::string& name) {
  // Opens the file anew and passes every element before the wanted one. That is a seek for binary
  // elements without lists, but a full parse for ascii ones.
  auto stream = std::make_unique<ElementStream>(filename, data_start);
  for (const auto& element : elements) {
    if (element.name == name) return {std::move(stream), 0};
    skipNamingElement(element, *stream);
  }
  throw InputError(quotedFileName(filename) + " has no element " + quoted(name));
}

// Takes one of three ways: whole blocks for records_callback, single fixed-size records decoded at
// known offsets, or value by value where there are lists or the record exceeds the buffer. `j`
// counts the records of this call and `i` is the index within the element; `i` lives outside the
// try so that the error can name the record.
std::uint64_t PlyReader::readBinary(Element& element, ElementStream& stream, std::uint64_t first,
                                    std::uint64_t max_count) {
  const bool swap = format == PlyFormat::binary_big_endian;
  std::vector<double> values(1);
  std::uint64_t j = 0;
  std::uint64_t i = first;
  try {
    const std::uint64_t record_size = recordSize(element);
    // takeRecords divides by the record size, which is 0 for an element without properties.
    if (allScalar(element) && record_size > 0 && record_size <= stream.capacity() && element.records_callback) {
      // As many whole records as the buffer holds at a time; a short file
      // fails at its first missing record.
      while (j < max_count && i < element.count) {
        std::uint64_t k = 0;
        const char* block = stream.takeRecords(record_size, std::min(max_count - j, element.count - i), k);
        element.records_callback(block, k);
        j += k;
        i += k;
      }
      return j;
    }
    if (allScalar(element) && record_size <= stream.capacity()) {
      // Fixed-size records: take a whole record at once and decode each
      // property at its offset.
      struct Active {
        std::size_t offset;
        PlyType type;
        int slot;
        const std::function<void(const std::vector<double>&, int)>* callback;
      };
      std::vector<Active> active;
      std::size_t offset = 0;
      for (const auto& p : element.properties) {
        if (p.callback) active.push_back(Active{offset, p.value_type, p.slot, &p.callback});
        // Advances for properties without a callback too: with float x, y, z and a callback on z
        // alone, the one entry has offset 8.
        offset += plyTypeSize(p.value_type);
      }
      for (; j < max_count && i < element.count; ++j, ++i) {
        // The record is taken before the callback runs, so a missing record is not announced. The
        // value-by-value loop below calls it first and may announce a record that then turns out
        // cut off.
        const char* record = stream.take(record_size);
        if (element.callback) element.callback(j, i);
        for (const Active& a : active) {
          values[0] = decodePlyBinary(record + a.offset, a.type, swap);
          (*a.callback)(values, a.slot);
        }
      }
      return j;
    }
    for (; j < max_count && i < element.count; ++j, ++i) {
      if (element.callback) element.callback(j, i);
      for (auto& p : element.properties) {
        std::uint64_t n = 1;
        if (p.is_list) {
          const char* c = stream.take(plyTypeSize(p.count_type));
          n = listLength(decodePlyBinary(c, p.count_type, swap));
        }
        const int size = plyTypeSize(p.value_type);
        if (!p.callback) {
          // skip() and not take(), because a list may be longer than the buffer.
          stream.skip(n * size);
          continue;
        }
        // Only the values the callback takes are decoded, and only once they
        // are there: the declared length says nothing about the file.
        const std::uint64_t kept = std::min<std::uint64_t>(n, p.max_values);
        // One vector serves all calls, so a callback must copy what it wants to keep.
        values.clear();
        for (std::uint64_t k = 0; k < kept; ++k) {
          const char* v = stream.take(size);
          values.push_back(decodePlyBinary(v, p.value_type, swap));
        }
        // With max_values = 3, a list of five 4-byte values has three decoded and 8 bytes skipped.
        stream.skip((n - kept) * size);
        p.callback(values, p.slot);
      }
    }
  } catch (const std::runtime_error& e) {
    // A std::runtime_error thrown by a callback also arrives here and leaves as an InputError
    // naming the record.
    throw recordError(element, i, e);
  }
  return j;
}

// Unlike readBinary this has no block path: records_callback is not called for ascii data.
std::uint64_t PlyReader::readAscii(Element& element, ElementStream& stream, std::uint64_t first,
                                   std::uint64_t max_count) {
  std::vector<double> values(1);
  std::uint64_t j = 0;
  std::uint64_t i = first;
  try {
    for (; j < max_count && i < element.count; ++j, ++i) {
      if (element.callback) element.callback(j, i);
      for (auto& p : element.properties) {
        std::uint64_t n = 1;
        if (p.is_list) {
          auto [b, e] = stream.token();
          n = listLength(parsePlyAscii(b, e, p.count_type));
        }
        // Every token is checked; only those the callback takes are kept,
        // and only once they are there.
        const std::uint64_t kept = p.callback ? std::min<std::uint64_t>(n, p.max_values) : 0;
        values.clear();
        // Runs over all n tokens even if fewer are kept, or the next property would start inside
        // this list. "4 0 1 2 3" with max_values = 3 uses up five tokens and hands on 0, 1, 2.
        for (std::uint64_t k = 0; k < n; ++k) {
          auto [b, e] = stream.token();
          const double v = parsePlyAscii(b, e, p.value_type);
          if (k < kept) values.push_back(v);
        }
        if (p.callback) p.callback(values, p.slot);
      }
    }
  } catch (const std::runtime_error& e) {
    throw recordError(element, i, e);
  }
  return j;
}

std::uint64_t PlyReader::readElements(const std::string& name, std::uint64_t max_count) {
  Element* element = findElement(name);
  // An unknown name returns here, before createElementStream could throw for it.
  if (!element || max_count == 0) return 0;
  auto it = streams.find(name);
  if (it == streams.end()) it = streams.emplace(name, createElementStream(name)).first;
  ElementStream& stream = *it->second.first;
  const std::uint64_t first = it->second.second;
  if (first >= element->count) return 0;
  const std::uint64_t j = format == PlyFormat::ascii ? readAscii(*element, stream, first, max_count)
                                      : readBinary(*element, stream, first, max_count);
  // The next call goes on from here: an element of 10 records read with max_count 4 returns 4, 4,
  // 2 and then 0.
  it->second.second = first + j;
  return j;
}

void PlyReader::readAll() {
  // A stream of its own, so the result does not depend on what readElements has read before.
  ElementStream stream(filename, data_start);
  for (Element& element : elements) {
    // Each element has to be used up, wanted or not, because the next one starts where it ends.
    bool wanted = element.callback || element.records_callback;
    for (const Property& p : element.properties) wanted = wanted || p.callback;
    if (!wanted) {
      skipNamingElement(element, stream);
      continue;
    }
    if (format == PlyFormat::ascii) readAscii(element, stream, 0, element.count);
    else readBinary(element, stream, 0, element.count);
  }
  const std::string longer = quotedFileName(filename) + " is longer than its header declares: ";
  if (format == PlyFormat::ascii) {
    if (!stream.onlySpaceLeft()) {
      const auto [b, e] = stream.token();
      throw InputError(longer + quoted(std::string_view(b, static_cast<std::size_t>(e - b))) +
                       " follows the last element");
    }
  } else if (const std::uint64_t left = stream.bytesLeft()) {
    throw InputError(longer + std::to_string(left) + (left == 1 ? " byte follows" : " bytes follow") +
                     " the last element");
  }
}

}  // namespace vorlax
