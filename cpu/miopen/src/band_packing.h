// Copies between NCHW tensors and the band layouts: rows of one image into a band of channel
// blocks (zeros outside the image and past the channel count) and result rows back, with
// alpha and beta. AVX-512 tile transposes where the processor has them. bfloat16 tensors are
// packed as they are (for a bf16 convolution) or widened to float; results, float in the band,
// are rounded once to bfloat16 on the way back into a bf16 tensor.
#pragma once

#include <cstddef>

#include "bf16.h"

namespace miopen_cpu {

// Copies input rows iy0 .. iy0 + rows - 1 of one NCHW image (c x h x w) into a band laid out in
// blocks of `block` channels, cp channels in all; rows outside the image and channels past c
// are zeros.
void pack_band(const float* x, int c, int h, int w, int iy0, int rows, int block, int cp,
               float* band);
void pack_band(const bf16_t* x, int c, int h, int w, int iy0, int rows, int block, int cp,
               float* band);
void pack_band(const bf16_t* x, int c, int h, int w, int iy0, int rows, int block, int cp,
               bf16_t* band);

// y rows oy0 + r for r in [r0, r1) of one NCHW image (k x oh x ow) = alpha * band + beta * y,
// the band holding `rows` rows in blocks of `block` channels; beta 0 ignores y.
void unpack_band(const float* band, int k, int oh, int ow, int rows, int block, int oy0, int r0,
                 int r1, float alpha, float beta, float* y);
void unpack_band(const float* band, int k, int oh, int ow, int rows, int block, int oy0, int r0,
                 int r1, float alpha, float beta, bf16_t* y);

}  // namespace miopen_cpu
