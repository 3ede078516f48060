#include "ops.h"

#include <detector/bf16_lanes.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ops_isa.h"

namespace detector::kernels {
namespace {

// Below this many elements a kernel stays on the calling thread: forking the OpenMP team
// costs about as much as this much arithmetic.
constexpr int64_t kParallelMin = 1 << 14;

// Eight floats as one value (GCC vector extension): the compiler maps it onto whatever vector
// registers the target has. Written as explicit vectors rather than left to the
// auto-vectoriser, which turns the exponential's range clamps into separately computed
// branches, one of them a multiplication by a denormal constant (a microcode assist per
// instruction).
typedef float floatx8 __attribute__((vector_size(32)));
typedef int32_t intx8 __attribute__((vector_size(32)));
constexpr int kLanes = 8;

// The portable loops are inlined into one function per instruction set (see ops_isa.h).
#define DETECTOR_INLINE __attribute__((always_inline)) inline

DETECTOR_INLINE floatx8 splat(float v) { return floatx8{} + v; }

// exp(x) lane by lane. Range reduction x = n ln2 + r with |r| <= ln2/2, e^r by a degree-6
// polynomial, 2^n from the exponent bits. Clamped to [-87, 88] so that 2^n stays a normal
// float.
DETECTOR_INLINE floatx8 exp_lanes(floatx8 x) {
  x = x < -87.0f ? splat(-87.0f) : x;
  x = x > 88.0f ? splat(88.0f) : x;
  // Adding 1.5 x 2^23 rounds x log2(e) to the nearest integer and leaves it in the low
  // mantissa bits of t.
  const float kRound = 12582912.0f;
  const floatx8 t = x * 1.44269504089f + kRound;
  const floatx8 n = t - kRound;
  const intx8 n_int = (intx8)t - 0x4B400000;
  // ln 2 in two pieces; the first has few enough bits that n x piece is exact.
  const floatx8 r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
  // 1 + r + r^2 q(r), q fitted to minimise the relative error on |r| <= ln2/2 (below 1e-7
  // when evaluated in float).
  floatx8 q = splat(1.38146139e-3f);
  q = q * r + 8.36871006e-3f;
  q = q * r + 4.16683890e-2f;
  q = q * r + 1.66665211e-1f;
  q = q * r + 4.99999940e-1f;
  const floatx8 p = (q * (r * r) + r) + 1.0f;
  const intx8 scale_bits = (n_int + 127) << 23;
  return p * (floatx8)scale_bits;
}

// sigmoid through e = exp(-|x|) in (0, 1]: sigmoid(|x|) = 1 / (1 + e), sigmoid(-|x|) =
// e / (1 + e). The denominator stays in [1, 2] (no overflow, no denormal quotient) and the
// result is 0 exactly where exp underflows. NaN propagates; +-0 gives 0.5.
DETECTOR_INLINE floatx8 sigmoid_lanes(floatx8 x) {
  const floatx8 a = x > 0.0f ? -x : x;
  floatx8 e = exp_lanes(a);
  e = a < -87.0f ? splat(0.0f) : e;
  const floatx8 r = 1.0f / (1.0f + e);
  return x < 0.0f ? e * r : r;
}

DETECTOR_INLINE floatx8 load(const float* p) {
  floatx8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

DETECTOR_INLINE void store(float* p, floatx8 v) { std::memcpy(p, &v, sizeof v); }

typedef uint16_t uint16x8 __attribute__((vector_size(16)));
typedef uint32_t uintx8 __attribute__((vector_size(32)));

typedef uint16_t uint16x16 __attribute__((vector_size(32)));

// Eight bfloat16 values widened exactly: each becomes the upper half of a float, whose lower
// half is zero (one interleave with zeros).
DETECTOR_INLINE floatx8 load(const bfloat16* p) {
  uint16x8 h;
  std::memcpy(&h, p, sizeof h);
  const uint16x16 wide =
      __builtin_shufflevector(h, uint16x8{}, 8, 0, 8, 1, 8, 2, 8, 3, 8, 4, 8, 5, 8, 6, 8, 7);
  return (floatx8)wide;
}

// Eight floats rounded as to_bfloat16 does (ops.h), lane by lane.
DETECTOR_INLINE void store(bfloat16* p, floatx8 v) {
  const uintx8 r = detector::bf16_from_float_lanes<uintx8, intx8>((uintx8)v);
  // The low halves of the eight lanes.
  const uint16x8 h = __builtin_shufflevector((uint16x16)r, (uint16x16)r, 0, 2, 4, 6, 8, 10, 12, 14);
  std::memcpy(p, &h, sizeof h);
}

// Applies f to n values, eight at a time; the tail goes through zero-padded blocks.
template <typename Src, typename Dst, typename F>
DETECTOR_INLINE void map_lanes(const Src* src, Dst* dst, int64_t n, F f) {
  int64_t j = 0;
  for (; j + kLanes <= n; j += kLanes) store(dst + j, f(load(src + j)));
  if (j < n) {
    Src in[kLanes] = {};
    Dst out[kLanes];
    std::memcpy(in, src + j, static_cast<size_t>(n - j) * sizeof(Src));
    store(out, f(load(in)));
    std::memcpy(dst + j, out, static_cast<size_t>(n - j) * sizeof(Dst));
  }
}

DETECTOR_INLINE void silu_row_portable(float* row, float bias, int64_t n) {
  map_lanes(
      row, row, n, [bias](floatx8 v) __attribute__((always_inline)) {
        v += bias;
        return v * sigmoid_lanes(v);
      });
}

// SiLU on bfloat16 in blocks that are widened into float32 on the stack, computed by the
// float32 loop and rounded back: converting inside the SiLU loop instead needs more than AVX2's
// 16 vector registers and spills on every iteration. The rows that measure it: BM_BiasAct
// with silu on bfloat16 beside float32 (model/kernels/bench), DETECTOR_KERNELS_ISA=avx2.
DETECTOR_INLINE void silu_row_portable(bfloat16* row, float bias, int64_t n) {
  constexpr int64_t kBlock = 512;
  float block[kBlock];
  const auto same = [](floatx8 v) __attribute__((always_inline)) { return v; };
  for (int64_t j = 0; j < n; j += kBlock) {
    const int64_t m = std::min(kBlock, n - j);
    map_lanes(row + j, block, m, same);
    silu_row_portable(block, bias, m);
    map_lanes(block, row + j, m, same);
  }
}

DETECTOR_INLINE void bias_row_portable(bfloat16* row, float bias, int64_t n) {
  map_lanes(
      row, row, n, [bias](floatx8 v) __attribute__((always_inline)) { return v + bias; });
}

DETECTOR_INLINE void cast_portable(const float* src, bfloat16* dst, int64_t n) {
  map_lanes(
      src, dst, n, [](floatx8 v) __attribute__((always_inline)) { return v; });
}

DETECTOR_INLINE void add_portable(const bfloat16* a, const bfloat16* b, bfloat16* dst, int64_t n) {
  int64_t j = 0;
  for (; j + kLanes <= n; j += kLanes) store(dst + j, load(a + j) + load(b + j));
  for (; j < n; ++j) dst[j] = to_bfloat16(to_float(a[j]) + to_float(b[j]));
}

// Scratch floats per channel for a run of `count` cells: padded so that consecutive
// channels do not map to the same L1 sets (a 256-float stride is 1 KiB, and every fourth
// channel would share a set).
int64_t scratch_stride(int64_t count) { return count + 16; }

// The detection head's cells (contract in ops_isa.h), portable: sigmoids first, channel by
// channel (contiguous, vectorised), into scratch (outputs x scratch_stride(count) floats) that
// stays in cache; then a transposing copy that writes the output sequentially.
template <typename T>
DETECTOR_INLINE void yolo_cells_portable(const T* in, int64_t plane, int64_t first, int64_t count,
                                         int64_t width, int64_t outputs, float stride,
                                         const float* anchor, float* out, float* scratch) {
  const int64_t ld = scratch_stride(count);
  for (int64_t k = 0; k < outputs; ++k) {
    map_lanes(
        in + k * plane, scratch + k * ld, count,
        [](floatx8 v) __attribute__((always_inline)) { return sigmoid_lanes(v); });
  }
  for (int64_t c = 0; c < count; ++c) {
    float* row = out + c * outputs;
    for (int64_t k = 0; k < outputs; ++k) row[k] = scratch[k * ld + c];
    const int64_t cell = first + c;
    row[0] = (2.0f * row[0] - 0.5f + static_cast<float>(cell % width)) * stride;
    row[1] = (2.0f * row[1] - 0.5f + static_cast<float>(cell / width)) * stride;
    row[2] = 4.0f * row[2] * row[2] * anchor[0];
    row[3] = 4.0f * row[3] * row[3] * anchor[1];
  }
}

// The portable loops of one instruction-set level below AVX-512, each inlined into a
// function compiled for that level.
struct PortableLoops {
  void (*silu_row)(float* row, float bias, int64_t n);
  void (*silu_row_bf16)(bfloat16* row, float bias, int64_t n);
  void (*bias_row_bf16)(bfloat16* row, float bias, int64_t n);
  void (*add_bf16)(const bfloat16* a, const bfloat16* b, bfloat16* dst, int64_t n);
  void (*cast)(const float* src, bfloat16* dst, int64_t n);
  void (*yolo_cells)(const float* in, int64_t plane, int64_t first, int64_t count, int64_t width,
                     int64_t outputs, float stride, const float* anchor, float* out,
                     float* scratch);
  void (*yolo_cells_bf16)(const bfloat16* in, int64_t plane, int64_t first, int64_t count,
                          int64_t width, int64_t outputs, float stride, const float* anchor,
                          float* out, float* scratch);
};

// The functions of PortableLoops for one level, compiled with `target` (empty: the baseline).
#define DETECTOR_PORTABLE_LOOPS(level, target)                                                    \
  target void silu_row_##level(float* row, float bias, int64_t n) {                               \
    silu_row_portable(row, bias, n);                                                              \
  }                                                                                               \
  target void silu_row_bf16_##level(bfloat16* row, float bias, int64_t n) {                       \
    silu_row_portable(row, bias, n);                                                              \
  }                                                                                               \
  target void bias_row_bf16_##level(bfloat16* row, float bias, int64_t n) {                       \
    bias_row_portable(row, bias, n);                                                              \
  }                                                                                               \
  target void add_bf16_##level(const bfloat16* a, const bfloat16* b, bfloat16* dst, int64_t n) {  \
    add_portable(a, b, dst, n);                                                                   \
  }                                                                                               \
  target void cast_##level(const float* src, bfloat16* dst, int64_t n) {                          \
    cast_portable(src, dst, n);                                                                   \
  }                                                                                               \
  template <typename T>                                                                           \
  target void yolo_cells_##level(const T* in, int64_t plane, int64_t first, int64_t count,        \
                                 int64_t width, int64_t outputs, float stride,                    \
                                 const float* anchor, float* out, float* scratch) {               \
    yolo_cells_portable(in, plane, first, count, width, outputs, stride, anchor, out, scratch);   \
  }                                                                                               \
  const PortableLoops k_##level##_loops = {                                                       \
      silu_row_##level, silu_row_bf16_##level,     bias_row_bf16_##level,       add_bf16_##level, \
      cast_##level,     yolo_cells_##level<float>, yolo_cells_##level<bfloat16>};

