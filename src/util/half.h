// IEEE 754 binary16 values and conversions from and to float.
//
// Two float-to-half conversions are offered: truncation toward zero and
// round-to-nearest with halfway cases away from zero. In both, finite values
// beyond the half range become infinity. Half to float is exact.
#pragma once

#include <cstdint>
#include <cstring>

namespace vorlax {

struct Half {
  std::uint16_t bits = 0;  // raw binary16 bits
};

Half floatToHalfTruncate(float value);
Half floatToHalfNearest(float value);

// Exact; inline because the solver decodes halves in its inner loops. The
// 15 bits below the sign, moved into float position, read as a float that is
// 2^-112 times the value (for subnormal halves too); infinity and NaN keep
// their all-ones exponent.
inline float halfToFloat(Half value) {
  const std::uint32_t magnitude = static_cast<std::uint32_t>(value.bits & 0x7fffu) << 13;
  float f;
  std::memcpy(&f, &magnitude, sizeof(f));
  f *= 0x1p112f;
  std::uint32_t out;
  std::memcpy(&out, &f, sizeof(out));
  if ((value.bits & 0x7c00u) == 0x7c00u) out |= 0x7f800000u;
  out |= static_cast<std::uint32_t>(value.bits & 0x8000u) << 16;
  std::memcpy(&f, &out, sizeof(f));
  return f;
}

// True for infinity and NaN (all exponent bits set).
inline bool halfIsNonFinite(Half h) { return (h.bits & 0x7c00u) == 0x7c00u; }

}  // namespace vorlax
