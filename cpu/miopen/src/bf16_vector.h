// bfloat16 in AVX-512 registers: 16 floats rounded to bfloat16 as bf16.h rounds one value
// (nearest even, a NaN made quiet, denormals rounded like any other value), with integer
// arithmetic. For code built for any x86-64 that calls it only where the processor has AVX-512.
#pragma once

#include <immintrin.h>

namespace miopen_cpu {

__attribute__((target("avx512f"), always_inline)) inline __m256i rounded_bf16x16(__m512 v) {
  const __m512i bits = _mm512_castps_si512(v);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
  const __m512i rounded = _mm512_srli_epi32(
      _mm512_add_epi32(bits, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7fff))), 16);
  const __m512i quiet = _mm512_or_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(0x40));
  const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  return _mm512_cvtepi32_epi16(_mm512_mask_mov_epi32(rounded, nan, quiet));
}

}  // namespace miopen_cpu
