// vdpbf16ps adds the products of adjacent bf16 pairs into float lanes. The weights' pairs are
// adjacent already (w[r][c], w[r][c + 1]), one 32-bit broadcast; the input's pairs (x[c][p],
// x[c + 1][p]) are interleaved from two rows as they are loaded, which permutes the pixels
// inside each 128-bit lane; the permutation is undone once, at the store. No packing and no
// workspace: the tile of input that a block of rows reads stays in the first-level cache while
// the next block of rows reads it again.
//
// vdpbf16ps flushes denormal inputs, products and sums to zero whatever MXCSR says, and so does
// vcvtne2ps2bf16 when rounding. What the flushes can lose is below 2^-126 per term (times the
// other factor for a denormal input: below 2^-86 while factors stay under 2^40), far below half
// a unit in the last place of any sum of magnitude 2^-60 or more. A tile with an output below
// that is computed again with float multiply-adds of the widened values and the library's
// integer rounding, which keep denormals. Real activations hardly ever sum that close to zero
// other than exactly to zero. (A denormal input times an infinity gives a NaN here, as 0 times
// infinity, where exact arithmetic gives the infinity.)
#include "pointwise_bf16.h"

#include <detector/bf16_avx512.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#define POINTWISE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

namespace miopen_cpu {
namespace {

// Rows of w computed together: two accumulators each, 24 of the 32 vector registers.
constexpr int kMaxRows = 12;
// bf16 bits of 2^-60: outputs below it in magnitude are recomputed exactly.
constexpr uint16_t kExactBelow = 0x2180;

// The 32-bit pair (w[c], w[c + 1]) broadcast to every lane.
POINTWISE_TARGET inline __m512bh pair_of(const bf16_t* w) {
  int32_t pair;
  std::memcpy(&pair, w, sizeof pair);
  return (__m512bh)_mm512_set1_epi32(pair);
}

// Output pixel p of a tile sits at lane kPixelOrder[p] of the two accumulators converted
// together (vcvtne2ps2bf16: the first accumulator's 16 lanes, then the second's): the low
// unpack holds pixels 8i..8i+3 of each 128-bit lane i, the high one 8i+4..8i+7.
alignas(64) constexpr uint16_t kPixelOrder[kPointwiseTile] = {
    0, 1, 2,  3,  16, 17, 18, 19, 4,  5,  6,  7,  20, 21, 22, 23,
    8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31};

// 16 bf16 widened to floats (lanes off the mask read as 0).
POINTWISE_TARGET inline __m512 widened16(const bf16_t* in, __mmask16 mask) {
  const __m256i narrow = _mm256_maskz_loadu_epi16(mask, in);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(narrow), 16));
}

// 16 floats rounded to bf16 with integer arithmetic (nearest even, NaN made quiet, denormals
// rounded like any other value), stored under the mask.
POINTWISE_TARGET inline void store_rounded16(bf16_t* out, __m512 v, __mmask16 mask) {
  _mm256_mask_storeu_epi16(out, mask, detector::bf16_from_float_x16(v));
}

// alpha * v + beta * the 16 outputs at y under the mask, rounded and stored there; beta 0
// ignores y.
POINTWISE_TARGET inline void store_scaled16(bf16_t* y, __m512 v, float alpha, float beta,
                                            __mmask16 mask) {
  v = _mm512_mul_ps(_mm512_set1_ps(alpha), v);
  if (beta != 0.0f) v = _mm512_fmadd_ps(_mm512_set1_ps(beta), widened16(y, mask), v);
  store_rounded16(y, v, mask);
}

