#include "ply_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <omp.h>

#include "huge_pages.h"
#include "logging.h"
#include "settings.h"

// Binary data is decoded assuming a little-endian host; big-endian files are
// byte-swapped.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host required");

namespace ply_reader_internal {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;

inline bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
}

std::runtime_error endOfData(const std::string& filename) {
  return std::runtime_error("unexpected end of data in '" + filename + "'");
}

}  // namespace

ElementStream::ElementStream(const std::string& filename, std::int64_t offset)
    : filename_(filename), file_(filename, std::ios::binary), buffer_(kBufferSize) {
  if (!file_) throw std::runtime_error("cannot open file '" + filename + "'");
  file_.seekg(offset);
  if (!file_) throw endOfData(filename_);
}

std::size_t ElementStream::fill() {
  if (!file_) return 0;
  file_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
  const std::size_t got = static_cast<std::size_t>(file_.gcount());
  end_ += got;
  return got;
}

void ElementStream::refill(std::size_t need) {
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < need && fill() > 0) {
  }
  if (end_ < need) throw endOfData(filename_);
}

const char* ElementStream::takeRecords(std::size_t size, std::uint64_t max_n, std::uint64_t& n) {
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
  n = std::min<std::uint64_t>(want, (end_ - pos_) / size);
  if (n == 0) throw endOfData(filename_);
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
    const std::uint64_t jump = n - buffer_.size();
    const auto here = file_.tellg();
    file_.seekg(0, std::ios::end);
    const auto file_end = file_.tellg();
    if (here < 0 || file_end < 0 || static_cast<std::uint64_t>(file_end - here) < jump) throw endOfData(filename_);
    file_.seekg(here + static_cast<std::streamoff>(jump));
    n -= jump;
  }
  refill(static_cast<std::size_t>(n));
  pos_ = static_cast<std::size_t>(n);
}

std::pair<const char*, const char*> ElementStream::token() {
  for (;;) {
    while (pos_ < end_ && isSpace(buffer_[pos_])) ++pos_;
    if (pos_ < end_) break;
    pos_ = end_ = 0;
    if (fill() == 0) throw endOfData(filename_);
  }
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
    if (length == buffer_.size()) throw std::runtime_error("token too long in '" + filename_ + "'");
    std::memmove(buffer_.data(), buffer_.data() + pos_, length);
    pos_ = 0;
    end_ = length;
    scanned = length;
    if (fill() == 0) {
      pos_ = end_;
      return {buffer_.data(), buffer_.data() + length};
    }
  }
}

}  // namespace ply_reader_internal

using ply_reader_internal::ElementStream;

