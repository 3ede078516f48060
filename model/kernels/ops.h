// The arithmetic of the network library's own kernels, on plain float arrays.
//
// Every tensor is float32, NCHW, contiguous. These functions check nothing: the packed
// kernels (kernels.cc) validate shapes and then call them. Those that choose an instruction
// set (bias_act, yolo_level) throw std::invalid_argument for an unknown DETECTOR_KERNELS_ISA
// (ops_isa.h). They use the OpenMP worker
// threads (the same pool as the convolution library) when a tensor is large enough to pay
// for the fork.
#pragma once

#include <cstddef>
#include <cstdint>

namespace detector::kernels {

// exp(x) for float as the kernels compute it: relative error below 3e-7 on [-87, 88]; clamps
// outside.
float fast_exp(float x);

// y[n, c, i] += bias[c], then, when silu is set, y = y * sigmoid(y); in place. SiLU is within
// 1e-6 relative of the exact value (absolute 1e-35 where exp(y) underflows, y < -87); NaN
// stays NaN.
// y: [batch, channels, plane] with plane = height x width.
void bias_act(float* y, const float* bias, int64_t batch, int64_t channels, int64_t plane,
              bool silu);

// dst = a + b, count elements.
void add(const float* a, const float* b, float* dst, int64_t count);

// Concatenation along the channel axis. srcs[i] holds [batch, src_channels[i], plane];
// dst holds [batch, sum of src_channels, plane]. A source whose data already is its slice of
// dst (same address, as the graph executor places them at batch 1) is left as it is; every
// other source must not overlap dst.
void concat(const float* const* srcs, const int64_t* src_channels, int num_srcs, float* dst,
            int64_t batch, int64_t plane);

// Max pooling of [planes, height, width] into [planes, out_height, out_width] with a square
// window `kernel`, `stride` and zero-free `pad` on every side: padded positions never win.
// Needs 2 * pad <= kernel, so that every window holds at least one real value.
void max_pool2d(const float* src, float* dst, int64_t planes, int64_t height, int64_t width,
                int kernel, int stride, int pad, int64_t out_height, int64_t out_width);

// Nearest-neighbour upsampling of [planes, height, width] by an integer `scale` into
// [planes, height x scale, width x scale].
void upsample_nearest(const float* src, float* dst, int64_t planes, int64_t height, int64_t width,
                      int scale);

// One level of the detection head. src: [batch, anchors x (5 + classes), height, width], the
// head convolution's raw output. anchors: `num_anchors` (width, height) pairs in pixels.
// Writes rows row_offset ... row_offset + anchors x height x width - 1 of dst, which holds
// [batch, total_rows, 5 + classes]; row order within the level: anchor, then y, then x.
// Row = (x, y, w, h, objectness, class scores): centre = (2 s - 0.5 + cell) x stride,
// size = (2 s)^2 x anchor, scores = s, where s is the sigmoid of the raw value.
void yolo_level(const float* src, const float* anchors, int num_anchors, int num_classes,
                int64_t batch, int64_t height, int64_t width, int stride, float* dst,
                int64_t total_rows, int64_t row_offset);

}  // namespace detector::kernels