// The tile again, one row and 16 pixels at a time in plain float arithmetic, which keeps
// denormals (MXCSR's default; the library never sets flush-to-zero).
POINTWISE_TARGET void tile_exact(const bf16_t* x, size_t x_stride, const bf16_t* w, int channels,
                                 bf16_t* y, size_t y_stride, int rows, __mmask32 mask, float alpha,
                                 float beta) {
  for (int r = 0; r < rows; ++r) {
    const bf16_t* w_row = w + size_t(r) * channels;
    for (int half = 0; half < 2; ++half) {
      const __mmask16 m = __mmask16(mask >> (16 * half));
      if (!m) continue;
      __m512 sum = _mm512_setzero_ps();
      for (int c = 0; c < channels; ++c)
        sum = _mm512_fmadd_ps(_mm512_set1_ps(float_from_bf16(w_row[c])),
                              widened16(x + size_t(c) * x_stride + 16 * half, m), sum);
      store_scaled16(y + size_t(r) * y_stride + 16 * half, sum, alpha, beta, m);
    }
  }
}

// Rows 0..Rows-1 of w against pixels 0..31 of x (those under mask), into y; with `next`, the
// same channels' next tile is fetched into the cache on the way. Returns whether
// every sum under the mask came out at 2^-60 or more in magnitude (else tile_exact must
// redo the tile). Scaled: y = alpha * sum + beta * y, and nothing is stored when it returns
// false (tile_exact still needs y); otherwise y = sum.
//
// The row loops are unrolled by pragma: without it GCC keeps a copy of every accumulator on the
// stack and stores it on each channel pair (a third of the speed).
template <int Rows, bool Scaled>
POINTWISE_TARGET bool tile_fast(const bf16_t* x, size_t x_stride, const bf16_t* w, int channels,
                                bf16_t* y, size_t y_stride, __mmask32 mask, const bf16_t* next,
                                float alpha, float beta) {
  __m512 lo[Rows], hi[Rows];
#pragma GCC unroll 12
  for (int r = 0; r < Rows; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
  int c = 0;
  for (; c + 1 < channels; c += 2) {
    if (next) {
      _mm_prefetch(reinterpret_cast<const char*>(next + size_t(c) * x_stride), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(next + size_t(c + 1) * x_stride), _MM_HINT_T0);
    }
    const __m512i a = _mm512_maskz_loadu_epi16(mask, x + size_t(c) * x_stride);
    const __m512i b = _mm512_maskz_loadu_epi16(mask, x + size_t(c + 1) * x_stride);
    const __m512bh pairs_lo = (__m512bh)_mm512_unpacklo_epi16(a, b);
    const __m512bh pairs_hi = (__m512bh)_mm512_unpackhi_epi16(a, b);
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r) {
      const __m512bh wp = pair_of(w + size_t(r) * channels + c);
      lo[r] = _mm512_dpbf16_ps(lo[r], pairs_lo, wp);
      hi[r] = _mm512_dpbf16_ps(hi[r], pairs_hi, wp);
    }
  }
  if (c < channels) {
    // The last of an odd number of channels, paired with zeros on both sides (the next row's
    // first weight may be an infinity: 0 times it would be a NaN).
    const __m512i a = _mm512_maskz_loadu_epi16(mask, x + size_t(c) * x_stride);
    const __m512i zero = _mm512_setzero_si512();
    const __m512bh pairs_lo = (__m512bh)_mm512_unpacklo_epi16(a, zero);
    const __m512bh pairs_hi = (__m512bh)_mm512_unpackhi_epi16(a, zero);
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r) {
      const __m512bh wp = (__m512bh)_mm512_set1_epi32(w[size_t(r) * channels + c]);
      lo[r] = _mm512_dpbf16_ps(lo[r], pairs_lo, wp);
      hi[r] = _mm512_dpbf16_ps(hi[r], pairs_hi, wp);
    }
  }
  const __m512i order = _mm512_load_si512(kPixelOrder);
  const __m512i magnitude = _mm512_set1_epi16(0x7fff);
  const __m512i exact_below = _mm512_set1_epi16(kExactBelow);
  __mmask32 tiny = 0;
