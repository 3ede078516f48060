#include "band_packing.h"

// GCC 12 takes the intrinsics' deliberately undefined operands for uninitialized variables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <detector/bf16_avx512.h>
#include <detector/simd/transpose16.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bf16.h"

namespace miopen_cpu {
namespace {

// The band copies move 16 x 16 tiles through registers where the processor has AVX-512 (the
// library itself is built for any x86-64), element by element elsewhere.
bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

// 16 elements as floats: loaded as they are, or bfloat16 widened.
__attribute__((target("avx512f"))) inline __m512 load16(const float* in) {
  return _mm512_loadu_ps(in);
}
__attribute__((target("avx512f"))) inline __m512 load16(const bf16_t* in) {
  const __m512i wide =
      _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
  return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
}

// 16 floats stored as they are, or as bfloat16 by dropping the low half: exact for values
// widened from bfloat16 (the band copies move values, they do not round).
__attribute__((target("avx512f"))) inline void store16(float* out, __m512 v) {
  _mm512_storeu_ps(out, v);
}
__attribute__((target("avx512f"))) inline void store16(bf16_t* out, __m512 v) {
  const __m512i high = _mm512_srli_epi32(_mm512_castps_si512(v), 16);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(high));
}

// 16 floats stored as they are, or rounded to bfloat16 (nearest even; NaN stays a quiet NaN).
__attribute__((target("avx512f"))) inline void store16_rounded(float* out, __m512 v) {
  _mm512_storeu_ps(out, v);
}
__attribute__((target("avx512f"))) inline void store16_rounded(bf16_t* out, __m512 v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), detector::bf16_from_float_x16(v));
}

// One element moved (widened, or narrowed exactly), and one result element stored.
inline float moved(float v, float*) { return v; }
inline float moved(bf16_t v, float*) { return float_from_bf16(v); }
inline bf16_t moved(bf16_t v, bf16_t*) { return v; }
inline float as_float(float v) { return v; }
inline float as_float(bf16_t v) { return float_from_bf16(v); }
inline void store_rounded(float* out, float v) { *out = v; }
inline void store_rounded(bf16_t* out, float v) { *out = bf16_from_float(v); }

// 16 pixels of 16 channels, planes plane_stride elements apart, to 16 pixels `block` elements
// apart.
template <typename In, typename Out>
__attribute__((target("avx512f"))) void pack_tile16(const In* in, size_t plane_stride, Out* out,
                                                    int block) {
  __m512 r[16];
  for (int c = 0; c < 16; ++c) r[c] = load16(in + c * plane_stride);
  detector::simd::transpose16(r);
  for (int i = 0; i < 16; ++i) store16(out + size_t(i) * block, r[i]);
}

// Index tables that interleave three vectors of 16 (channels a, b, c of 16 pixels) into three
// vectors of pixel-major triples: output element e of vector v is pixel (16v + e) / 3, channel
// (16v + e) % 3.
struct Interleave3 {
  alignas(64) int32_t ab[3][16];  // for a and b: pixel, or pixel + 16 to take it from b
  alignas(64) int32_t c[3][16];   // for c: pixel
  uint16_t c_mask[3];             // elements taken from c
  Interleave3() {
    for (int v = 0; v < 3; ++v) {
      c_mask[v] = 0;
      for (int e = 0; e < 16; ++e) {
        const int pixel = (16 * v + e) / 3, channel = (16 * v + e) % 3;
        ab[v][e] = channel == 1 ? pixel + 16 : pixel;
        c[v][e] = pixel;
        if (channel == 2) c_mask[v] |= uint16_t(1u << e);
      }
    }
  }
};

// 16 pixels of 3 channels, planes plane_stride elements apart, to 16 pixel-major triples.
template <typename In, typename Out>
__attribute__((target("avx512f"))) void pack3_tile16(const In* in, size_t plane_stride, Out* out) {
  static const Interleave3 table;
  const __m512 a = load16(in);
  const __m512 b = load16(in + plane_stride);
  const __m512 c = load16(in + 2 * plane_stride);
  for (int v = 0; v < 3; ++v) {
    __m512 o = _mm512_permutex2var_ps(a, _mm512_load_si512(table.ab[v]), b);
    o = _mm512_mask_permutexvar_ps(o, table.c_mask[v], _mm512_load_si512(table.c[v]), c);
    store16(out + 16 * v, o);
  }
}

