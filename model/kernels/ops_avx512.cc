// The x86-64-v4 (AVX-512) inner loops: bias rows, SiLU rows, the detection head's cells, and
// the bfloat16 variants with the addition and the cast.
//
// Every function here carries the target attribute itself instead of the whole file being
// built with -march: an inline library function instantiated under AVX-512 flags could
// otherwise be the copy the linker keeps for the baseline callers too.
#include "ops_isa.h"

#if defined(__x86_64__)

#include <detector/bf16_avx512.h>
#include <detector/simd/transpose16.h>
#include <immintrin.h>

#include <type_traits>

#define DETECTOR_V4 __attribute__((target("arch=x86-64-v4")))
#define DETECTOR_V4_INLINE __attribute__((target("arch=x86-64-v4"), always_inline)) inline
#define DETECTOR_V4_LAMBDA __attribute__((target("arch=x86-64-v4"), always_inline))

namespace detector::kernels::isa {
namespace {

// How far ahead the loops prefetch, in bytes. A bias row's single stream comes from L3 (the
// convolution wrote it) faster with 2 KiB of prefetch than with the hardware's alone; the
// detection head has 85 channel streams, more than the hardware prefetchers follow.
constexpr int64_t kRowPrefetchAhead = 2048;
constexpr int64_t kHeadPrefetchAhead = 512;

DETECTOR_V4_INLINE void prefetch(const void* p, int64_t ahead) {
  _mm_prefetch(static_cast<const char*>(p) + ahead, _MM_HINT_T0);
}

// Below this, exp(x) is no longer a normal float: sigmoid_lanes counts it as 0.
constexpr float kExpMin = -87.0f;

// sigmoid(x) without a division: with e = exp(-|x|) in (0, 1], sigmoid(|x|) = 1 / (1 + e) and
// sigmoid(-|x|) = e / (1 + e). The denominator lies in [1, 2], where the 14-bit reciprocal
// estimate plus one Newton step is within about 1 ulp. exp uses the portable exp_lanes's range
// reduction and polynomial (relative error below 3e-7), evaluated by Horner's rule, with 2^n
// applied by vscalefps. Where exp(-|x|) is no longer a normal float its lanes are set to 0
// before the scaling, so no lane ever produces a denormal (a microcode assist per
// instruction). NaN propagates; +-0 gives 0.5.
DETECTOR_V4_INLINE __m512 sigmoid_lanes(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 a = _mm512_or_ps(x, _mm512_set1_ps(-0.0f));  // -|x|
  // Adding 1.5 x 2^23 rounds a log2(e) to the nearest integer n.
  const __m512 round = _mm512_set1_ps(12582912.0f);
  const __m512 n = _mm512_sub_ps(_mm512_fmadd_ps(a, _mm512_set1_ps(1.44269504089f), round), round);
  // r = a - n ln 2, with ln 2 in two pieces; the first has few enough bits that n x piece is
  // exact.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), a);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.38146139e-3f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.36871006e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.16683890e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.66665211e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.99999940e-1f));
  p = _mm512_fmadd_ps(p, r, one);
  p = _mm512_fmadd_ps(p, r, one);
  // Zeroing the lanes below kExpMin in the scaling itself gives the same +0 (scalef of +0 is
  // +0 for every n); the comparison is true for NaN, which stays NaN.
  const __mmask16 normal = _mm512_cmp_ps_mask(a, _mm512_set1_ps(kExpMin), _CMP_NLT_UQ);
  const __m512 e = _mm512_maskz_scalef_ps(normal, p, n);
  const __m512 d = _mm512_add_ps(e, one);
  __m512 s = _mm512_rcp14_ps(d);
  s = _mm512_fmadd_ps(s, _mm512_fnmadd_ps(d, s, one), s);
  const __mmask16 negative = _mm512_movepi32_mask(_mm512_castps_si512(x));
  return _mm512_mask_mul_ps(s, negative, s, e);
}

// The sigmoid sized for bfloat16 data, whose values carry 8 significant bits: relative error
// below 1.5e-4 (2^-12.7), about a thirteenth of the half unit in the last place a bfloat16
// rounds by, so that a SiLU rounded to bfloat16 is within one unit of the correctly rounded
// one; the head's rows from a bfloat16 head (float32) take it too.
// 1 / (1 + 2^y) with y = -x log2(e): 2^y = 2^floor(y) 2^f, f in [0, 1) by vreduceps, 2^f by a
// degree-3 minimax polynomial (relative error 7.5e-5; y's own rounding adds 5e-6), 2^floor(y)
// by vscalefps; then the 14-bit reciprocal estimate without a Newton step (6.1e-5). Clamping x
// at 87 keeps 2^y a normal float (no lane makes a denormal, and +infinity gives 1); below
// -87, where the reciprocal would approach the denormals, the lanes are zeroed as
// sigmoid_lanes's are (SiLU is -0 there instead of a value above -1.5e-36). NaN propagates.
DETECTOR_V4_INLINE __m512 sigmoid_lanes_bf16(__m512 x) {
  // min returns its second operand when either is NaN: a NaN lane stays NaN.
  const __m512 y =
      _mm512_mul_ps(_mm512_min_ps(_mm512_set1_ps(87.0f), x), _mm512_set1_ps(-1.44269504089f));
  // exp(-x) = 2^y = 2^floor(y) 2^f with f = y - floor(y) in [0, 1); vscalefps takes floor(y)
  // itself.
  const __m512 f = _mm512_reduce_ps(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m512 p = _mm512_set1_ps(0.0780245227f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.226067155f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.695833541f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.999925219f));
  const __m512 d = _mm512_add_ps(_mm512_scalef_ps(p, y), _mm512_set1_ps(1.0f));
  // True for NaN, which stays NaN.
  const __mmask16 keep = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpMin), _CMP_NLT_UQ);
  return _mm512_maskz_rcp14_ps(keep, d);
}