DETECTOR_PORTABLE_LOOPS(baseline, )
#if defined(__x86_64__)
DETECTOR_PORTABLE_LOOPS(avx2, __attribute__((target("arch=x86-64-v3"))))
#endif
#undef DETECTOR_PORTABLE_LOOPS

// The portable loops for a level; AVX-512 has its own (ops_avx512.cc) and gets AVX2's only
// for the parts it does not replace.
const PortableLoops& portable_loops(isa::Level level) {
#if defined(__x86_64__)
  if (level >= isa::Level::kAvx2) return k_avx2_loops;
#endif
  return k_baseline_loops;
}

// Whether the rounding loops take the AVX-512 bfloat16 instructions at `level`.
bool native_bf16(isa::Level level) {
  return level == isa::Level::kAvx512 && isa::has_avx512_bf16();
}

// Calls f(begin, end) on one contiguous share of [0, count) per OpenMP thread.
template <typename F>
void split(int64_t count, F f) {
#pragma omp parallel if (count >= kParallelMin)
  {
    const int64_t threads = omp_get_num_threads(), thread = omp_get_thread_num();
    const int64_t begin = count * thread / threads, end = count * (thread + 1) / threads;
    if (begin < end) f(begin, end);
  }
}

}  // namespace

isa::Level isa::supported() {
  Level level = Level::kBaseline;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v3")) level = Level::kAvx2;
  if (__builtin_cpu_supports("x86-64-v4")) level = Level::kAvx512;
#endif
  return level;
}