// The way back, out = alpha * tile + beta * out (beta 0 ignores out), rounded once to Out.
template <typename Out>
__attribute__((target("avx512f"))) void unpack_tile16(const float* in, int block, Out* out,
                                                      size_t plane_stride, float alpha,
                                                      float beta) {
  __m512 r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(in + size_t(i) * block);
  detector::simd::transpose16(r);
  const __m512 a = _mm512_set1_ps(alpha);
  if (beta == 0.0f) {
    for (int c = 0; c < 16; ++c) store16_rounded(out + c * plane_stride, _mm512_mul_ps(a, r[c]));
  } else {
    const __m512 b = _mm512_set1_ps(beta);
    for (int c = 0; c < 16; ++c) {
      Out* o = out + c * plane_stride;
      store16_rounded(o, _mm512_fmadd_ps(a, r[c], _mm512_mul_ps(b, load16(o))));
    }
  }
}

template <typename In, typename Out>
void pack_band_of(const In* x, int c, int h, int w, int iy0, int rows, int block, int cp,
                  Out* band) {
  const bool tiles = has_avx512();
  const size_t plane = size_t(h) * w;
  for (int cb = 0; cb < cp / block; ++cb) {
    for (int r = 0; r < rows; ++r) {
      Out* out = band + (size_t(cb) * rows + r) * w * block;
      const int iy = iy0 + r;
      if (iy < 0 || iy >= h) {
        std::memset(out, 0, sizeof(Out) * w * block);
        continue;
      }
      for (int c0 = 0; c0 < block; c0 += 16) {
        const int ch0 = cb * block + c0;
        const int tile = std::min(16, block - c0);
        int i = 0;
        const In* in0 = x + size_t(ch0) * plane + size_t(iy) * w;
        if (tiles && tile == 16 && ch0 + 16 <= c) {
          for (; i + 16 <= w; i += 16)
            pack_tile16(in0 + i, plane, out + size_t(i) * block + c0, block);
        } else if (tiles && block == 3 && c == 3) {  // an image's three colour planes
          for (; i + 16 <= w; i += 16) pack3_tile16(in0 + i, plane, out + size_t(i) * 3);
        }
        for (int cc = 0; cc < tile; ++cc) {
          Out* o = out + c0 + cc;
          if (ch0 + cc >= c) {
            for (int j = i; j < w; ++j) o[size_t(j) * block] = Out(0);
            continue;
          }
          const In* in = x + size_t(ch0 + cc) * plane + size_t(iy) * w;
          for (int j = i; j < w; ++j) o[size_t(j) * block] = moved(in[j], o);
        }
      }
    }
  }
}

template <typename Out>
void unpack_band_to(const float* band, int k, int oh, int ow, int rows, int block, int oy0, int r0,
                    int r1, float alpha, float beta, Out* y) {
  const bool tiles = has_avx512();
  const size_t plane = size_t(oh) * ow;
  int tile = 0;
  for (int ch0 = 0; ch0 < k; ch0 += tile) {
    const int cb = ch0 / block, c0 = ch0 % block;
    tile = std::min({16, k - ch0, block - c0});
    for (int r = r0; r < r1; ++r) {
      const float* in = band + (size_t(cb) * rows + r) * ow * block + c0;
      Out* out = y + size_t(ch0) * plane + size_t(oy0 + r) * ow;
      int i = 0;
      if (tiles && tile == 16)
        for (; i + 16 <= ow; i += 16)
          unpack_tile16(in + size_t(i) * block, block, out + i, plane, alpha, beta);
      for (int cc = 0; cc < tile; ++cc) {
        const float* src = in + cc;
        Out* o = out + cc * plane;
        if (beta == 0.0f) {
          for (int j = i; j < ow; ++j) store_rounded(o + j, alpha * src[size_t(j) * block]);
        } else {
          for (int j = i; j < ow; ++j)
            store_rounded(o + j, alpha * src[size_t(j) * block] + beta * as_float(o[j]));
        }
      }
    }
  }
}

}  // namespace

void pack_band(const float* x, int c, int h, int w, int iy0, int rows, int block, int cp,
               float* band) {
  pack_band_of(x, c, h, w, iy0, rows, block, cp, band);
}
void pack_band(const bf16_t* x, int c, int h, int w, int iy0, int rows, int block, int cp,
               float* band) {
  pack_band_of(x, c, h, w, iy0, rows, block, cp, band);
}
void pack_band(const bf16_t* x, int c, int h, int w, int iy0, int rows, int block, int cp,
               bf16_t* band) {
  pack_band_of(x, c, h, w, iy0, rows, block, cp, band);
}

void unpack_band(const float* band, int k, int oh, int ow, int rows, int block, int oy0, int r0,
                 int r1, float alpha, float beta, float* y) {
  unpack_band_to(band, k, oh, ow, rows, block, oy0, r0, r1, alpha, beta, y);
}
void unpack_band(const float* band, int k, int oh, int ow, int rows, int block, int oy0, int r0,
                 int r1, float alpha, float beta, bf16_t* y) {
  unpack_band_to(band, k, oh, ow, rows, block, oy0, r0, r1, alpha, beta, y);
}

}  // namespace miopen_cpu
