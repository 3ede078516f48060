// bfloat16 elements: the upper 16 bits of a float32. Widening is exact; narrowing rounds to
// nearest even, keeps infinities and turns every NaN into a quiet NaN (never an infinity): the
// project's one conversion (common/include/detector/bf16.h). The library always computes in
// float32 and rounds an output to bfloat16 once.
#pragma once

#include <detector/bf16.h>
#include <miopen/miopen.h>

#include <cstddef>
#include <cstdint>

namespace miopen_cpu {

using bf16_t = uint16_t;

// Bytes of one element of a computed data type (miopenFloat or miopenBFloat16).
inline size_t element_size(miopenDataType_t type) { return type == miopenBFloat16 ? 2 : 4; }

// Widening (exact) and rounding (to nearest even), shared with the model compiler and kernels.
using detector::bf16_from_float;
using detector::float_from_bf16;

// out[i] = in[i] widened, for count elements.
void bf16_to_float(const bf16_t* in, size_t count, float* out);
// bf16_to_float on all cores (OpenMP), for large counts.
void bf16_to_float_parallel(const bf16_t* in, size_t count, float* out);
// out[i] = in[i] rounded, for count elements.
void float_to_bf16(const float* in, size_t count, bf16_t* out);

// Whether the instruction set oneDNN uses (after any ONEDNN_MAX_CPU_ISA cap) has bfloat16
// instructions: AVX-512 with bf16 or any level above it. Below it oneDNN only emulates bf16
// convolutions (at about a third of the float speed) or has none, so the library converts.
bool native_bf16();

}  // namespace miopen_cpu