namespace {

constexpr int kTypeSizes[8] = {1, 1, 2, 2, 4, 4, 4, 8};

template <typename T>
inline T loadSwapped(const char* p, bool swap) {
  T value;
  if (!swap) {
    std::memcpy(&value, p, sizeof(T));
    return value;
  }
  char bytes[sizeof(T)];
  for (std::size_t k = 0; k < sizeof(T); ++k) bytes[k] = p[sizeof(T) - 1 - k];
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Decodes one binary value of the given type code.
template <bool kSwap>
inline double decodeBinary(const char* p, int type) {
  switch (type) {
    case 0: return static_cast<signed char>(*p);
    case 1: return static_cast<unsigned char>(*p);
    case 2: return loadSwapped<std::int16_t>(p, kSwap);
    case 3: return loadSwapped<std::uint16_t>(p, kSwap);
    case 4: return loadSwapped<std::int32_t>(p, kSwap);
    case 5: return loadSwapped<std::uint32_t>(p, kSwap);
    case 6: return loadSwapped<float>(p, kSwap);
    default: return loadSwapped<double>(p, kSwap);
  }
}

const char* const kTypeNames[8] = {"char", "uchar", "short", "ushort", "int", "uint", "float", "double"};

std::runtime_error badToken(const char* b, const char* e, int type) {
  return std::runtime_error("'" + std::string(b, e) + "' is not a valid " + kTypeNames[type] + " value");
}

// The nearest value of a well-formed decimal token that from_chars reported as
// out of its type's range: that is always zero (the number is below the
// smallest subnormal) or infinity (it is above the largest finite value), with
// the token's sign. Which one follows from the decimal order of magnitude.
double beyondRange(const char* s, const char* e) {
  const bool negative = s < e && *s == '-';
  if (s < e && (*s == '-' || *s == '+')) ++s;
  long long order = 0;  // decimal exponent of the leading non-zero digit, before the exponent part
  bool found = false, after_point = false;
  long long integer_digits = 0, fraction_zeros = 0;
  for (; s < e && *s != 'e' && *s != 'E'; ++s) {
    if (*s == '.') {
      after_point = true;
    } else if (!found && *s == '0') {
      if (after_point) ++fraction_zeros;
    } else if (!found) {
      found = true;
      order = after_point ? -(fraction_zeros + 1) : 0;
      integer_digits = after_point ? 0 : 1;
    } else if (!after_point) {
      ++integer_digits;
    }
  }
  if (found && integer_digits > 0) order = integer_digits - 1;
  long long exponent = 0;
  if (s < e) {
    ++s;
    const bool negative_exponent = s < e && *s == '-';
    if (s < e && (*s == '-' || *s == '+')) ++s;
    for (; s < e && exponent < 1000000000; ++s) exponent = exponent * 10 + (*s - '0');
    if (negative_exponent) exponent = -exponent;
  }
  const double magnitude = found && order + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

// Parses a floating-point token; a number beyond the type's range becomes the
// nearest value of the type (zero or infinity), as a PLY writer that rounded
// it would have stored it.
template <typename T>
double parseFloating(const char* b, const char* s, const char* e, int type) {
  T value;
  const auto r = std::from_chars(s, e, value);
  if (r.ptr != e) throw badToken(b, e, type);
  if (r.ec == std::errc::result_out_of_range) return beyondRange(s, e);
  if (r.ec != std::errc()) throw badToken(b, e, type);
  return value;
}

// Parses one ascii token of the given type code. Integer types wrap to their
// width like a C conversion of the parsed integer; a token with a fraction
// is not accepted for them.
double parseAscii(const char* b, const char* e, int type) {
  const char* s = b;
  if (s < e && *s == '+' && s + 1 < e && *(s + 1) != '-') ++s;
  if (type == 6) return parseFloating<float>(b, s, e, type);
  if (type == 7) return parseFloating<double>(b, s, e, type);
  long long v;
  const auto r = std::from_chars(s, e, v);
  if (r.ec != std::errc() || r.ptr != e) {
    // Accept integral values written with a decimal point or exponent ("3.0").
    double d;
    const auto rd = std::from_chars(s, e, d);
    if (rd.ec != std::errc() || rd.ptr != e || !std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18)
      throw badToken(b, e, type);
    v = static_cast<long long>(d);
  }
  switch (type) {
    case 0: return static_cast<signed char>(static_cast<unsigned char>(v & 0xff));
    case 1: return static_cast<unsigned char>(v & 0xff);
    case 2: return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xffff));
    case 3: return static_cast<std::uint16_t>(v & 0xffff);
    case 4: return static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xffffffffll));
    default: return static_cast<std::uint32_t>(v & 0xffffffffll);
  }
}

// A list length must be a whole, non-negative number.
std::uint64_t listLength(double n) {
  if (!(n >= 0)) throw std::runtime_error("negative list length");
  return static_cast<std::uint64_t>(n);
}

bool allScalar(const PlyReader::Element& element) {
  for (const auto& p : element.properties)
    if (p.is_list) return false;
  return true;
}

std::uint64_t recordSize(const PlyReader::Element& element) {
  std::uint64_t size = 0;
  for (const auto& p : element.properties) size += kTypeSizes[p.value_type];
  return size;
}

}  // namespace

int PlyReader::typeCode(const std::string& type_name) {
  // The classic names and the sized names that many writers use instead.
  static const char* sized_names[8] = {"int8", "uint8", "int16", "uint16", "int32", "uint32", "float32", "float64"};
  for (int k = 0; k < 8; ++k)
    if (type_name == kTypeNames[k] || type_name == sized_names[k]) return k;
  throw std::runtime_error("unknown data type: '" + type_name + "'");
}

