/*
 * Maps PLY type and format names to enum values and converts numbers between double, binary bytes
 * and ascii text. Double is the common form: parsePlyAscii returns one, and the encoders take one
 * and narrow it to the declared type. Integers outside a type's range are wrapped when parsed but
 * clamped when encoded. convertToPlyType and encodePlyBinary share convertInteger, so the first
 * tells which integer the second stores.
 */
#include "ply/ply_types.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "util/errors.h"
#include "ply/printable_text.h"

namespace vorlax {

namespace {

// Indexed by the numeric value of PlyType, and plyTypeFromName casts the index back, so the rows
// must stay in enum order.
const struct {
  const char* name;
  const char* sized_name;
  int size;
} kTypes[8] = {{"char", "int8", 1},   {"uchar", "uint8", 1},   {"short", "int16", 2},   {"ushort", "uint16", 2},
               {"int", "int32", 4},   {"uint", "uint32", 4},   {"float", "float32", 4}, {"double", "float64", 8}};

const char* const kFormatNames[3] = {"ascii", "binary_little_endian", "binary_big_endian"};

InputError badToken(const char* b, const char* e, PlyType type) {
  return InputError(quoted(std::string_view(b, static_cast<std::size_t>(e - b))) + " is not a valid " +
                            plyTypeName(type) + " value");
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
      // Zeros after the point push the digit down: "0.0025" has two of them, giving order -3.
      order = after_point ? -(fraction_zeros + 1) : 0;
      integer_digits = after_point ? 0 : 1;
    } else if (!after_point) {
      ++integer_digits;
    }
  }
  // Leading zeros were not counted, so "00250" has three integer digits and order 2.
  if (found && integer_digits > 0) order = integer_digits - 1;
  long long exponent = 0;
  if (s < e) {
    ++s;
    const bool negative_exponent = s < e && *s == '-';
    if (s < e && (*s == '-' || *s == '+')) ++s;
    // Stopping once the value reaches a billion keeps a long run of exponent digits from
    // overflowing.
    for (; s < e && exponent < 1000000000; ++s) exponent = exponent * 10 + (*s - '0');
    if (negative_exponent) exponent = -exponent;
  }
  // Out-of-range numbers lie far from 1, so the sign of the sum decides: "1e39" as float gives 39
  // and infinity, "-1e-400" as double gives -400 and -0.0.
  const double magnitude = found && order + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

template <typename T>
double parseFloating(const char* b, const char* s, const char* e, PlyType type) {
  T value;
  const auto r = std::from_chars(s, e, value);
  // The end is tested before the range because from_chars moves ptr past an out-of-range number
  // too; "1e999x" is thus refused instead of becoming infinity.
  if (r.ptr != e) throw badToken(b, e, type);
  if (r.ec == std::errc::result_out_of_range) return beyondRange(s, e);
  if (r.ec != std::errc()) throw badToken(b, e, type);
  return value;
}

// The range tests come before the cast because casting a double that does not fit the integer type
// is undefined. For int8, 200 gives 127 and -1.7 gives -1.
template <typename T>
T convertInteger(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

template <typename T>
int put(T value, bool swap, char* out) {
  if (swap) value = ply_types_internal::byteSwapped(value);
  std::memcpy(out, &value, sizeof(T));
  return sizeof(T);
}

}  // namespace

const char* plyFormatName(PlyFormat format) { return kFormatNames[static_cast<int>(format)]; }

bool plyFormatFromName(const std::string& name, PlyFormat& format) {
  for (int k = 0; k < 3; ++k) {
    if (name == kFormatNames[k]) {
      format = static_cast<PlyFormat>(k);
      return true;
    }
  }
  return false;
}

const char* plyTypeName(PlyType type) { return kTypes[static_cast<int>(type)].name; }

int plyTypeSize(PlyType type) { return kTypes[static_cast<int>(type)].size; }

bool plyTypeFromName(const std::string& name, PlyType& type) {
  for (int k = 0; k < 8; ++k) {
    if (name == kTypes[k].name || name == kTypes[k].sized_name) {
      type = static_cast<PlyType>(k);
      return true;
    }
  }
  return false;
}

double parsePlyAscii(const char* b, const char* e, PlyType type) {
  const char* s = b;
  // from_chars takes no leading '+', so it is skipped here, but not before a '-': "+-5" keeps its
  // '+' and is refused.
  if (s < e && *s == '+' && s + 1 < e && *(s + 1) != '-') ++s;
  if (type == PlyType::Float) return parseFloating<float>(b, s, e, type);
  if (type == PlyType::Double) return parseFloating<double>(b, s, e, type);
  long long v;
  const auto r = std::from_chars(s, e, v);
  if (r.ec != std::errc() || r.ptr != e) {
    // Integral values written with a decimal point or exponent ("3.0").
    double d;
    const auto rd = std::from_chars(s, e, d);
    // "1e3" passes as 1000 while "2.5" and "inf" are refused. The 9.0e18 limit lies below the
    // largest long long, so the cast that follows is defined.
    if (rd.ec != std::errc() || rd.ptr != e || !std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18)
      throw badToken(b, e, type);
    v = static_cast<long long>(d);
  }
  // Keeps the low bits and reinterprets them in the type's width: 300 as uchar gives 44, 200 as
  // char gives -56, and -1 as uint gives 4294967295.
  switch (type) {
    case PlyType::Char: return static_cast<signed char>(static_cast<unsigned char>(v & 0xff));
    case PlyType::UChar: return static_cast<unsigned char>(v & 0xff);
    case PlyType::Short: return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xffff));
    case PlyType::UShort: return static_cast<std::uint16_t>(v & 0xffff);
    case PlyType::Int: return static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xffffffffll));
    default: return static_cast<std::uint32_t>(v & 0xffffffffll);
  }
}

