// bfloat16: the upper 16 bits of a float32 (sign, 8 exponent bits, 7 mantissa bits). The one
// conversion the whole project uses: the model compiler stores a bfloat16 library's parameters
// with it, and the network library's kernels and the cpu convolution library round their
// bfloat16 results with it, so that a value comes out with the same bits wherever it is made.
// Its vector forms, bit for bit the same: bf16_lanes.h (GCC vectors, any instruction set) and
// bf16_avx512.h (AVX-512 registers). What a bfloat16 model library is
// and how it differs from a float32 one: docs/bfloat16-vs-float32.md.
//
// Header only, standard library only, for any platform.
#pragma once

#include <cstdint>
#include <cstring>

namespace detector {

// bfloat16 bits -> float32, exact: the float32 whose upper half is `bits` and lower half zero.
inline float float_from_bf16(uint16_t bits) {
  const uint32_t wide = uint32_t(bits) << 16;
  float value;
  std::memcpy(&value, &wide, sizeof value);
  return value;
}

// float32 -> bfloat16 bits, rounded to nearest, ties to even, on the 16 dropped bits. A NaN
// stays a NaN (made quiet, its sign and upper payload kept, never an infinity); infinities stay
// infinities; a finite value beyond the largest bfloat16 by half a step or more becomes an
// infinity, as IEEE rounding says; denormals round like any other value (none is flushed).
inline uint16_t bf16_from_float(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // A NaN whose payload lies only in the dropped bits would otherwise truncate to infinity.
  if ((bits & 0x7fffffffu) > 0x7f800000u) return uint16_t((bits >> 16) | 0x0040u);
  // Adding just under half a step, plus one when the kept part is odd, carries exactly when
  // the dropped part is above half or is half with an odd kept part. The carry may run into the
  // exponent: the largest finite values round up to infinity as they should, and an infinity
  // (dropped part 0) never carries.
  const uint32_t odd = (bits >> 16) & 1u;
  return uint16_t((bits + 0x7fffu + odd) >> 16);
}

}  // namespace detector