int PlyReader::typeSize(int type_code) { return kTypeSizes[type_code]; }

PlyReader::PlyReader(const std::string& filename) : filename(filename) {}

PlyReader::~PlyReader() = default;

PlyReader::Element* PlyReader::findElement(const std::string& name) {
  for (auto& element : elements)
    if (element.name == name) return &element;
  return nullptr;
}

PlyReader::Header PlyReader::readHeader() {
  std::ifstream file(filename, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open file '" + filename + "'");
  char magic[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    const int c = file.get();
    if (c == std::char_traits<char>::eof() || c == '\n') break;
    magic[k] = static_cast<char>(c);
  }
  if (std::string(magic, 3) != "ply") throw std::runtime_error("wrong file format");
  file.clear();
  file.seekg(0);

  // Lines of any length are accepted: std::getline grows the string as needed.
  std::string line;
  std::getline(file, line);

  elements.clear();
  bool have_element = false;
  bool have_format = false;
  Element current;
  auto malformed = [&line]() { return std::runtime_error("malformed header line: '" + line + "'"); };

  for (;;) {
    if (!std::getline(file, line)) throw std::runtime_error("header of '" + filename + "' has no end_header line");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "comment") continue;
    if (word == "format") {
      std::string f, v;
      if (!(words >> f >> v)) throw malformed();
      if (f == "ascii") format = 0;
      else if (f == "binary_little_endian") format = 1;
      else if (f == "binary_big_endian") format = 2;
      else throw std::runtime_error("unknown file format: '" + f + "'");
      if (v != "1.0") throw std::runtime_error("unknown version: '" + v + "'");
      have_format = true;
    } else if (word == "element") {
      std::string n, c;
      if (!(words >> n >> c)) throw malformed();
      std::uint64_t count = 0;
      const auto r = std::from_chars(c.data(), c.data() + c.size(), count);
      if (r.ec != std::errc() || r.ptr != c.data() + c.size()) throw malformed();
      if (have_element) elements.push_back(std::move(current));
      current = Element();
      current.name = n;
      current.count = count;
      have_element = true;
    } else if (word == "property") {
      if (!have_element) throw std::runtime_error("property outside of an element: '" + line + "'");
      std::string t;
      if (!(words >> t)) throw malformed();
      Property property;
      if (t == "list") {
        std::string ct, vt, n;
        if (!(words >> ct >> vt >> n)) throw malformed();
        const int code = typeCode(ct);
        if (code >= 6) throw std::runtime_error("list type '" + ct + "' is not an integer type");
        property.is_list = true;
        property.count_type = code;
        property.value_type = typeCode(vt);
        property.name = n;
      } else {
        std::string n;
        if (!(words >> n)) throw malformed();
        property.value_type = typeCode(t);
        property.name = n;
      }
      current.properties.push_back(std::move(property));
    } else if (word == "end_header") {
      if (have_element) elements.push_back(std::move(current));
      break;
    } else {
      throw std::runtime_error("unknown word: '" + word + "'");
    }
  }
  if (!have_format) throw std::runtime_error("header of '" + filename + "' has no format line");
  data_start = static_cast<std::int64_t>(file.tellg());
  streams.clear();
  return Header{data_start, format, elements};
}

void PlyReader::skipElement(const Element& element, ElementStream& stream) {
  if (element.properties.empty()) return;  // records without data
  if (format == 0) {
    for (std::uint64_t i = 0; i < element.count; ++i) {
      for (const auto& p : element.properties) {
        std::uint64_t n = 1;
        if (p.is_list) {
          auto [b, e] = stream.token();
          n = listLength(parseAscii(b, e, p.count_type));
        }
        for (std::uint64_t k = 0; k < n; ++k) {
          auto [b, e] = stream.token();
          parseAscii(b, e, p.value_type);
        }
      }
    }
    return;
  }
  if (allScalar(element)) {
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(element.count, recordSize(element), &total)) throw ply_reader_internal::endOfData(filename);
    stream.skip(total);
    return;
  }
  const bool swap = format == 2;
  for (std::uint64_t i = 0; i < element.count; ++i) {
    for (const auto& p : element.properties) {
      std::uint64_t n = 1;
      if (p.is_list) {
        const char* c = stream.take(kTypeSizes[p.count_type]);
        n = listLength(swap ? decodeBinary<true>(c, p.count_type) : decodeBinary<false>(c, p.count_type));
      }
      stream.skip(n * kTypeSizes[p.value_type]);
    }
  }
}

