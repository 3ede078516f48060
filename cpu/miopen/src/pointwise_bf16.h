// The bfloat16 product on processors with AVX-512 bf16 instructions: y = alpha * w x + beta * y
// with x (channels x pixels), w (rows x channels) and y (rows x pixels), all row-major and bf16:
// a 1x1 convolution (stride 1, unpadded) of one image and group, or any convolution's weights
// times its unfolded input. Sums are float32; each output is rounded once to nearest even (a
// NaN stays a quiet NaN, denormal sums are kept, not flushed), the same bits as bf16_from_float
// of the float result up to the order of the additions.
#pragma once

#include <cstddef>

#include "bf16.h"

namespace miopen_cpu {

// Output pixels processed together by the kernel; blocks of this many pixels keep the vector
// loads whole.
constexpr size_t kPointwiseTile = 32;

// y[r][p] = round(alpha * sum_c w[r][c] x[c][p] + beta * y[r][p]) for rows [row_begin, row_end)
// and pixels [p_begin, p_end); rows of x are x_stride elements apart, rows of y y_stride apart;
// channels >= 1; beta 0 ignores y (NaN included). One thread; call only when native_bf16().
void pointwise_bf16(const bf16_t* x, size_t x_stride, const bf16_t* w, int channels, bf16_t* y,
                    size_t y_stride, int row_begin, int row_end, size_t p_begin, size_t p_end,
                    float alpha = 1.0f, float beta = 0.0f);

}  // namespace miopen_cpu
