// Instruction-set variants of the kernels' inner loops (internal to ops.cc and its variants).
//
// The library runs on any x86-64; its transcendental loops come in three builds, chosen once
// per process: the baseline (SSE2), x86-64-v3 (AVX2 + FMA) and x86-64-v4 (AVX-512 F/BW/DQ/VL).
#pragma once

#include <cstdint>

namespace detector::kernels::isa {

enum class Level { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

// The level the kernels use: the highest the CPU and the OS support, capped by the
// environment variable DETECTOR_KERNELS_ISA ("baseline", "avx2" or "avx512"; anything else is
// ignored) so that tests and benchmarks can run each variant. Read once per process.
Level active();

// The x86-64-v4 inner loops; call only when active() is kAvx512. Same contracts as the
// portable loops in ops.cc:
// row[j] = (row[j] + bias) * sigmoid(row[j] + bias) for j < n, in place.
void silu_row_avx512(float* row, float bias, int64_t n);
// row[j] += bias for j < n.
void bias_row_avx512(float* row, float bias, int64_t n);
// `count` consecutive cells of one anchor's grid starting at cell `first` (= y x width + x):
// channel k of cell first + c at in[k * plane + c]; writes row c (outputs floats) at
// out + c * outputs. See yolo_level in ops.h for the row's formulas.
void yolo_cells_avx512(const float* in, int64_t plane, int64_t first, int64_t count, int64_t width,
                       int64_t outputs, float stride, const float* anchor, float* out);

}  // namespace detector::kernels::isa