isa::Level isa::capped(Level supported, const char* cap) {
  if (cap == nullptr || *cap == '\0') return supported;
  static const struct {
    const char* name;
    Level level;
  } kCaps[] = {{"baseline", Level::kBaseline}, {"avx2", Level::kAvx2}, {"avx512", Level::kAvx512}};
  for (const auto& c : kCaps) {
    if (std::strcmp(cap, c.name) == 0) return std::min(supported, c.level);
  }
  throw std::invalid_argument(std::string(kCapVariable) + " is \"" + cap +
                              "\"; the allowed values are \"baseline\", \"avx2\" and "
                              "\"avx512\" (unset: the highest level the CPU has)");
}

isa::Level isa::from_environment() { return capped(supported(), std::getenv(kCapVariable)); }

isa::Level isa::active() {
  // A throwing initialiser leaves the static uninitialised: the next call tries again.
  static const Level level = from_environment();
  return level;
}

bool isa::has_avx512_bf16() {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v4") && __builtin_cpu_supports("avx512bf16");
  }();
  return has;
#else
  return false;
#endif
}

float fast_exp(float x) { return exp_lanes(splat(x))[0]; }

void bias_act(float* y, const float* bias, int64_t batch, int64_t channels, int64_t plane,
              bool silu) {
  const int64_t planes = batch * channels;
  const isa::Level level = isa::active();
  void (*silu_row)(float*, float, int64_t) = portable_loops(level).silu_row;
#if defined(__x86_64__)
  if (level == isa::Level::kAvx512) silu_row = isa::silu_row_avx512;
#endif
#pragma omp parallel for schedule(static) if (planes * plane >= kParallelMin)
  for (int64_t i = 0; i < planes; ++i) {
    float* row = y + i * plane;
    const float b = bias[i % channels];
    if (silu) {
      silu_row(row, b, plane);
#if defined(__x86_64__)
    } else if (level == isa::Level::kAvx512) {
      isa::bias_row_avx512(row, b, plane);
#endif
    } else {
      for (int64_t j = 0; j < plane; ++j) row[j] += b;
    }
  }
}

