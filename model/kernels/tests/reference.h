// Plain references for the network library's kernels: the obvious loops, in double, with
// no attempt at speed. The kernels' fast paths are tested against these; the convolution is the
// project's one reference (test_support), taken through the kernels' shapes and parameters.
#pragma once

#include <bf16_test_cases.h>
#include <test_support/check.h>
#include <test_support/reference_conv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace detector::kernels::reference {

inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The float32 whose upper 16 bits are `bits` (a bfloat16 value; exact).
inline float bfloat16_value(uint16_t bits) {
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float v;
  std::memcpy(&v, &wide, sizeof v);
  return v;
}

// float32 -> bfloat16 by the definition of rounding to nearest: the project's one reference,
// beside the rounding's edge cases (common/tests/bf16_test_cases.h).
inline uint16_t bfloat16_bits(float v) { return bf16_reference::from_float(v); }

// double -> bfloat16 by the same definition: of the bfloat16 values around v, the nearer;
// on a tie the one whose last bit is even; past the largest finite one by half a unit or
// more, infinity. The nearest float and its bfloat16 neighbours bracket v. NaN: a quiet NaN.
inline uint16_t bfloat16_nearest(double v) {
  if (std::isnan(v)) return 0x7FC0;
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const double m = std::fabs(v);
  // Magnitudes k in [0, 0x7F80]; 0x7F80 stands for 2^128, as in bfloat16_bits.
  const auto value = [](int k) {
    return k == 0x7F80 ? std::ldexp(1.0, 128) : static_cast<double>(bfloat16_value(k));
  };
  if (m >= value(0x7F80)) return sign | 0x7F80;
  const float f = static_cast<float>(m);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const int t = static_cast<int>(std::min<uint32_t>(bits >> 16, 0x7F80));
  int best = t;
  for (int k = std::max(t - 1, 0); k <= std::min(t + 1, 0x7F80); ++k) {
    const double dk = std::fabs(m - value(k)), db = std::fabs(m - value(best));
    if (dk < db || (dk == db && k % 2 == 0)) best = k;
  }
  return static_cast<uint16_t>(sign | best);
}

// The values a bfloat16 tensor made from v holds.
inline std::vector<float> round_bfloat16(const std::vector<float>& v) {
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = bfloat16_value(bfloat16_bits(v[i]));
  return out;
}

// y + bias per channel, then optionally SiLU. y: [batch, channels, plane].
inline std::vector<float> bias_act(const std::vector<float>& y, const std::vector<float>& bias,
                                   int64_t batch, int64_t channels, int64_t plane, bool silu) {
  std::vector<float> out(y.size());
  for (int64_t n = 0; n < batch; ++n)
    for (int64_t c = 0; c < channels; ++c)
      for (int64_t i = 0; i < plane; ++i) {
        const int64_t at = (n * channels + c) * plane + i;
        const double v = static_cast<double>(y[at]) + bias[c];
        out[at] = static_cast<float>(silu ? v * sigmoid(v) : v);
      }
  return out;
}

// Channel concatenation of [batch, channels_i, plane] tensors.
inline std::vector<float> concat(const std::vector<std::vector<float>>& srcs,
                                 const std::vector<int64_t>& channels, int64_t batch,
                                 int64_t plane) {
  std::vector<float> out;
  for (int64_t n = 0; n < batch; ++n)
    for (size_t i = 0; i < srcs.size(); ++i)
      for (int64_t c = 0; c < channels[i]; ++c)
        for (int64_t k = 0; k < plane; ++k)
          out.push_back(srcs[i][(n * channels[i] + c) * plane + k]);
  return out;
}

// Max pooling over every in-picture position of each window.
inline std::vector<float> max_pool2d(const std::vector<float>& src, int64_t planes, int64_t height,
                                     int64_t width, int kernel, int stride, int pad) {
  const int64_t out_h = (height + 2 * pad - kernel) / stride + 1;
  const int64_t out_w = (width + 2 * pad - kernel) / stride + 1;
  std::vector<float> out(planes * out_h * out_w);
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t oy = 0; oy < out_h; ++oy)
      for (int64_t ox = 0; ox < out_w; ++ox) {
        float m = -std::numeric_limits<float>::infinity();
        for (int ky = 0; ky < kernel; ++ky)
          for (int kx = 0; kx < kernel; ++kx) {
            const int64_t y = oy * stride - pad + ky;
            const int64_t x = ox * stride - pad + kx;
            if (y < 0 || y >= height || x < 0 || x >= width) continue;
            m = std::max(m, src[(p * height + y) * width + x]);
          }
        out[(p * out_h + oy) * out_w + ox] = m;
      }
  return out;
}

