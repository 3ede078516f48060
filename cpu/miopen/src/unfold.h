// Unfolding (im2col) for GEMM's entries: the input under each kernel tap laid out as the rows
// of a matrix whose columns are output pixels, so that a convolution of one image and group is
// the weights (output channels x unfolded rows) times that matrix. Shared by the library's own
// products (algo_gemm.cpp) and oneDNN's matmul (algo_matmul.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "bf16.h"
#include "conv_problem.h"

namespace miopen_cpu {

// Rows of one group's unfolded input: its input channels times the kernel taps.
inline size_t unfolded_rows(const ConvProblem& p) { return size_t(p.c_per_group()) * p.kh * p.kw; }

// Output columns that gemm_bf16_unfolded unfolds at once (bf16, a multiple of 16 or the whole
// output plane): the block bound of GEMM's bf16 entries (algo_gemm.cpp).
size_t bf16_unfolded_columns(const ConvProblem& p);

// Copies count input elements into columns: float32 ones, widening bfloat16 ones, or bfloat16
// ones as they are.
inline void copy_widened(const float* in, size_t count, float* out) {
  std::memcpy(out, in, sizeof(float) * count);
}
inline void copy_widened(const bf16_t* in, size_t count, float* out) {
  bf16_to_float(in, count, out);
}
inline void copy_widened(const bf16_t* in, size_t count, bf16_t* out) {
  std::memcpy(out, in, sizeof(bf16_t) * count);
}
inline void put_widened(float v, float* out) { *out = v; }
inline void put_widened(bf16_t v, float* out) { *out = float_from_bf16(v); }
inline void put_widened(bf16_t v, bf16_t* out) { *out = v; }

// Unfolds output columns [col_begin, col_end) of one group of one image, src (c x h x w), into
// col ((c kh kw) x (col_end - col_begin), row-major, rows ld elements apart; ld 0: dense): row
// (ci, ki, kj) holds the input value under kernel tap (ki, kj) for each of those output
// positions (oh * ow + ow order), or 0 where the tap falls into the padding. Column is float
// (widening bfloat16 input) or, for bfloat16 input, bfloat16.
template <typename Element, typename Column>
void im2col(const ConvProblem& p, const Element* src, int channels, size_t col_begin,
            size_t col_end, Column* col, size_t ld = 0) {
  const int rows = channels * p.kh * p.kw;
  const size_t width = col_end - col_begin;
  if (ld == 0) ld = width;
  const int oh_first = static_cast<int>(col_begin / p.ow);
  const int oh_last = static_cast<int>((col_end - 1) / p.ow);
#pragma omp parallel for schedule(static)
  for (int row = 0; row < rows; ++row) {
    const int kj = row % p.kw;
    const int ki = (row / p.kw) % p.kh;
    const int ci = row / (p.kw * p.kh);
    const Element* in = src + size_t(ci) * p.h * p.w;
    Column* out = col + row * ld;
    // Output columns whose tap lands inside the input: ow in [in_lo, in_hi).
    const int off_w = kj * p.dil_w - p.pad_w;
    int in_lo = off_w >= 0 ? 0 : (-off_w + p.stride_w - 1) / p.stride_w;
    int in_hi = p.w - off_w <= 0 ? 0 : (p.w - off_w + p.stride_w - 1) / p.stride_w;
    if (in_hi > p.ow) in_hi = p.ow;
    if (in_lo > in_hi) in_lo = in_hi;
    for (int oh = oh_first; oh <= oh_last; ++oh) {
      // The part of this output row inside the block: ow in [ow_begin, ow_end).
      const int ow_begin = oh == oh_first ? static_cast<int>(col_begin % p.ow) : 0;
      const int ow_end = oh == oh_last ? static_cast<int>((col_end - 1) % p.ow) + 1 : p.ow;
      Column* dst = out - ow_begin;  // dst[ow] is this row's entry for output column ow
      out += ow_end - ow_begin;
      const int ih = oh * p.stride_h - p.pad_h + ki * p.dil_h;
      if (ih < 0 || ih >= p.h) {
        std::memset(dst + ow_begin, 0, sizeof(Column) * (ow_end - ow_begin));
        continue;
      }
      const Element* in_row = in + size_t(ih) * p.w;
      const int lo = std::min(std::max(in_lo, ow_begin), ow_end);
      const int hi = std::max(std::min(in_hi, ow_end), lo);
      for (int ow = ow_begin; ow < lo; ++ow) dst[ow] = Column(0);
      if (p.stride_w == 1) {
        if (hi > lo) copy_widened(in_row + lo + off_w, size_t(hi - lo), dst + lo);
      } else {
        for (int ow = lo; ow < hi; ++ow) put_widened(in_row[ow * p.stride_w + off_w], dst + ow);
      }
      for (int ow = hi; ow < ow_end; ++ow) dst[ow] = Column(0);
    }
  }
}

}  // namespace miopen_cpu
