#include "util/half.h"

#include <cstring>

namespace vorlax {

namespace {

std::uint32_t floatBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// Shared conversion. With `nearest` the magnitude is rounded to the nearest
// half value, halfway cases away from zero; otherwise it is truncated toward
// zero. Finite values whose exponent exceeds the half range give infinity in
// both modes; a carry out of the largest finite half during rounding does so
// as well.
Half convert(float value, bool nearest) {
  const std::uint32_t f = floatBits(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
  const std::uint32_t exp_bits = (f >> 23) & 0xffu;
  const std::uint32_t mant = f & 0x7fffffu;

  if (exp_bits == 0xffu) {
    if (mant == 0) return Half{static_cast<std::uint16_t>(sign | 0x7c00u)};
    // NaN: keep the upper payload bits and force the quiet bit so that the
    // result can never collapse into infinity.
    return Half{static_cast<std::uint16_t>(sign | 0x7e00u | (mant >> 13))};
  }

  const int e = static_cast<int>(exp_bits) - 127;  // unbiased exponent
  if (e > 15) return Half{static_cast<std::uint16_t>(sign | 0x7c00u)};

  std::uint32_t h;
  if (e >= -14) {
    // Normal half: 10 mantissa bits kept, 13 dropped. Adding the round bit
    // may carry into the exponent, up to 0x7c00 (infinity), as it should.
    h = (static_cast<std::uint32_t>(e + 15) << 10) | (mant >> 13);
    if (nearest) h += (mant >> 12) & 1u;
  } else if (e >= -25) {
    // Subnormal half: value = m * 2^-24 with m = M * 2^(e+1), M the 24-bit
    // significand including the implicit bit.
    const std::uint32_t sig = mant | 0x800000u;
    const int shift = -(e + 1);  // 14 .. 24
    h = sig >> shift;
    if (nearest) h += (sig >> (shift - 1)) & 1u;
  } else {
    // Below half the smallest subnormal (this includes float subnormals):
    // both modes give zero.
    h = 0;
  }
  return Half{static_cast<std::uint16_t>(sign | h)};
}

}  // namespace

Half floatToHalfTruncate(float value) { return convert(value, false); }

Half floatToHalfNearest(float value) { return convert(value, true); }

}  // namespace vorlax