DETECTOR_V4_INLINE __mmask16 first_lanes(int64_t n) {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1);
}

// Sixteen values widened to float32 (exact for bfloat16: the bits move up by 16); lanes
// outside `mask` read as zero and touch no memory.
DETECTOR_V4_INLINE __m512 load16(const float* p, __mmask16 mask) {
  return _mm512_maskz_loadu_ps(mask, p);
}
// Widening bfloat16 value i into the upper half of 32-bit lane i, the lower half zeroed, is
// one word permutation (vpmovzxwd and a shift would take two instructions): word 2i + 1 takes
// word i (first_half_index; add 16 for the second half), the even words are zeroed.
constexpr __mmask32 kOddWords = 0xAAAAAAAAu;
DETECTOR_V4_INLINE __m512i first_half_index() {
  return _mm512_set_epi16(15, 0, 14, 0, 13, 0, 12, 0, 11, 0, 10, 0, 9, 0, 8, 0, 7, 0, 6, 0, 5, 0, 4,
                          0, 3, 0, 2, 0, 1, 0, 0, 0);
}

DETECTOR_V4_INLINE __m512 load16(const bfloat16* p, __mmask16 mask) {
  const __m512i v = _mm512_castsi256_si512(_mm256_maskz_loadu_epi16(mask, p));
  return _mm512_castsi512_ps(_mm512_maskz_permutexvar_epi16(kOddWords, first_half_index(), v));
}

// Rounding to bfloat16 with integer arithmetic (common's AVX-512 form of the one rounding).
struct RoundIntegers {
  DETECTOR_V4_INLINE static __m256i round(__m512 v) { return detector::bf16_from_float_x16(v); }
};

// The avx512_bf16 instruction rounds the same way but flushes denormal inputs to zero; a
// vector holding one (feature maps rarely come within 1.2e-38 of zero) is redone with
// integers, so that both conversions give the same bits. Written as inline assembly so that
// these loops need no avx512bf16 target of their own: they run only where has_avx512_bf16().
struct RoundNative {
  DETECTOR_V4_INLINE static __m256i round(__m512 v) {
    __m256i r;
    asm("vcvtneps2bf16 %1, %0" : "=v"(r) : "v"(v));
    if (__builtin_expect(_mm512_fpclass_ps_mask(v, 0x20) != 0, 0)) return RoundIntegers::round(v);
    return r;
  }
};