void bias_act(bfloat16* y, const float* bias, int64_t batch, int64_t channels, int64_t plane,
              bool silu) {
  const int64_t planes = batch * channels;
  const isa::Level level = isa::active();
  const bool native = native_bf16(level);
  const PortableLoops& loops = portable_loops(level);
#pragma omp parallel for schedule(static) if (planes * plane >= kParallelMin)
  for (int64_t i = 0; i < planes; ++i) {
    bfloat16* row = y + i * plane;
    const float b = bias[i % channels];
#if defined(__x86_64__)
    if (level == isa::Level::kAvx512) {
      silu ? isa::silu_row_avx512(row, b, plane, native)
           : isa::bias_row_avx512(row, b, plane, native);
      continue;
    }
#endif
    silu ? loops.silu_row_bf16(row, b, plane) : loops.bias_row_bf16(row, b, plane);
  }
}

void add(const float* a, const float* b, float* dst, int64_t count) {
#pragma omp parallel for schedule(static) if (count >= kParallelMin)
  for (int64_t i = 0; i < count; ++i) dst[i] = a[i] + b[i];
}

void add(const bfloat16* a, const bfloat16* b, bfloat16* dst, int64_t count) {
  const isa::Level level = isa::active();
  const bool native = native_bf16(level);
  const auto add_row = portable_loops(level).add_bf16;
  split(count, [&](int64_t begin, int64_t end) {
#if defined(__x86_64__)
    if (level == isa::Level::kAvx512) {
      isa::add_avx512(a + begin, b + begin, dst + begin, end - begin, native);
      return;
    }
#endif
    add_row(a + begin, b + begin, dst + begin, end - begin);
  });
}

void cast_bfloat16(const float* src, bfloat16* dst, int64_t count) {
  const isa::Level level = isa::active();
  const bool native = native_bf16(level);
  const auto cast_row = portable_loops(level).cast;
  split(count, [&](int64_t begin, int64_t end) {
#if defined(__x86_64__)
    if (level == isa::Level::kAvx512) {
      isa::cast_avx512(src + begin, dst + begin, end - begin, native);
      return;
    }
#endif
    cast_row(src + begin, dst + begin, end - begin);
  });
}

void cast_float32(const bfloat16* src, float* dst, int64_t count) {
  // Exact and memory-bound: the compiler vectorises the shift at every level.
  split(count, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) dst[i] = to_float(src[i]);
  });
}