inline std::vector<float> upsample_nearest(const std::vector<float>& src, int64_t planes,
                                           int64_t height, int64_t width, int scale) {
  const int64_t out_h = height * scale, out_w = width * scale;
  std::vector<float> out(planes * out_h * out_w);
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t oy = 0; oy < out_h; ++oy)
      for (int64_t ox = 0; ox < out_w; ++ox)
        out[(p * out_h + oy) * out_w + ox] = src[(p * height + oy / scale) * width + ox / scale];
  return out;
}

struct Level {
  int64_t height, width;
  int stride;
};

// The whole detection head: levels[l] has raw values heads[l] of shape
// [batch, anchors x (5 + classes), height, width]; anchors: [levels, anchors, 2] in pixels.
// When `sensitivity` is given, it receives for each value how far it moves per unit of relative
// error in its sigmoid s: 2 s stride for the centres, 2 x the value for the sizes, s for the
// scores.
inline std::vector<float> yolo_detect(const std::vector<std::vector<float>>& heads,
                                      const std::vector<Level>& levels,
                                      const std::vector<float>& anchors, int num_anchors,
                                      int num_classes, int64_t batch,
                                      std::vector<double>* sensitivity = nullptr) {
  const int64_t outputs = 5 + num_classes;
  int64_t rows = 0;
  for (const Level& l : levels) rows += num_anchors * l.height * l.width;
  std::vector<float> out(batch * rows * outputs);
  if (sensitivity) sensitivity->assign(out.size(), 0.0);
  for (int64_t n = 0; n < batch; ++n) {
    int64_t row = 0;
    for (size_t l = 0; l < levels.size(); ++l) {
      const Level& lv = levels[l];
      for (int a = 0; a < num_anchors; ++a)
        for (int64_t y = 0; y < lv.height; ++y)
          for (int64_t x = 0; x < lv.width; ++x, ++row)
            for (int64_t k = 0; k < outputs; ++k) {
              const int64_t c = a * outputs + k;
              const double s = sigmoid(
                  heads[l][((n * num_anchors * outputs + c) * lv.height + y) * lv.width + x]);
              double v = s;
              if (k == 0) v = (2 * s - 0.5 + x) * lv.stride;
              if (k == 1) v = (2 * s - 0.5 + y) * lv.stride;
              if (k == 2 || k == 3) v = 4 * s * s * anchors[(l * num_anchors + a) * 2 + (k - 2)];
              out[(n * rows + row) * outputs + k] = static_cast<float>(v);
              if (sensitivity) {
                (*sensitivity)[(n * rows + row) * outputs + k] = k < 2   ? 2 * s * lv.stride
                                                                 : k < 4 ? 2 * v
                                                                         : s;
              }
            }
    }
  }
  return out;
}

struct ConvParams {
  int64_t pad_h, pad_w, stride_h, stride_w, dilation_h, dilation_w, groups;
};

// The plain reference convolution, rounded to float: x [N, C, H, W], w [K, C / groups, R, S]
// -> [N, K, P, Q]. Throws when the shapes do not agree with the group count.
inline std::vector<float> conv2d(const std::vector<float>& x, const std::vector<int64_t>& xs,
                                 const std::vector<float>& w, const std::vector<int64_t>& ws,
                                 const ConvParams& p, std::vector<int64_t>* out_shape) {
  if (ws[1] * p.groups != xs[1] || ws[0] % p.groups != 0) {
    throw std::invalid_argument("reference conv2d: weights do not match the input and groups " +
                                std::to_string(p.groups));
  }
  const auto i = [](int64_t v) { return static_cast<int>(v); };
  const test_support::ConvProblem problem{
      i(xs[0]),      i(xs[1]),        i(xs[2]),        i(xs[3]),   i(ws[0]),
      i(ws[2]),      i(ws[3]),        i(p.pad_h),      i(p.pad_w), i(p.stride_h),
      i(p.stride_w), i(p.dilation_h), i(p.dilation_w), i(p.groups)};
  *out_shape = {xs[0], ws[0], problem.out_h(), problem.out_w()};
  const test_support::Reference r = test_support::reference_conv(problem, x.data(), w.data());
  return std::vector<float>(r.y.begin(), r.y.end());
}

}  // namespace detector::kernels::reference
