// The arithmetic of the network library's own kernels, on plain arrays.
//
// Every tensor is NCHW, contiguous, float32 or bfloat16 (feature maps only: biases, anchors
// and the detection head's rows stay float32). The bfloat16 variants load into float32,
// compute in float32 and round once when they store: exactly as the float32 ones, except that
// the sigmoids of SiLU and of the head may be computed as briefly as 8-bit data allows (see
// bias_act and yolo_level). These functions check nothing: the packed kernels (kernels.cc)
// validate shapes and then call them. Those that choose an instruction set (bias_act,
// yolo_level, and the bfloat16 add and cast_bfloat16) throw std::invalid_argument for an
// unknown DETECTOR_KERNELS_ISA (ops_isa.h). They use the OpenMP worker threads (the same pool
// as the convolution library) when a tensor is large enough to pay for the fork.
#pragma once

#include <detector/bf16.h>

#include <cstddef>
#include <cstdint>

namespace detector::kernels {

// A bfloat16 value: the upper 16 bits of a float32's bit pattern (sign, 8 exponent bits, 7
// mantissa bits). A struct rather than a bare uint16_t so that the overloads below cannot be
// called with integers by mistake.
struct bfloat16 {
  uint16_t bits;
};

// Exact (detector::float_from_bf16).
inline float to_float(bfloat16 v) { return detector::float_from_bf16(v.bits); }

// Rounds to nearest, ties to even, as the whole project does (detector::bf16_from_float):
// infinities stay infinities, finite values past the largest bfloat16 become infinities, a NaN
// stays a NaN (made quiet, never an infinity), denormals round like any other value.
inline bfloat16 to_bfloat16(float f) { return {detector::bf16_from_float(f)}; }

// exp(x) for float as the kernels compute it: relative error below 3e-7 on [-87, 88]; clamps
// outside.
float fast_exp(float x);

// y[n, c, i] += bias[c], then, when silu is set, y = y * sigmoid(y); in place. SiLU is within
// 1e-6 relative of the exact value (absolute 1e-35 where exp(y) underflows, y < -87); NaN
// stays NaN.
// y: [batch, channels, plane] with plane = height x width.
void bias_act(float* y, const float* bias, int64_t batch, int64_t channels, int64_t plane,
              bool silu);
// The same on bfloat16 y (float32 bias): computed in float32, rounded once. SiLU: each result
// within one unit in the last place of the correctly rounded SiLU (exact) of the float32 sum
// y + bias; -0 where the sum is below -87; NaN propagates; infinities and denormal results as
// in float32.
void bias_act(bfloat16* y, const float* bias, int64_t batch, int64_t channels, int64_t plane,
              bool silu);

// dst = a + b, count elements (bfloat16: the float32 sum, rounded once).
void add(const float* a, const float* b, float* dst, int64_t count);
void add(const bfloat16* a, const bfloat16* b, bfloat16* dst, int64_t count);

// dst = src rounded to bfloat16 (to_bfloat16), count elements.
void cast_bfloat16(const float* src, bfloat16* dst, int64_t count);
// dst = src widened to float32 (exact), count elements.
void cast_float32(const bfloat16* src, float* dst, int64_t count);

// Concatenation along the channel axis. srcs[i] holds [batch, src_channels[i], plane];
// dst holds [batch, sum of src_channels, plane]. A source whose data already is its slice of
// dst (same address, as the graph executor places them at batch 1) is left as it is; every
// other source must not overlap dst.
void concat(const float* const* srcs, const int64_t* src_channels, int num_srcs, float* dst,
            int64_t batch, int64_t plane);
void concat(const bfloat16* const* srcs, const int64_t* src_channels, int num_srcs, bfloat16* dst,
            int64_t batch, int64_t plane);

// Max pooling of [planes, height, width] into [planes, out_height, out_width] with a square
// window `kernel`, `stride` and zero-free `pad` on every side: padded positions never win.
// Needs 2 * pad <= kernel, so that every window holds at least one real value.
void max_pool2d(const float* src, float* dst, int64_t planes, int64_t height, int64_t width,
                int kernel, int stride, int pad, int64_t out_height, int64_t out_width);
void max_pool2d(const bfloat16* src, bfloat16* dst, int64_t planes, int64_t height, int64_t width,
                int kernel, int stride, int pad, int64_t out_height, int64_t out_width);

// Nearest-neighbour upsampling of [planes, height, width] by an integer `scale` into
// [planes, height x scale, width x scale].
void upsample_nearest(const float* src, float* dst, int64_t planes, int64_t height, int64_t width,
                      int scale);
void upsample_nearest(const bfloat16* src, bfloat16* dst, int64_t planes, int64_t height,
                      int64_t width, int scale);

// One level of the detection head. src: [batch, anchors x (5 + classes), height, width], the
// head convolution's raw output. anchors: `num_anchors` (width, height) pairs in pixels.
// Writes rows row_offset ... row_offset + anchors x height x width - 1 of dst, which holds
// [batch, total_rows, 5 + classes]; row order within the level: anchor, then y, then x.
// Row = (x, y, w, h, objectness, class scores): centre = (2 s - 0.5 + cell) x stride,
// size = (2 s)^2 x anchor, scores = s, where s is the sigmoid of the raw value.
void yolo_level(const float* src, const float* anchors, int num_anchors, int num_classes,
                int64_t batch, int64_t height, int64_t width, int stride, float* dst,
                int64_t total_rows, int64_t row_offset);
// The same from a bfloat16 head (the rows are float32); each sigmoid within 2^-12 relative of
// the exact one (0 below -87).
void yolo_level(const bfloat16* src, const float* anchors, int num_anchors, int num_classes,
                int64_t batch, int64_t height, int64_t width, int stride, float* dst,
                int64_t total_rows, int64_t row_offset);

}  // namespace detector::kernels
