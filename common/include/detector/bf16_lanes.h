// bf16_from_float (bf16.h) on every lane of a GCC vector (the vector extension that GCC and
// clang share): for loops written once and compiled for each instruction set, which map the
// vector onto whatever registers the target has. The same bits as the scalar form for every
// input.
#pragma once

namespace detector {

// Each 32-bit lane of `bits` (float32 bit patterns, a vector of uint32_t) rounded as
// bf16_from_float rounds it, in the lane's lower 16 bits; the upper 16 are zero. Int is the
// vector of int32_t of the same length: the NaN test is a signed comparison, which every x86
// vector level has (the magnitude is below 2^31).
template <typename Uint, typename Int>
__attribute__((always_inline)) inline Uint bf16_from_float_lanes(Uint bits) {
  const Uint upper = bits >> 16;
  const Uint rounded = (bits + 0x7fffu + (upper & 1u)) >> 16;
  // A NaN keeps its upper half with the quiet bit set (bf16.h says why).
  const Int nan = (Int)(bits & 0x7fffffffu) > 0x7f800000;
  return nan ? (upper | 0x40u) : rounded;
}

}  // namespace detector
