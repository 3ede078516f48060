#include "ops.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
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

// Applies f to n floats, eight at a time; the tail goes through a zero-padded block.
template <typename F>
DETECTOR_INLINE void map_lanes(const float* src, float* dst, int64_t n, F f) {
  int64_t j = 0;
  for (; j + kLanes <= n; j += kLanes) store(dst + j, f(load(src + j)));
  if (j < n) {
    float block[kLanes] = {};
    std::memcpy(block, src + j, static_cast<size_t>(n - j) * sizeof(float));
    store(block, f(load(block)));
    std::memcpy(dst + j, block, static_cast<size_t>(n - j) * sizeof(float));
  }
}

DETECTOR_INLINE void silu_row_portable(float* row, float bias, int64_t n) {
  map_lanes(
      row, row, n, [bias](floatx8 v) __attribute__((always_inline)) {
        v += bias;
        return v * sigmoid_lanes(v);
      });
}

// Scratch floats per channel for a run of `count` cells: padded so that consecutive
// channels do not map to the same L1 sets (a 256-float stride is 1 KiB, and every fourth
// channel would share a set).
int64_t scratch_stride(int64_t count) { return count + 16; }

// The detection head's cells (contract in ops_isa.h), portable: sigmoids first, channel by
// channel (contiguous, vectorised), into scratch (outputs x scratch_stride(count) floats) that
// stays in cache; then a transposing copy that writes the output sequentially.
DETECTOR_INLINE void yolo_cells_portable(const float* in, int64_t plane, int64_t first,
                                         int64_t count, int64_t width, int64_t outputs,
                                         float stride, const float* anchor, float* out,
                                         float* scratch) {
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

typedef void (*SiluRow)(float* row, float bias, int64_t n);
typedef void (*YoloCells)(const float* in, int64_t plane, int64_t first, int64_t count,
                          int64_t width, int64_t outputs, float stride, const float* anchor,
                          float* out, float* scratch);

void silu_row_baseline(float* row, float bias, int64_t n) { silu_row_portable(row, bias, n); }

void yolo_cells_baseline(const float* in, int64_t plane, int64_t first, int64_t count,
                         int64_t width, int64_t outputs, float stride, const float* anchor,
                         float* out, float* scratch) {
  yolo_cells_portable(in, plane, first, count, width, outputs, stride, anchor, out, scratch);
}

#if defined(__x86_64__)
#define DETECTOR_V3 __attribute__((target("arch=x86-64-v3")))

DETECTOR_V3 void silu_row_avx2(float* row, float bias, int64_t n) {
  silu_row_portable(row, bias, n);
}

DETECTOR_V3 void yolo_cells_avx2(const float* in, int64_t plane, int64_t first, int64_t count,
                                 int64_t width, int64_t outputs, float stride, const float* anchor,
                                 float* out, float* scratch) {
  yolo_cells_portable(in, plane, first, count, width, outputs, stride, anchor, out, scratch);
}
#endif

SiluRow silu_row_for(isa::Level level) {
#if defined(__x86_64__)
  if (level == isa::Level::kAvx512) return isa::silu_row_avx512;
  if (level == isa::Level::kAvx2) return silu_row_avx2;
#endif
  return silu_row_baseline;
}

// The portable variant for the levels below AVX-512 (which needs no scratch).
YoloCells yolo_cells_for(isa::Level level) {
#if defined(__x86_64__)
  if (level >= isa::Level::kAvx2) return yolo_cells_avx2;
#endif
  return yolo_cells_baseline;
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

float fast_exp(float x) { return exp_lanes(splat(x))[0]; }

void bias_act(float* y, const float* bias, int64_t batch, int64_t channels, int64_t plane,
              bool silu) {
  const int64_t planes = batch * channels;
  const SiluRow silu_row = silu_row_for(isa::active());
  [[maybe_unused]] const bool avx512 = isa::active() == isa::Level::kAvx512;
#pragma omp parallel for schedule(static) if (planes * plane >= kParallelMin)
  for (int64_t i = 0; i < planes; ++i) {
    float* row = y + i * plane;
    const float b = bias[i % channels];
    if (silu) {
      silu_row(row, b, plane);
#if defined(__x86_64__)
    } else if (avx512) {
      isa::bias_row_avx512(row, b, plane);
#endif
    } else {
      for (int64_t j = 0; j < plane; ++j) row[j] += b;
    }
  }
}

void add(const float* a, const float* b, float* dst, int64_t count) {
#pragma omp parallel for schedule(static) if (count >= kParallelMin)
  for (int64_t i = 0; i < count; ++i) dst[i] = a[i] + b[i];
}

void concat(const float* const* srcs, const int64_t* src_channels, int num_srcs, float* dst,
            int64_t batch, int64_t plane) {
  int64_t dst_channels = 0;
  for (int i = 0; i < num_srcs; ++i) dst_channels += src_channels[i];
  // The contiguous blocks to copy: one per sample and source, except the sources that the
  // graph executor already placed in their slice of dst.
  struct Block {
    const float* src;
    float* dst;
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
  // Each thread copies an equal share of the floats, whichever blocks they fall in.
#pragma omp parallel if (total >= kParallelMin)
  {
    const int64_t threads = omp_get_num_threads(), thread = omp_get_thread_num();
    const int64_t begin = total * thread / threads, end = total * (thread + 1) / threads;
    int64_t at = 0;  // offset of the current block in the concatenation of the blocks
    for (const Block& block : blocks) {
      const int64_t lo = std::max(begin, at), hi = std::min(end, at + block.count);
      if (lo < hi) {
        std::memcpy(block.dst + (lo - at), block.src + (lo - at),
                    static_cast<size_t>(hi - lo) * sizeof(float));
      }
      at += block.count;
    }
  }
}

void max_pool2d(const float* src, float* dst, int64_t planes, int64_t height, int64_t width,
                int kernel, int stride, int pad, int64_t out_height, int64_t out_width) {
  // Separable: the maximum over the window is the maximum over its rows of the row maxima.
  // Each row is copied between -inf borders so that every window is a plain run of `kernel`
  // values (padding never wins) and the loops vectorise; clipping the column windows to the
  // picture keeps padding out of the second pass.
  const int64_t padded_width =
      std::max<int64_t>(width + 2 * pad, (out_width - 1) * stride + kernel);
#pragma omp parallel if (planes * out_height * out_width * kernel >= kParallelMin)
  {
    std::vector<float> rows(static_cast<size_t>(height * out_width));
    std::vector<float> line(static_cast<size_t>(padded_width),
                            -std::numeric_limits<float>::infinity());
#pragma omp for schedule(static)
    for (int64_t p = 0; p < planes; ++p) {
      const float* in = src + p * height * width;
      for (int64_t h = 0; h < height; ++h) {
        std::memcpy(line.data() + pad, in + h * width, static_cast<size_t>(width) * sizeof(float));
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
      float* out = dst + p * out_height * out_width;
      for (int64_t oy = 0; oy < out_height; ++oy) {
        const int64_t lo = oy * stride - pad;
        const int64_t begin = std::max<int64_t>(lo, 0);
        const int64_t end = std::min<int64_t>(lo + kernel, height);
        float* row = out + oy * out_width;
        std::memcpy(row, rows.data() + begin * out_width,
                    static_cast<size_t>(out_width) * sizeof(float));
        for (int64_t y = begin + 1; y < end; ++y) {
          const float* r = rows.data() + y * out_width;
          for (int64_t ox = 0; ox < out_width; ++ox) row[ox] = std::max(row[ox], r[ox]);
        }
      }
    }
  }
}

void upsample_nearest(const float* src, float* dst, int64_t planes, int64_t height, int64_t width,
                      int scale) {
  const int64_t out_width = width * scale;
  const int64_t rows = planes * height;
#pragma omp parallel for schedule(static) if (rows * out_width * scale >= kParallelMin)
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = src + r * width;
    float* out = dst + r * scale * out_width;
    int64_t x = 0;
    if (scale == 2) {
      // The network's case: each 4 floats become two vectors with their lanes doubled (one
      // SSE unpack each; wider vectors need cross-lane shuffles the baseline lacks).
      typedef float floatx4 __attribute__((vector_size(16)));
      typedef int32_t intx4 __attribute__((vector_size(16)));
      for (; x + 4 <= width; x += 4) {
        floatx4 v;
        std::memcpy(&v, in + x, sizeof v);
        const floatx4 lo = __builtin_shuffle(v, intx4{0, 0, 1, 1});
        const floatx4 hi = __builtin_shuffle(v, intx4{2, 2, 3, 3});
        std::memcpy(out + 2 * x, &lo, sizeof lo);
        std::memcpy(out + 2 * x + 4, &hi, sizeof hi);
      }
    }
    for (; x < width; ++x) {
      for (int s = 0; s < scale; ++s) out[x * scale + s] = in[x];
    }
    for (int s = 1; s < scale; ++s) {
      std::memcpy(out + s * out_width, out, static_cast<size_t>(out_width) * sizeof(float));
    }
  }
}

void yolo_level(const float* src, const float* anchors, int num_anchors, int num_classes,
                int64_t batch, int64_t height, int64_t width, int stride, float* dst,
                int64_t total_rows, int64_t row_offset) {
  const int64_t outputs = 5 + num_classes;
  const int64_t plane = height * width;
  // Runs of cells long enough to read each channel in a few whole cache lines, short enough
  // for the portable variant's scratch block (outputs x run floats) to stay in the L2 cache.
  constexpr int64_t kRun = 256;
  const int64_t runs = (plane + kRun - 1) / kRun;
  const int64_t tasks = batch * num_anchors * runs;
  [[maybe_unused]] const bool avx512 = isa::active() == isa::Level::kAvx512;
  const YoloCells yolo_cells = yolo_cells_for(isa::active());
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
      const float* in = src + (n * num_anchors + a) * outputs * plane + first;
      float* out = dst + (n * total_rows + row_offset + a * plane + first) * outputs;
#if defined(__x86_64__)
      if (avx512) {
        isa::yolo_cells_avx512(in, plane, first, count, width, outputs, static_cast<float>(stride),
                               anchors + 2 * a, out);
        continue;
      }
#endif
      yolo_cells(in, plane, first, count, width, outputs, static_cast<float>(stride),
                 anchors + 2 * a, out, scratch.data());
    }
  }
}

}  // namespace detector::kernels
