// IEEE 754 binary16 values and conversions from and to float.
//
// Two float-to-half conversions are offered: truncation toward zero and
// round-to-nearest with halfway cases away from zero. In both, finite values
// beyond the half range become infinity. Half to float is exact.
#pragma once

#include <cstdint>

struct Half {
  std::uint16_t bits = 0;  // raw binary16 bits
};

Half floatToHalfTruncate(float value);
Half floatToHalfNearest(float value);
float halfToFloat(Half value);

// True for infinity and NaN (all exponent bits set).
inline bool halfIsNonFinite(Half h) { return (h.bits & 0x7c00u) == 0x7c00u; }