template <class Round>
DETECTOR_V4_INLINE void store16(bfloat16* p, __mmask16 mask, __m512 v) {
  _mm256_mask_storeu_epi16(p, mask, Round::round(v));
}

// Thirty-two bfloat16 values as two float32 vectors, the first 16 and the last 16, widened
// by one word permutation each.
struct Pair {
  __m512 lo, hi;
};

DETECTOR_V4_INLINE Pair widen32(__m512i v) {
  const __m512i first = first_half_index();
  const __m512i last = _mm512_add_epi16(first, _mm512_set1_epi16(16));
  return {_mm512_castsi512_ps(_mm512_maskz_permutexvar_epi16(kOddWords, first, v)),
          _mm512_castsi512_ps(_mm512_maskz_permutexvar_epi16(kOddWords, last, v))};
}
DETECTOR_V4_INLINE Pair load32(const bfloat16* p) { return widen32(_mm512_loadu_si512(p)); }
// Lanes outside `mask` read as zero and touch no memory.
DETECTOR_V4_INLINE Pair load32(const bfloat16* p, __mmask32 mask) {
  return widen32(_mm512_maskz_loadu_epi16(mask, p));
}

DETECTOR_V4_INLINE __mmask32 first_lanes32(int64_t n) {
  return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

// A Pair rounded with integers, in memory order: the upper words of the first vector's lanes,
// then those of the last vector's, gathered by one two-source word permutation.
DETECTOR_V4_INLINE __m512i round32_integers(Pair v) {
  const __m512i upper_words =
      _mm512_set_epi16(63, 61, 59, 57, 55, 53, 51, 49, 47, 45, 43, 41, 39, 37, 35, 33, 31, 29, 27,
                       25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
  return _mm512_permutex2var_epi16(detector::bf16_upper_from_float_x16(v.lo), upper_words,
                                   detector::bf16_upper_from_float_x16(v.hi));
}

struct RoundIntegers32 {
  using Round16 = RoundIntegers;
  DETECTOR_V4_INLINE static __m512i round(Pair v) { return round32_integers(v); }
};

// vcvtne2ps2bf16 rounds both vectors at once, the first into the lower 16 words (memory order
// as it is), with the same denormal flush as vcvtneps2bf16: a pair holding a denormal is
// redone with integers.
struct RoundNative32 {
  using Round16 = RoundNative;
  DETECTOR_V4_INLINE static __m512i round(Pair v) {
    __m512i r;
    asm("vcvtne2ps2bf16 %2, %1, %0" : "=v"(r) : "v"(v.hi), "v"(v.lo));
    // A flushed denormal comes out as a zero word; one test for zero words in the result (rare
    // in feature maps) is cheaper than classifying both inputs.
    const __mmask32 zero = _mm512_testn_epi16_mask(r, _mm512_set1_epi16(0x7FFF));
    if (__builtin_expect(zero != 0, 0)) return round32_integers(v);
    return r;
  }
};

// Applies f (one float32 vector to one) to n bfloat16 values of src and stores the results
// rounded: 32 at a time, then a tail of up to 31 with masks (up to 16 in one vector). Prefetches
// `ahead` bytes of src when ahead > 0.
template <class Round, typename F>
DETECTOR_V4_INLINE void map32(const bfloat16* src, bfloat16* dst, int64_t n, int64_t ahead, F f) {
  const auto both = [f](Pair v) DETECTOR_V4_LAMBDA { return Pair{f(v.lo), f(v.hi)}; };
  int64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    if (ahead > 0) prefetch(src + j, ahead);
    _mm512_storeu_si512(dst + j, Round::round(both(load32(src + j))));
  }
  if (n - j > 16) {
    const __mmask32 tail = first_lanes32(n - j);
    _mm512_mask_storeu_epi16(dst + j, tail, Round::round(both(load32(src + j, tail))));
  } else if (j < n) {
    const __mmask16 tail = first_lanes(n - j);
    store16<typename Round::Round16>(dst + j, tail, f(load16(src + j, tail)));
  }
}

// SiLU of v + bias for a bfloat16 result (sigmoid_lanes_bf16's accuracy).
DETECTOR_V4_INLINE __m512 silu_lanes_bf16(__m512 v, __m512 bias) {
  v = _mm512_add_ps(v, bias);
  return _mm512_mul_ps(v, sigmoid_lanes_bf16(v));
}

template <class Round>
DETECTOR_V4_INLINE void silu_row_bf16(bfloat16* row, float bias, int64_t n) {
  const __m512 b = _mm512_set1_ps(bias);
  // Half the bytes of the float32 rows per element: the same distance ahead in elements.
  map32<Round>(row, row, n, kRowPrefetchAhead / 2,
               [b](__m512 v) DETECTOR_V4_LAMBDA { return silu_lanes_bf16(v, b); });
}

template <class Round>
DETECTOR_V4_INLINE void bias_row_bf16(bfloat16* row, float bias, int64_t n) {
  const __m512 b = _mm512_set1_ps(bias);
  map32<Round>(row, row, n, kRowPrefetchAhead / 2,
               [b](__m512 v) DETECTOR_V4_LAMBDA { return _mm512_add_ps(v, b); });
}

template <class Round>
DETECTOR_V4_INLINE void add_bf16(const bfloat16* a, const bfloat16* b, bfloat16* dst, int64_t n) {
  const auto sum = [](Pair x, Pair y) DETECTOR_V4_LAMBDA {
    return Pair{_mm512_add_ps(x.lo, y.lo), _mm512_add_ps(x.hi, y.hi)};
  };
  int64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    _mm512_storeu_si512(dst + j, Round::round(sum(load32(a + j), load32(b + j))));
  }
  if (j < n) {
    const __mmask32 tail = first_lanes32(n - j);
    _mm512_mask_storeu_epi16(dst + j, tail,
                             Round::round(sum(load32(a + j, tail), load32(b + j, tail))));
  }
}

