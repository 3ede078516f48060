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

// Branch-free so that loops over it vectorise. Range reduction x = n ln2 + r with |r| <= ln2/2,
// e^r by its Taylor series to r^7 (truncation below 1e-8 relative), 2^n from the exponent bits.
inline float exp_inline(float x) {
  x = std::min(std::max(x, -87.0f), 88.0f);
  // Adding 1.5 x 2^23 rounds x log2(e) to the nearest integer and leaves it in the low
  // mantissa bits of t.
  constexpr float kRound = 12582912.0f;
  const float t = x * 1.44269504089f + kRound;
  const float n = t - kRound;
  int32_t t_bits;
  std::memcpy(&t_bits, &t, sizeof t_bits);
  const int32_t n_int = t_bits - 0x4B400000;
  // ln 2 in two pieces; the first has few enough bits that n x piece is exact.
  const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const int32_t scale_bits = (n_int + 127) << 23;
  float scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return p * scale;
}

inline float sigmoid(float x) { return 1.0f / (1.0f + exp_inline(-x)); }

}  // namespace

float fast_exp(float x) { return exp_inline(x); }

void bias_act(float* y, const float* bias, int64_t batch, int64_t channels, int64_t plane,
              bool silu) {
  const int64_t planes = batch * channels;
#pragma omp parallel for schedule(static) if (planes * plane >= kParallelMin)
  for (int64_t i = 0; i < planes; ++i) {
    float* row = y + i * plane;
    const float b = bias[i % channels];
    if (silu) {
      for (int64_t j = 0; j < plane; ++j) {
        const float v = row[j] + b;
        row[j] = v * sigmoid(v);
      }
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
  const int64_t outputs = 5 + num_classes;  // x, y, w, h, objectness, class scores
  const int64_t plane = height * width;
  const int64_t tasks = batch * num_anchors * height;
  const float step = static_cast<float>(stride);
#pragma omp parallel if (tasks * width * outputs >= kParallelMin)
  {
    std::vector<float> s(static_cast<size_t>(width));
#pragma omp for schedule(static)
    for (int64_t t = 0; t < tasks; ++t) {
      const int64_t y = t % height;
      const int64_t a = (t / height) % num_anchors;
      const int64_t n = t / (height * num_anchors);
      // The raw values of (n, a, channel k, y, x) for x = 0 ... width - 1 are contiguous.
      const float* in = src + (n * num_anchors + a) * outputs * plane + y * width;
      float* out = dst + (n * total_rows + row_offset + a * plane + y * width) * outputs;
      const float anchor_w = anchors[2 * a];
      const float anchor_h = anchors[2 * a + 1];
      for (int64_t k = 0; k < outputs; ++k) {
        const float* raw = in + k * plane;
        for (int64_t x = 0; x < width; ++x) s[x] = sigmoid(raw[x]);
        switch (k) {
          case 0:
            for (int64_t x = 0; x < width; ++x)
              out[x * outputs] = (2.0f * s[x] - 0.5f + static_cast<float>(x)) * step;
            break;
          case 1:
            for (int64_t x = 0; x < width; ++x)
              out[x * outputs + 1] = (2.0f * s[x] - 0.5f + static_cast<float>(y)) * step;
            break;
          case 2:
          case 3: {
            const float anchor = k == 2 ? anchor_w : anchor_h;
            for (int64_t x = 0; x < width; ++x) {
              const float d = 2.0f * s[x];
              out[x * outputs + k] = d * d * anchor;
            }
            break;
          }
          default:
            for (int64_t x = 0; x < width; ++x) out[x * outputs + k] = s[x];
        }
      }
    }
  }
}

}  // namespace detector::kernels