namespace {

// The slice rule works in elements of T: a source is in place when its address is its slice's.
template <typename T>
void concat_any(const T* const* srcs, const int64_t* src_channels, int num_srcs, T* dst,
                int64_t batch, int64_t plane) {
  int64_t dst_channels = 0;
  for (int i = 0; i < num_srcs; ++i) dst_channels += src_channels[i];
  // The contiguous blocks to copy: one per sample and source, except the sources that the
  // graph executor already placed in their slice of dst.
  struct Block {
    const T* src;
    T* dst;
    int64_t count;
  };
  std::vector<Block> blocks;
  int64_t total = 0;
  for (int64_t n = 0; n < batch; ++n) {
    int64_t channel = 0;
    for (int i = 0; i < num_srcs; ++i) {
      const Block block{srcs[i] + n * src_channels[i] * plane,
                        dst + (n * dst_channels + channel) * plane, src_channels[i] * plane};
      channel += src_channels[i];
      if (block.src == block.dst || block.count == 0) continue;
      blocks.push_back(block);
      total += block.count;
    }
  }
  // Each thread copies an equal share of the elements, whichever blocks they fall in.
  split(total, [&](int64_t begin, int64_t end) {
    int64_t at = 0;  // offset of the current block in the concatenation of the blocks
    for (const Block& block : blocks) {
      const int64_t lo = std::max(begin, at), hi = std::min(end, at + block.count);
      if (lo < hi) {
        std::memcpy(block.dst + (lo - at), block.src + (lo - at),
                    static_cast<size_t>(hi - lo) * sizeof(T));
      }
      at += block.count;
    }
  });
}

void widen(const float* src, float* dst, int64_t n) {
  std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
}

void widen(const bfloat16* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = to_float(src[i]);
}

// Exact: every value max pooling writes is one of its (bfloat16) inputs.
void narrow(const float* src, bfloat16* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = to_bfloat16(src[i]);
}

// bfloat16 planes at stride 1 (the network's pooling) with the AVX-512 loop; false when
// that does not apply.
bool max_pool_avx512(const bfloat16* src, bfloat16* dst, int64_t planes, int64_t height,
                     int64_t width, int kernel, int stride, int pad, int64_t out_height,
                     int64_t out_width) {
#if defined(__x86_64__)
  if (stride != 1 || isa::active() != isa::Level::kAvx512) return false;
  const int64_t line_width = std::max<int64_t>(width + 2 * pad, out_width + kernel - 1);
#pragma omp parallel if (planes * out_height * out_width * kernel >= kParallelMin)
  {
    std::vector<float> line(static_cast<size_t>(line_width),
                            -std::numeric_limits<float>::infinity());
    std::vector<float> rows(static_cast<size_t>(height * out_width));
#pragma omp for schedule(static)
    for (int64_t p = 0; p < planes; ++p) {
      isa::max_pool_plane_avx512(src + p * height * width, dst + p * out_height * out_width, height,
                                 width, kernel, pad, out_height, out_width, line.data(),
                                 rows.data());
    }
  }
  return true;
#else
  return false;
#endif
}

bool max_pool_avx512(const float*, float*, int64_t, int64_t, int64_t, int, int, int, int64_t,
                     int64_t) {
  return false;
}

template <typename T>
void max_pool_any(const T* src, T* dst, int64_t planes, int64_t height, int64_t width, int kernel,
                  int stride, int pad, int64_t out_height, int64_t out_width) {
  if (max_pool_avx512(src, dst, planes, height, width, kernel, stride, pad, out_height,
                      out_width)) {
    return;
  }
  // Separable: the maximum over the window is the maximum over its rows of the row maxima.
  // Each row is copied (widened to float32) between -inf borders so that every window is a
  // plain run of `kernel` values (padding never wins) and the loops vectorise; clipping the
  // column windows to the picture keeps padding out of the second pass.
  constexpr bool kFloat = std::is_same_v<T, float>;
  const int64_t padded_width =
      std::max<int64_t>(width + 2 * pad, (out_width - 1) * stride + kernel);
#pragma omp parallel if (planes * out_height * out_width * kernel >= kParallelMin)
  {
    std::vector<float> rows(static_cast<size_t>(height * out_width));
    std::vector<float> line(static_cast<size_t>(padded_width),
                            -std::numeric_limits<float>::infinity());
    // bfloat16 output rows are taken in float32, then narrowed.
    std::vector<float> out_row(kFloat ? 0 : static_cast<size_t>(out_width));
#pragma omp for schedule(static)
    for (int64_t p = 0; p < planes; ++p) {
      const T* in = src + p * height * width;
      for (int64_t h = 0; h < height; ++h) {
        widen(in + h * width, line.data() + pad, width);
        float* out = rows.data() + h * out_width;
        if (stride == 1) {
          std::memcpy(out, line.data(), static_cast<size_t>(out_width) * sizeof(float));
          for (int k = 1; k < kernel; ++k) {
            const float* shifted = line.data() + k;
            for (int64_t ox = 0; ox < out_width; ++ox) out[ox] = std::max(out[ox], shifted[ox]);
          }
        } else {
          for (int64_t ox = 0; ox < out_width; ++ox) {
            const float* window = line.data() + ox * stride;
            float m = window[0];
            for (int k = 1; k < kernel; ++k) m = std::max(m, window[k]);
            out[ox] = m;
          }
        }
      }
      T* out = dst + p * out_height * out_width;
      for (int64_t oy = 0; oy < out_height; ++oy) {
        const int64_t lo = oy * stride - pad;
        const int64_t begin = std::max<int64_t>(lo, 0);
        const int64_t end = std::min<int64_t>(lo + kernel, height);
        float* row = kFloat ? reinterpret_cast<float*>(out + oy * out_width) : out_row.data();
        std::memcpy(row, rows.data() + begin * out_width,
                    static_cast<size_t>(out_width) * sizeof(float));
        for (int64_t y = begin + 1; y < end; ++y) {
          const float* r = rows.data() + y * out_width;
          for (int64_t ox = 0; ox < out_width; ++ox) row[ox] = std::max(row[ox], r[ox]);
        }
        if constexpr (!kFloat) narrow(row, out + oy * out_width, out_width);
      }
    }
  }
}

// Doubles each of the 16 bytes' lanes of v into lo (the first half) and hi (the second):
// one SSE unpack each (wider vectors need cross-lane shuffles the baseline lacks).
template <typename Bits>
void double_lanes(const void* src, void* dst) {
  typedef Bits bitsx __attribute__((vector_size(16)));
  constexpr int kN = 16 / sizeof(Bits);
  bitsx v, lo, hi;
  std::memcpy(&v, src, sizeof v);
  if constexpr (kN == 4) {
    lo = __builtin_shuffle(v, bitsx{0, 0, 1, 1});
    hi = __builtin_shuffle(v, bitsx{2, 2, 3, 3});
  } else {
    lo = __builtin_shuffle(v, bitsx{0, 0, 1, 1, 2, 2, 3, 3});
    hi = __builtin_shuffle(v, bitsx{4, 4, 5, 5, 6, 6, 7, 7});
  }
  std::memcpy(dst, &lo, sizeof lo);
  std::memcpy(static_cast<char*>(dst) + sizeof lo, &hi, sizeof hi);
}

template <typename T>
void upsample_any(const T* src, T* dst, int64_t planes, int64_t height, int64_t width, int scale) {
  typedef std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t> Bits;
  constexpr int64_t kStep = 16 / sizeof(T);  // elements per 16-byte vector
  const int64_t out_width = width * scale;
  const int64_t rows = planes * height;
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, bfloat16>) {
    if (scale == 2 && isa::active() == isa::Level::kAvx512) {
#pragma omp parallel if (rows * out_width * scale >= kParallelMin)
      {
        const int64_t threads = omp_get_num_threads(), thread = omp_get_thread_num();
        const int64_t begin = rows * thread / threads, end = rows * (thread + 1) / threads;
        isa::upsample2_avx512(src + begin * width, dst + begin * 4 * width, end - begin, width);
      }
      return;
    }
  }
#endif
#pragma omp parallel for schedule(static) if (rows * out_width * scale >= kParallelMin)
  for (int64_t r = 0; r < rows; ++r) {
    const T* in = src + r * width;
    T* out = dst + r * scale * out_width;
    int64_t x = 0;
    if (scale == 2) {  // the network's case
      for (; x + kStep <= width; x += kStep) double_lanes<Bits>(in + x, out + 2 * x);
    }
    for (; x < width; ++x) {
      for (int s = 0; s < scale; ++s) out[x * scale + s] = in[x];
    }
    for (int s = 1; s < scale; ++s) {
      std::memcpy(out + s * out_width, out, static_cast<size_t>(out_width) * sizeof(T));
    }
  }
}