// Rounds 32 float32 values at a time: the two halves of a Pair are already in memory order.
template <class Round>
DETECTOR_V4_INLINE void cast_bf16(const float* src, bfloat16* dst, int64_t n) {
  int64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    _mm512_storeu_si512(
        dst + j, Round::round(Pair{_mm512_loadu_ps(src + j), _mm512_loadu_ps(src + j + 16)}));
  }
  if (j < n) {
    const Pair v{_mm512_maskz_loadu_ps(first_lanes(n - j), src + j),
                 _mm512_maskz_loadu_ps(n - j > 16 ? first_lanes(n - j - 16) : 0, src + j + 16)};
    _mm512_mask_storeu_epi16(dst + j, first_lanes32(n - j), Round::round(v));
  }
}

}  // namespace

DETECTOR_V4 void silu_row_avx512(float* row, float bias, int64_t n) {
  const __m512 b = _mm512_set1_ps(bias);
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    prefetch(row + j, kRowPrefetchAhead);
    const __m512 v = _mm512_add_ps(_mm512_loadu_ps(row + j), b);
    _mm512_storeu_ps(row + j, _mm512_mul_ps(v, sigmoid_lanes(v)));
  }
  if (j < n) {
    const __mmask16 tail = first_lanes(n - j);
    const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(tail, row + j), b);
    _mm512_mask_storeu_ps(row + j, tail, _mm512_mul_ps(v, sigmoid_lanes(v)));
  }
}

DETECTOR_V4 void bias_row_avx512(float* row, float bias, int64_t n) {
  const __m512 b = _mm512_set1_ps(bias);
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    prefetch(row + j, kRowPrefetchAhead);
    _mm512_storeu_ps(row + j, _mm512_add_ps(_mm512_loadu_ps(row + j), b));
  }
  if (j < n) {
    const __mmask16 tail = first_lanes(n - j);
    _mm512_mask_storeu_ps(row + j, tail, _mm512_add_ps(_mm512_maskz_loadu_ps(tail, row + j), b));
  }
}

