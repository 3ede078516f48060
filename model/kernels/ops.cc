#include "ops.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace detector::kernels {
namespace {

// Below this many elements a kernel stays on the calling thread: forking the OpenMP team
// costs a few microseconds, about what 16 K elements of arithmetic take.
constexpr int64_t kParallelMin = 1 << 14;

// Eight floats as one value (GCC vector extension): the compiler maps it onto whatever vector
// registers the target has. Written as explicit vectors rather than left to the
// auto-vectoriser, which turns the exponential's range clamps into separately computed
// branches, one of them a multiplication by a denormal constant (a microcode assist per
// instruction, 10x slower).
typedef float floatx8 __attribute__((vector_size(32)));
typedef int32_t intx8 __attribute__((vector_size(32)));
constexpr int kLanes = 8;

inline floatx8 splat(float v) { return floatx8{} + v; }

// exp(x) lane by lane. Range reduction x = n ln2 + r with |r| <= ln2/2, e^r by a degree-6
// polynomial, 2^n from the exponent bits. Clamped to [-87, 88] so that 2^n stays a normal
// float.
inline floatx8 exp_lanes(floatx8 x) {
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

inline floatx8 sigmoid_lanes(floatx8 x) { return 1.0f / (1.0f + exp_lanes(-x)); }

inline floatx8 load(const float* p) {
  floatx8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, floatx8 v) { std::memcpy(p, &v, sizeof v); }

// Applies f to n floats, eight at a time; the tail goes through a zero-padded block.
template <typename F>
inline void map_lanes(const float* src, float* dst, int64_t n, F f) {
  int64_t j = 0;
  for (; j + kLanes <= n; j += kLanes) store(dst + j, f(load(src + j)));
  if (j < n) {
    float block[kLanes] = {};
    std::memcpy(block, src + j, static_cast<size_t>(n - j) * sizeof(float));
    store(block, f(load(block)));
    std::memcpy(dst + j, block, static_cast<size_t>(n - j) * sizeof(float));
  }
}

// The transcendental loops, built for x86-64-v3 (AVX2, FMA) as well as the baseline.
#define DETECTOR_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))

DETECTOR_VECTOR_CLONES void silu_row(float* row, float bias, int64_t n) {
  map_lanes(row, row, n, [bias](floatx8 v) {
    v += bias;
    return v * sigmoid_lanes(v);
  });
}

// A run of consecutive cells of one anchor's grid in the detection head: in holds the raw
// value of channel k at cell c (= y x width + x) of the run at in[k * plane + c]; writes one
// output row of `outputs` values per cell to out. Sigmoids first, channel by channel
// (contiguous, vectorised), into a scratch block that stays in cache; then a transposing
// copy that writes the output sequentially.
DETECTOR_VECTOR_CLONES void yolo_cells(const float* in, int64_t plane, int64_t first, int64_t count,
                                       int64_t width, int64_t outputs, float stride,
                                       const float* anchor, float* out, float* scratch) {
  for (int64_t k = 0; k < outputs; ++k) {
    map_lanes(in + k * plane, scratch + k * count, count, sigmoid_lanes);
  }
  for (int64_t c = 0; c < count; ++c) {
    float* row = out + c * outputs;
    for (int64_t k = 0; k < outputs; ++k) row[k] = scratch[k * count + c];
    const int64_t cell = first + c;
    row[0] = (2.0f * row[0] - 0.5f + static_cast<float>(cell % width)) * stride;
    row[1] = (2.0f * row[1] - 0.5f + static_cast<float>(cell / width)) * stride;
    row[2] = 4.0f * row[2] * row[2] * anchor[0];
    row[3] = 4.0f * row[3] * row[3] * anchor[1];
  }
}

}  // namespace

float fast_exp(float x) { return exp_lanes(splat(x))[0]; }

void bias_act(float* y, const float* bias, int64_t batch, int64_t channels, int64_t plane,
              bool silu) {
  const int64_t planes = batch * channels;
#pragma omp parallel for schedule(static) if (planes * plane >= kParallelMin)
  for (int64_t i = 0; i < planes; ++i) {
    float* row = y + i * plane;
    const float b = bias[i % channels];
    if (silu) {
      silu_row(row, b, plane);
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
  // One task per destination channel plane: each finds its source by the channel offset.
  const int64_t tasks = batch * dst_channels;
#pragma omp parallel for schedule(static) if (tasks * plane >= kParallelMin)
  for (int64_t t = 0; t < tasks; ++t) {
    const int64_t n = t / dst_channels;
    int64_t c = t % dst_channels;
    int i = 0;
    while (c >= src_channels[i]) c -= src_channels[i++];
    std::memcpy(dst + t * plane, srcs[i] + (n * src_channels[i] + c) * plane,
                static_cast<size_t>(plane) * sizeof(float));
  }
}

void max_pool2d(const float* src, float* dst, int64_t planes, int64_t height, int64_t width,
                int kernel, int stride, int pad, int64_t out_height, int64_t out_width) {
  // Separable: the maximum over the window is the maximum over its rows of the row maxima.
  // Clipping each window to the picture keeps padding out of the maximum.
#pragma omp parallel if (planes * out_height * out_width * kernel >= kParallelMin)
  {
    std::vector<float> rows(static_cast<size_t>(height * out_width));
#pragma omp for schedule(static)
    for (int64_t p = 0; p < planes; ++p) {
      const float* in = src + p * height * width;
      for (int64_t h = 0; h < height; ++h) {
        const float* line = in + h * width;
        float* out = rows.data() + h * out_width;
        for (int64_t ox = 0; ox < out_width; ++ox) {
          const int64_t lo = ox * stride - pad;
          const int64_t begin = std::max<int64_t>(lo, 0);
          const int64_t end = std::min<int64_t>(lo + kernel, width);
          float m = line[begin];
          for (int64_t x = begin + 1; x < end; ++x) m = std::max(m, line[x]);
          out[ox] = m;
        }
      }
      float* out = dst + p * out_height * out_width;
      for (int64_t oy = 0; oy < out_height; ++oy) {
        const int64_t lo = oy * stride - pad;
        const int64_t begin = std::max<int64_t>(lo, 0);
        const int64_t end = std::min<int64_t>(lo + kernel, height);
        float* line = out + oy * out_width;
        std::memcpy(line, rows.data() + begin * out_width,
                    static_cast<size_t>(out_width) * sizeof(float));
        for (int64_t y = begin + 1; y < end; ++y) {
          const float* r = rows.data() + y * out_width;
          for (int64_t ox = 0; ox < out_width; ++ox) line[ox] = std::max(line[ox], r[ox]);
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
    for (int64_t x = 0; x < width; ++x) {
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
  // for their scratch block (outputs x run floats) to stay in the L2 cache.
  constexpr int64_t kRun = 256;
  const int64_t runs = (plane + kRun - 1) / kRun;
  const int64_t tasks = batch * num_anchors * runs;
#pragma omp parallel if (tasks * kRun * outputs >= kParallelMin)
  {
    std::vector<float> scratch(static_cast<size_t>(outputs * std::min(kRun, plane)));
#pragma omp for schedule(static)
    for (int64_t t = 0; t < tasks; ++t) {
      const int64_t first = (t % runs) * kRun;
      const int64_t count = std::min(kRun, plane - first);
      const int64_t a = (t / runs) % num_anchors;
      const int64_t n = t / (runs * num_anchors);
      const float* in = src + (n * num_anchors + a) * outputs * plane + first;
      float* out = dst + (n * total_rows + row_offset + a * plane + first) * outputs;
      yolo_cells(in, plane, first, count, width, outputs, static_cast<float>(stride),
                 anchors + 2 * a, out, scratch.data());
    }
  }
}

}  // namespace detector::kernels