std::pair<std::unique_ptr<ElementStream>, std::uint64_t> PlyReader::createElementStream(const std::string& name) {
  auto stream = std::make_unique<ElementStream>(filename, data_start);
  for (const auto& element : elements) {
    if (element.name == name) return {std::move(stream), 0};
    try {
      skipElement(element, *stream);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("error in '" + filename + "' while skipping element '" + element.name +
                               "': " + e.what());
    }
  }
  throw std::runtime_error("createElementStream('" + name + "') failed");
}

std::uint64_t PlyReader::readBinary(Element& element, ElementStream& stream, std::uint64_t first,
                                    std::uint64_t max_count) {
  const bool swap = format == 2;
  std::vector<double> values(1);
  std::uint64_t j = 0;
  std::uint64_t i = first;
  try {
    const std::uint64_t record_size = recordSize(element);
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
        int type;
        int slot;
        const std::function<void(const std::vector<double>&, int)>* callback;
      };
      std::vector<Active> active;
      std::size_t offset = 0;
      for (const auto& p : element.properties) {
        if (p.callback) active.push_back(Active{offset, p.value_type, p.slot, &p.callback});
        offset += kTypeSizes[p.value_type];
      }
      for (; j < max_count && i < element.count; ++j, ++i) {
        const char* record = stream.take(record_size);
        if (element.callback) element.callback(j, i);
        for (const Active& a : active) {
          values[0] = swap ? decodeBinary<true>(record + a.offset, a.type) : decodeBinary<false>(record + a.offset, a.type);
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
          const char* c = stream.take(kTypeSizes[p.count_type]);
          n = listLength(swap ? decodeBinary<true>(c, p.count_type) : decodeBinary<false>(c, p.count_type));
        }
        const int size = kTypeSizes[p.value_type];
        if (!p.callback) {
          stream.skip(n * size);
          continue;
        }
        // Only the values the callback takes are decoded, and only once they
        // are there: the declared length says nothing about the file.
        const std::uint64_t kept = std::min<std::uint64_t>(n, p.max_values);
        values.clear();
        for (std::uint64_t k = 0; k < kept; ++k) {
          const char* v = stream.take(size);
          values.push_back(swap ? decodeBinary<true>(v, p.value_type) : decodeBinary<false>(v, p.value_type));
        }
        stream.skip((n - kept) * size);
        p.callback(values, p.slot);
      }
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("error reading '" + filename + "', element '" + element.name + "', record " +
                             std::to_string(i) + ": " + e.what());
  }
  return j;
}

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
          n = listLength(parseAscii(b, e, p.count_type));
        }
        // Every token is checked; only those the callback takes are kept,
        // and only once they are there.
        const std::uint64_t kept = p.callback ? std::min<std::uint64_t>(n, p.max_values) : 0;
        values.clear();
        for (std::uint64_t k = 0; k < n; ++k) {
          auto [b, e] = stream.token();
          const double v = parseAscii(b, e, p.value_type);
          if (k < kept) values.push_back(v);
        }
        if (p.callback) p.callback(values, p.slot);
      }
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("error reading '" + filename + "', element '" + element.name + "', record " +
                             std::to_string(i) + ": " + e.what());
  }
  return j;
}

std::uint64_t PlyReader::readElements(const std::string& name, std::uint64_t max_count) {
  Element* element = findElement(name);
  if (!element || max_count == 0) return 0;
  auto it = streams.find(name);
  if (it == streams.end()) it = streams.emplace(name, createElementStream(name)).first;
  ElementStream& stream = *it->second.first;
  const std::uint64_t first = it->second.second;
  if (first >= element->count) return 0;
  const std::uint64_t j = format == 0 ? readAscii(*element, stream, first, max_count)
                                      : readBinary(*element, stream, first, max_count);
  it->second.second = first + j;
  return j;
}

// ---------------------------------------------------------------------------