DETECTOR_V4 void silu_row_avx512(bfloat16* row, float bias, int64_t n, bool native) {
  native ? silu_row_bf16<RoundNative32>(row, bias, n)
         : silu_row_bf16<RoundIntegers32>(row, bias, n);
}

DETECTOR_V4 void bias_row_avx512(bfloat16* row, float bias, int64_t n, bool native) {
  native ? bias_row_bf16<RoundNative32>(row, bias, n)
         : bias_row_bf16<RoundIntegers32>(row, bias, n);
}

DETECTOR_V4 void add_avx512(const bfloat16* a, const bfloat16* b, bfloat16* dst, int64_t n,
                            bool native) {
  native ? add_bf16<RoundNative32>(a, b, dst, n) : add_bf16<RoundIntegers32>(a, b, dst, n);
}

DETECTOR_V4 void cast_avx512(const float* src, bfloat16* dst, int64_t n, bool native) {
  native ? cast_bf16<RoundNative32>(src, dst, n) : cast_bf16<RoundIntegers32>(src, dst, n);
}

DETECTOR_V4 void max_pool_plane_avx512(const bfloat16* src, bfloat16* dst, int64_t height,
                                       int64_t width, int kernel, int pad, int64_t out_height,
                                       int64_t out_width, float* line, float* rows) {
  // Separable, as the portable loop: row maxima over runs of `kernel` widened values, then
  // column maxima over the rows inside the picture. max(s, o) keeps o unless s > o, as
  // std::max(o, s) does, so NaN and signed zeros come out the same.
  for (int64_t h = 0; h < height; ++h) {
    for (int64_t x = 0; x < width; x += 16) {
      const __mmask16 m = first_lanes(width - x);
      _mm512_mask_storeu_ps(line + pad + x, m, load16(src + h * width + x, m));
    }
    float* out = rows + h * out_width;
    for (int64_t x = 0; x < out_width; x += 16) {
      const __mmask16 m = first_lanes(out_width - x);
      __m512 acc = _mm512_maskz_loadu_ps(m, line + x);
      for (int k = 1; k < kernel; ++k) {
        acc = _mm512_max_ps(_mm512_maskz_loadu_ps(m, line + x + k), acc);
      }
      _mm512_mask_storeu_ps(out + x, m, acc);
    }
  }
  for (int64_t oy = 0; oy < out_height; ++oy) {
    const int64_t begin = oy - pad > 0 ? oy - pad : 0;
    const int64_t end = oy - pad + kernel < height ? oy - pad + kernel : height;
    for (int64_t x = 0; x < out_width; x += 16) {
      const __mmask16 m = first_lanes(out_width - x);
      __m512 acc = _mm512_maskz_loadu_ps(m, rows + begin * out_width + x);
      for (int64_t y = begin + 1; y < end; ++y) {
        acc = _mm512_max_ps(_mm512_maskz_loadu_ps(m, rows + y * out_width + x), acc);
      }
      // Every maximum is one of the inputs: the integer rounding keeps it (and quiets a
      // NaN as to_bfloat16 does), where the native conversion would flush a denormal.
      store16<RoundIntegers>(dst + oy * out_width + x, m, acc);
    }
  }
}

DETECTOR_V4 void upsample2_avx512(const bfloat16* src, bfloat16* dst, int64_t rows, int64_t width) {
  for (int64_t r = 0; r < rows; ++r) {
    const bfloat16* in = src + r * width;
    bfloat16* out = dst + 2 * r * 2 * width;
    for (int64_t x = 0; x < width; x += 16) {
      const __mmask16 m = first_lanes(width - x);
      // Each value zero-extended into a 32-bit lane and copied into its upper half: the
      // value twice, in order.
      const __m512i v = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, in + x));
      const __m512i twice = _mm512_or_si512(v, _mm512_slli_epi32(v, 16));
      _mm512_mask_storeu_epi32(out + 2 * x, m, twice);
      _mm512_mask_storeu_epi32(out + 2 * width + 2 * x, m, twice);
    }
  }
}

