// The bfloat16 pointwise product on processors with AVX-512 bf16 instructions: a 1x1
// convolution (stride 1, unpadded) of one image and group is y = w x with x (channels x plane),
// w (rows x channels) and y (rows x plane), all row-major, dense and bf16. Sums are float32;
// each output is rounded once to nearest even (a NaN stays a quiet NaN, denormal sums are
// kept, not flushed), the same bits as bf16_from_float of a float sum up to the order of the
// additions.
#pragma once

#include <cstddef>

#include "bf16.h"

namespace miopen_cpu {

// Output pixels processed together by the kernel; blocks of this many pixels keep the vector
// loads whole.
constexpr size_t kPointwiseTile = 32;

// y[r][p] = round(sum_c w[r][c] x[c][p]) for rows [row_begin, row_end) and pixels [p_begin,
// p_end) of one image and group; channels >= 1. One thread; call only when native_bf16().
void pointwise_bf16(const bf16_t* x, const bf16_t* w, bf16_t* y, int channels, size_t plane,
                    int row_begin, int row_end, size_t p_begin, size_t p_end);

}  // namespace miopen_cpu