double convertToPlyType(double value, PlyType type) {
  switch (type) {
    case PlyType::Char: return convertInteger<std::int8_t>(value);
    case PlyType::UChar: return convertInteger<std::uint8_t>(value);
    case PlyType::Short: return convertInteger<std::int16_t>(value);
    case PlyType::UShort: return convertInteger<std::uint16_t>(value);
    case PlyType::Int: return convertInteger<std::int32_t>(value);
    case PlyType::UInt: return convertInteger<std::uint32_t>(value);
    case PlyType::Float: return static_cast<float>(value);
    default: return value;
  }
}

// Each case must convert as convertToPlyType does, since PlyWriter::writeValue advances its cursor
// by that function's result while these bytes are what gets stored.
int encodePlyBinary(double value, PlyType type, bool swap, char* out) {
  switch (type) {
    case PlyType::Char: return put(convertInteger<std::int8_t>(value), swap, out);
    case PlyType::UChar: return put(convertInteger<std::uint8_t>(value), swap, out);
    case PlyType::Short: return put(convertInteger<std::int16_t>(value), swap, out);
    case PlyType::UShort: return put(convertInteger<std::uint16_t>(value), swap, out);
    case PlyType::Int: return put(convertInteger<std::int32_t>(value), swap, out);
    case PlyType::UInt: return put(convertInteger<std::uint32_t>(value), swap, out);
    case PlyType::Float: return put(static_cast<float>(value), swap, out);
    default: return put(value, swap, out);
  }
}

// No terminating zero is written, so callers need the returned end. Float is narrowed before
// printing, which gives "0.1" for 0.1 and not the longer digits of the widened float.
char* encodePlyAscii(double value, PlyType type, char* out) {
  // The shortest text that reads back to the same float or double.
  if (type == PlyType::Float) return std::to_chars(out, out + 32, static_cast<float>(value)).ptr;
  if (type == PlyType::Double) return std::to_chars(out, out + 32, value).ptr;
  return std::to_chars(out, out + 32, static_cast<long long>(convertToPlyType(value, type))).ptr;
}

}  // namespace vorlax