namespace {

// Blocks of 16 cells x 16 channels: load each channel's 16 cells (contiguous), take the
// sigmoids (sigmoid_lanes_bf16 for a bfloat16 head), fix up the box channels, transpose in
// registers, and store 16 partial rows. No scratch buffer, and the output of a block of cells (16
// rows) is written within a few KiB.
template <typename T>
DETECTOR_V4_INLINE void yolo_cells(const T* in, int64_t plane, int64_t first, int64_t count,
                                   int64_t width, int64_t outputs, float stride,
                                   const float* anchor, float* out) {
  const __m512 stride_v = _mm512_set1_ps(stride);
  const __m512 half = _mm512_set1_ps(0.5f), two = _mm512_set1_ps(2.0f);
  const __m512 anchor_w = _mm512_set1_ps(4.0f * anchor[0]);
  const __m512 anchor_h = _mm512_set1_ps(4.0f * anchor[1]);
  alignas(64) float xs[16], ys[16];
  for (int64_t c0 = 0; c0 < count; c0 += 16) {
    const int64_t cells = count - c0 < 16 ? count - c0 : 16;
    const __mmask16 cell_mask = first_lanes(cells);
    // Grid coordinates of the block's cells, counted rather than divided.
    int64_t x = (first + c0) % width, y = (first + c0) / width;
    for (int i = 0; i < 16; ++i) {
      xs[i] = static_cast<float>(x);
      ys[i] = static_cast<float>(y);
      if (++x == width) x = 0, ++y;
    }
    for (int64_t k0 = 0; k0 < outputs; k0 += 16) {
      const int64_t channels = outputs - k0 < 16 ? outputs - k0 : 16;
      const T* src = in + k0 * plane + c0;
      __m512 v[16];
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) {
        if (j < channels) {
          prefetch(src + j * plane, kHeadPrefetchAhead);
          const __m512 x = load16(src + j * plane, cell_mask);
          v[j] = std::is_same_v<T, bfloat16> ? sigmoid_lanes_bf16(x) : sigmoid_lanes(x);
        } else {
          v[j] = _mm512_setzero_ps();
        }
      }
      if (k0 == 0) {  // outputs >= 5: the box is always in the first block
        v[0] = _mm512_mul_ps(_mm512_add_ps(_mm512_fmsub_ps(two, v[0], half), _mm512_load_ps(xs)),
                             stride_v);
        v[1] = _mm512_mul_ps(_mm512_add_ps(_mm512_fmsub_ps(two, v[1], half), _mm512_load_ps(ys)),
                             stride_v);
        v[2] = _mm512_mul_ps(_mm512_mul_ps(v[2], v[2]), anchor_w);
        v[3] = _mm512_mul_ps(_mm512_mul_ps(v[3], v[3]), anchor_h);
      }
      detector::simd::transpose16(v);
      const __mmask16 channel_mask = first_lanes(channels);
      float* dst = out + c0 * outputs + k0;
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        if (i < cells) _mm512_mask_storeu_ps(dst + i * outputs, channel_mask, v[i]);
      }
    }
  }
}

}  // namespace

DETECTOR_V4 void yolo_cells_avx512(const float* in, int64_t plane, int64_t first, int64_t count,
                                   int64_t width, int64_t outputs, float stride,
                                   const float* anchor, float* out) {
  yolo_cells(in, plane, first, count, width, outputs, stride, anchor, out);
}

DETECTOR_V4 void yolo_cells_avx512(const bfloat16* in, int64_t plane, int64_t first, int64_t count,
                                   int64_t width, int64_t outputs, float stride,
                                   const float* anchor, float* out) {
  yolo_cells(in, plane, first, count, width, outputs, stride, anchor, out);
}

}  // namespace detector::kernels::isa

#endif  // __x86_64__