template <typename T>
void yolo_level_any(const T* src, const float* anchors, int num_anchors, int num_classes,
                    int64_t batch, int64_t height, int64_t width, int stride, float* dst,
                    int64_t total_rows, int64_t row_offset) {
  const int64_t outputs = 5 + num_classes;
  const int64_t plane = height * width;
  // Runs of cells long enough to read each channel in a few whole cache lines, short enough
  // for the portable variant's scratch block (outputs x run floats) to stay in the L2 cache.
  constexpr int64_t kRun = 256;
  const int64_t runs = (plane + kRun - 1) / kRun;
  const int64_t tasks = batch * num_anchors * runs;
  const isa::Level level = isa::active();
  [[maybe_unused]] const bool avx512 = level == isa::Level::kAvx512;
  const PortableLoops& loops = portable_loops(level);
#pragma omp parallel if (tasks * kRun * outputs >= kParallelMin)
  {
    std::vector<float> scratch;
    if (!avx512) scratch.resize(static_cast<size_t>(outputs * scratch_stride(kRun)));
#pragma omp for schedule(static)
    for (int64_t t = 0; t < tasks; ++t) {
      const int64_t first = (t % runs) * kRun;
      const int64_t count = std::min(kRun, plane - first);
      const int64_t a = (t / runs) % num_anchors;
      const int64_t n = t / (runs * num_anchors);
      const T* in = src + (n * num_anchors + a) * outputs * plane + first;
      float* out = dst + (n * total_rows + row_offset + a * plane + first) * outputs;
#if defined(__x86_64__)
      if (avx512) {
        isa::yolo_cells_avx512(in, plane, first, count, width, outputs, static_cast<float>(stride),
                               anchors + 2 * a, out);
        continue;
      }
#endif
      if constexpr (std::is_same_v<T, float>) {
        loops.yolo_cells(in, plane, first, count, width, outputs, static_cast<float>(stride),
                         anchors + 2 * a, out, scratch.data());
      } else {
        loops.yolo_cells_bf16(in, plane, first, count, width, outputs, static_cast<float>(stride),
                              anchors + 2 * a, out, scratch.data());
      }
    }
  }
}

}  // namespace