namespace {

// The Point field a vertex property fills: 0-2 position, 3-5 normal,
// 6 confidence, 7 scale, 8-10 colour; -1 for none. "psz" takes precedence
// over "value" as the scale.
int pointFieldSlot(const std::string& n, bool has_psz) {
  if (n == "x") return 0;
  if (n == "y") return 1;
  if (n == "z") return 2;
  if (n == "nx") return 3;
  if (n == "ny") return 4;
  if (n == "nz") return 5;
  if (n == "confidence") return 6;
  if (n == "psz" || (n == "value" && !has_psz)) return 7;
  if (n == "red" || n == "diffuse_red") return 8;
  if (n == "green" || n == "diffuse_green") return 9;
  if (n == "blue" || n == "diffuse_blue") return 10;
  return -1;
}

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

std::uint64_t ReadPoints::getTotalNumberOfPoints() {
  std::uint64_t total = 0;
  for (const auto& name : files) {
    PlyReader header_reader(name);
    header_reader.readHeader();
    if (const PlyReader::Element* vertex = header_reader.findElement("vertex")) total += vertex->count;
  }
  return total;
}

bool ReadPoints::hasScaleProperty(const std::string& file) {
  PlyReader header_reader(file);
  header_reader.readHeader();
  const PlyReader::Element* vertex = header_reader.findElement("vertex");
  if (!vertex) return false;
  bool has_psz = false;
  for (const auto& p : vertex->properties) has_psz |= p.name == "psz";
  for (const auto& p : vertex->properties)
    if (pointFieldSlot(p.name, has_psz) == 7) return true;
  return false;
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
      // Records without data cost no bytes, so a short header could declare
      // endless samples, none of them with a position or normal.
      if (vertex->properties.empty() && vertex->count > 0)
        throw std::runtime_error("element 'vertex' of '" + reader->filename + "' has no properties");
      bool has_psz = false;
      for (const auto& p : vertex->properties) has_psz |= p.name == "psz";
      vertex->callback = [&points, &current](std::uint64_t, std::uint64_t) {
        points.emplace_back();
        current = &points.back();
      };
      for (auto& p : vertex->properties) {
        const int slot = pointFieldSlot(p.name, has_psz);
        if (slot < 0) {
          p.callback = nullptr;
          continue;
        }
        p.callback = set_field;
        p.slot = slot;
        p.max_values = 1;  // a list gives its first value
        has_scale |= slot == 7;
      }
      // Binary records without lists are decoded a block at a time, each
      // field straight from its offset.
      struct Field {
        std::size_t offset;
        int type;
        int slot;
      };
      std::vector<Field> fields;
      std::size_t record_size = 0;
      bool fixed = reader->format != 0;
      for (const auto& p : vertex->properties) {
        fixed = fixed && !p.is_list;
        if (p.callback) fields.push_back(Field{record_size, p.value_type, p.slot});
        record_size += static_cast<std::size_t>(PlyReader::typeSize(p.value_type));
      }
      vertex->records_callback = nullptr;
      if (fixed) {
        const bool swap = reader->format == 2;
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
              assign(out[k], f.slot,
                     swap ? decodeBinary<true>(record + f.offset, f.type) : decodeBinary<false>(record + f.offset, f.type));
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
      for (std::size_t q = before; q < points.size(); ++q) points[q].scale = settings::point_size;
    if (on_records && points.size() > before)
      on_records(file_index, has_scale, points.data() + before, points.size() - before, decode_threads);
  }

  // Complete the new points: scale factor and unit normals. A sample whose
  // normal has no direction, or whose position or normal is not finite,
  // cannot be used; it gets confidence 0 (which the octree treats as
  // invalid) and a zero normal, so no NaN travels further.
  std::uint64_t invalid = 0;
  const float factor = settings::point_scale_factor;
  const std::int64_t end = static_cast<std::int64_t>(points.size());
#pragma omp parallel for schedule(static) num_threads(decode_threads) reduction(+ : invalid) \
    if (decode_threads > 1 && end - static_cast<std::int64_t>(first_new) >= 4096)
  for (std::int64_t q = static_cast<std::int64_t>(first_new); q < end; ++q) {
    Point& p = points[q];
    p.scale *= factor;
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
