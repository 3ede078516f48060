// The edge cases every float32 -> bfloat16 rounding of the project is tested with, and the
// rounding by its definition that they and random values are checked against. Shared by the
// module's own tests and by the tests of the loops that round through it (the kernels' cast at
// each instruction-set level).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace detector::bf16_reference {

// One edge case: float32 bits in, bfloat16 bits out.
struct RoundingCase {
  uint32_t in;
  uint16_t out;
  const char* what;
};

inline constexpr RoundingCase kRoundingCases[] = {
    {0x00000000, 0x0000, "+0"},
    {0x80000000, 0x8000, "-0"},
    {0x3F800000, 0x3F80, "1, exact"},
    {0x3F807FFF, 0x3F80, "just below a tie: down"},
    {0x3F808000, 0x3F80, "tie, even last bit: down"},
    {0x3F808001, 0x3F81, "just above a tie: up"},
    {0x3F818000, 0x3F82, "tie, odd last bit: up to even"},
    {0xBF818000, 0xBF82, "negative tie, odd last bit: away from zero to even"},
    {0x3F81FFFF, 0x3F82, "carry into the kept mantissa"},
    {0x3F7FFFFF, 0x3F80, "carry into the exponent: 1 - 2^-24 to 1"},
    {0x3FFFFFFF, 0x4000, "carry into the exponent: just below 2 to 2"},
    {0x7F800000, 0x7F80, "+infinity"},
    {0xFF800000, 0xFF80, "-infinity"},
    {0x7F7F0000, 0x7F7F, "largest finite bfloat16, exact"},
    {0x7F7F7FFF, 0x7F7F, "just below the overflow tie"},
    {0x7F7F8000, 0x7F80, "overflow tie (odd): infinity"},
    {0x7F7FFFFF, 0x7F80, "largest finite float32: infinity"},
    {0xFF7FFFFF, 0xFF80, "lowest finite float32: -infinity"},
    {0x00800000, 0x0080, "smallest normal"},
    {0x00000001, 0x0000, "smallest denormal: zero"},
    {0x80000001, 0x8000, "negative smallest denormal: -0"},
    {0x00008000, 0x0000, "denormal tie, even: zero"},
    {0x00018000, 0x0002, "denormal tie, odd: up"},
    {0x00008001, 0x0001, "denormal just above a tie: the smallest bfloat16 denormal"},
    {0x00010000, 0x0001, "smallest bfloat16 denormal, exact"},
    {0x80008001, 0x8001, "negative denormal just above a tie"},
    {0x807F0000, 0x807F, "negative bfloat16 denormal, exact"},
    {0x007FFFFF, 0x0080, "largest denormal: the smallest normal"},
    {0x7FC00000, 0x7FC0, "quiet NaN"},
    {0xFFC00000, 0xFFC0, "negative quiet NaN"},
    {0xFFC12345, 0xFFC1, "negative NaN with payload: sign and upper payload kept"},
    {0x7F800001, 0x7FC0, "signalling NaN, payload only in the dropped bits: a NaN, not infinity"},
    {0xFF800001, 0xFFC0, "negative signalling NaN, payload only in the dropped bits"},
    {0x7F80FFFF, 0x7FC0, "NaN whose dropped bits would carry: a NaN, not infinity"},
    {0x7FBF0000, 0x7FFF, "signalling NaN with an upper payload: kept, made quiet"},
    {0x7FFFFFFF, 0x7FFF, "NaN with every bit set: no carry into the sign"},
};

inline float float_of_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// float32 -> bfloat16 by the definition of rounding to nearest: of the two bfloat16 values
// around v (the one toward zero and the next one away from zero, 2^128 past the largest finite
// one, which stands for infinity), the nearer in exact (double) arithmetic; on a tie the one
// whose last bit is even. A NaN keeps its sign and upper payload and is made quiet.
inline uint16_t from_float(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint16_t toward_zero = static_cast<uint16_t>(bits >> 16);
  if (std::isnan(v)) return toward_zero | 0x40;
  if ((bits & 0xFFFF) == 0) return toward_zero;  // exact, infinities included
  const uint16_t away = toward_zero + 1;         // the same sign; magnitude one step up
  const double lo = float_of_bits(uint32_t(toward_zero) << 16);
  const double hi = (away & 0x7FFF) == 0x7F80 ? std::copysign(std::ldexp(1.0, 128), lo)
                                              : double(float_of_bits(uint32_t(away) << 16));
  const double to_lo = std::fabs(v - lo), to_hi = std::fabs(hi - v);
  if (to_lo != to_hi) return to_lo < to_hi ? toward_zero : away;
  return (toward_zero & 1) == 0 ? toward_zero : away;
}

}  // namespace detector::bf16_reference
