// The PLY value types and file formats: one table of names and sizes, and the
// decoding and encoding of each type in both byte orders and as ascii text.
// The reader (ply_reader.h) and the writer (ply_writer.h) use nothing else.
//
// Types: char, uchar, short, ushort, int, uint, float, double (1, 1, 2, 2, 4,
// 4, 4 and 8 bytes). Readers also accept the sized names int8, uint8, int16,
// uint16, int32, uint32, float32 and float64 for the same types; the writer
// writes the classic names.
//
// Binary values are stored in the file's byte order; the host must be little
// endian (checked at compile time), big-endian files are byte-swapped.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace vorlax {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host required");

enum class PlyFormat { ascii, binary_little_endian, binary_big_endian };

enum class PlyType : std::uint8_t { Char, UChar, Short, UShort, Int, UInt, Float, Double };

// "ascii", "binary_little_endian", "binary_big_endian".
const char* plyFormatName(PlyFormat format);
// The format of a header's format word; false for any other word.
bool plyFormatFromName(const std::string& name, PlyFormat& format);

// Classic name ("char" .. "double") and byte size of a type.
const char* plyTypeName(PlyType type);
int plyTypeSize(PlyType type);
inline bool plyTypeIsInteger(PlyType type) { return type != PlyType::Float && type != PlyType::Double; }
// The type of a classic or sized type name; false for any other name.
bool plyTypeFromName(const std::string& name, PlyType& type);

namespace ply_types_internal {

template <typename T>
inline T byteSwapped(T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  for (std::size_t k = 0; k < sizeof(T) / 2; ++k) std::swap(bytes[k], bytes[sizeof(T) - 1 - k]);
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <typename T>
inline T load(const char* p, bool swap) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return swap ? byteSwapped(value) : value;
}

}  // namespace ply_types_internal

// The C++ type of each PLY type, for typed writes.
template <typename T>
struct PlyTypeOf;
template <> struct PlyTypeOf<std::int8_t> { static constexpr PlyType value = PlyType::Char; };
template <> struct PlyTypeOf<std::uint8_t> { static constexpr PlyType value = PlyType::UChar; };
template <> struct PlyTypeOf<std::int16_t> { static constexpr PlyType value = PlyType::Short; };
template <> struct PlyTypeOf<std::uint16_t> { static constexpr PlyType value = PlyType::UShort; };
template <> struct PlyTypeOf<std::int32_t> { static constexpr PlyType value = PlyType::Int; };
template <> struct PlyTypeOf<std::uint32_t> { static constexpr PlyType value = PlyType::UInt; };
template <> struct PlyTypeOf<float> { static constexpr PlyType value = PlyType::Float; };
template <> struct PlyTypeOf<double> { static constexpr PlyType value = PlyType::Double; };

// Decodes one binary value at p; kSwap for big-endian data. Inline: the
// point reader calls it once per field of every record.
template <bool kSwap>
inline double decodePlyBinary(const char* p, PlyType type) {
  using ply_types_internal::load;
  switch (type) {
    case PlyType::Char: return static_cast<signed char>(*p);
    case PlyType::UChar: return static_cast<unsigned char>(*p);
    case PlyType::Short: return load<std::int16_t>(p, kSwap);
    case PlyType::UShort: return load<std::uint16_t>(p, kSwap);
    case PlyType::Int: return load<std::int32_t>(p, kSwap);
    case PlyType::UInt: return load<std::uint32_t>(p, kSwap);
    case PlyType::Float: return load<float>(p, kSwap);
    default: return load<double>(p, kSwap);
  }
}

inline double decodePlyBinary(const char* p, PlyType type, bool swap) {
  return swap ? decodePlyBinary<true>(p, type) : decodePlyBinary<false>(p, type);
}

// Parses one ascii token [b, e) of the given type; throws InputError (errors.h)
// "'<token>' is not a valid <type> value" for anything else. Integer types
// accept integral values written with a point or exponent ("3.0") and wrap to
// their width like a C conversion; a float or double beyond its type's range
// becomes the nearest value of the type (zero or infinity), as a writer that
// rounded it would have stored it.
double parsePlyAscii(const char* b, const char* e, PlyType type);

// The value converted to the type as the writer stores it: integer types
// truncate toward zero, clamp to their range and turn NaN into 0; float
// rounds to single precision.
double convertToPlyType(double value, PlyType type);

// Stores value, converted to the type, at out in the given byte order;
// returns the number of bytes (the type's size).
int encodePlyBinary(double value, PlyType type, bool swap, char* out);

// Writes value, converted to the type, as ascii text at out (room for 32
// characters); returns the end of the text.
char* encodePlyAscii(double value, PlyType type, char* out);

}  // namespace vorlax