#pragma GCC unroll 12
  for (int r = 0; r < Rows; ++r) {
    const __m512i packed = (__m512i)_mm512_cvtne2ps_pbh(hi[r], lo[r]);
    const __m512i out = _mm512_permutexvar_epi16(order, packed);
    tiny |= _mm512_mask_cmplt_epu16_mask(mask, _mm512_and_si512(out, magnitude), exact_below);
    if constexpr (!Scaled) _mm512_mask_storeu_epi16(y + size_t(r) * y_stride, mask, out);
  }
  if constexpr (Scaled) {
    if (tiny != 0) return false;
    // The float sums in pixel order: pixel p of the tile is lane kPixelOrder[p] of (lo, hi).
    const __m512i first = _mm512_cvtepu16_epi32(_mm256_load_si256((const __m256i*)kPixelOrder));
    const __m512i second =
        _mm512_cvtepu16_epi32(_mm256_load_si256((const __m256i*)(kPixelOrder + 16)));
    for (int r = 0; r < Rows; ++r) {
      bf16_t* y_row = y + size_t(r) * y_stride;
      if (const __mmask16 m = __mmask16(mask))
        store_scaled16(y_row, _mm512_permutex2var_ps(lo[r], first, hi[r]), alpha, beta, m);
      if (const __mmask16 m = __mmask16(mask >> 16))
        store_scaled16(y_row + 16, _mm512_permutex2var_ps(lo[r], second, hi[r]), alpha, beta, m);
    }
  }
  return tiny == 0;
}

using TileFn = bool (*)(const bf16_t*, size_t, const bf16_t*, int, bf16_t*, size_t, __mmask32,
                        const bf16_t*, float, float);

template <bool Scaled, int... Rows>
constexpr TileFn tile_for(int rows, std::integer_sequence<int, Rows...>) {
  constexpr TileFn table[] = {tile_fast<Rows + 1, Scaled>...};
  return table[rows - 1];
}

}  // namespace

POINTWISE_TARGET void pointwise_bf16(const bf16_t* x, size_t x_stride, const bf16_t* w,
                                     int channels, bf16_t* y, size_t y_stride, int row_begin,
                                     int row_end, size_t p_begin, size_t p_end, float alpha,
                                     float beta) {
  const bool scaled = alpha != 1.0f || beta != 0.0f;
  // Row blocks as even as possible: 16 rows are 8 + 8, whose 16 accumulators each keep the
  // multiply-add units as busy as 12 + 4 would not.
  const int rows = row_end - row_begin;
  if (rows <= 0) return;
  const int blocks = (rows + kMaxRows - 1) / kMaxRows;
  const int base = rows / blocks, longer = rows % blocks;
  for (size_t p = p_begin; p < p_end; p += kPointwiseTile) {
    const size_t n = p_end - p < kPointwiseTile ? p_end - p : kPointwiseTile;
    const __mmask32 mask = n == kPointwiseTile ? ~__mmask32(0) : (__mmask32(1) << n) - 1;
    int r = row_begin;
    for (int b = 0; b < blocks; ++b) {
      const int count = base + (b < longer ? 1 : 0);
      const bf16_t* w_rows = w + size_t(r) * channels;
      bf16_t* y_tile = y + size_t(r) * y_stride + p;
      constexpr auto kRowCounts = std::make_integer_sequence<int, kMaxRows>();
      const TileFn tile =
          scaled ? tile_for<true>(count, kRowCounts) : tile_for<false>(count, kRowCounts);
      // The first block of rows fetches the next tile: one row stream per channel is more
      // than the hardware prefetcher follows.
      const bf16_t* next =
          b == 0 && p + kPointwiseTile < x_stride ? x + p + kPointwiseTile : nullptr;
      if (!tile(x + p, x_stride, w_rows, channels, y_tile, y_stride, mask, next, alpha, beta))
        tile_exact(x + p, x_stride, w_rows, channels, y_tile, y_stride, count, mask, alpha, beta);
      r += count;
    }
  }
}

}  // namespace miopen_cpu