void concat(const float* const* srcs, const int64_t* src_channels, int num_srcs, float* dst,
            int64_t batch, int64_t plane) {
  concat_any(srcs, src_channels, num_srcs, dst, batch, plane);
}

void concat(const bfloat16* const* srcs, const int64_t* src_channels, int num_srcs, bfloat16* dst,
            int64_t batch, int64_t plane) {
  concat_any(srcs, src_channels, num_srcs, dst, batch, plane);
}

void max_pool2d(const float* src, float* dst, int64_t planes, int64_t height, int64_t width,
                int kernel, int stride, int pad, int64_t out_height, int64_t out_width) {
  max_pool_any(src, dst, planes, height, width, kernel, stride, pad, out_height, out_width);
}

void max_pool2d(const bfloat16* src, bfloat16* dst, int64_t planes, int64_t height, int64_t width,
                int kernel, int stride, int pad, int64_t out_height, int64_t out_width) {
  max_pool_any(src, dst, planes, height, width, kernel, stride, pad, out_height, out_width);
}

void upsample_nearest(const float* src, float* dst, int64_t planes, int64_t height, int64_t width,
                      int scale) {
  upsample_any(src, dst, planes, height, width, scale);
}

void upsample_nearest(const bfloat16* src, bfloat16* dst, int64_t planes, int64_t height,
                      int64_t width, int scale) {
  upsample_any(src, dst, planes, height, width, scale);
}

void yolo_level(const float* src, const float* anchors, int num_anchors, int num_classes,
                int64_t batch, int64_t height, int64_t width, int stride, float* dst,
                int64_t total_rows, int64_t row_offset) {
  yolo_level_any(src, anchors, num_anchors, num_classes, batch, height, width, stride, dst,
                 total_rows, row_offset);
}

void yolo_level(const bfloat16* src, const float* anchors, int num_anchors, int num_classes,
                int64_t batch, int64_t height, int64_t width, int stride, float* dst,
                int64_t total_rows, int64_t row_offset) {
  yolo_level_any(src, anchors, num_anchors, num_classes, batch, height, width, stride, dst,
                 total_rows, row_offset);
}

}  // namespace detector::kernels
