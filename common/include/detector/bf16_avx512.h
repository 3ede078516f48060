// bf16_from_float (bf16.h) on the sixteen float32 lanes of an AVX-512 register, with integer
// arithmetic: the same bits as the scalar form for every input, denormals and NaNs included.
// (The avx512_bf16 instruction vcvtneps2bf16 rounds the same way but flushes denormal inputs to
// zero; code that uses it falls back on these where a lane holds one.)
//
// Header only. Callable from any function built for AVX-512 (target("avx512f") or a wider
// target such as x86-64-v4), which inlines it; the including file needs no AVX-512 flags.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

namespace detector {

// Each lane rounded as bf16_from_float rounds it, left in the upper 16 bits of its 32-bit lane;
// the lower 16 bits are unspecified. For code that gathers the upper words of two vectors into
// one itself (a two-source word permutation).
__attribute__((target("avx512f"), always_inline)) inline __m512i bf16_upper_from_float_x16(
    __m512 v) {
  const __m512i bits = _mm512_castps_si512(v);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
  const __m512i rounded = _mm512_add_epi32(_mm512_add_epi32(bits, _mm512_set1_epi32(0x7fff)), odd);
  // A NaN keeps its upper half with the quiet bit set (bf16.h says why).
  const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  return _mm512_mask_or_epi32(rounded, nan, bits, _mm512_set1_epi32(0x400000));
}

// The sixteen lanes rounded as bf16_from_float rounds them, as sixteen bfloat16 values in lane
// order.
__attribute__((target("avx512f"), always_inline)) inline __m256i bf16_from_float_x16(__m512 v) {
  return _mm512_cvtepi32_epi16(_mm512_srli_epi32(bf16_upper_from_float_x16(v), 16));
}

}  // namespace detector

#endif  // defined(__x86_64__)
