// The entries' names, algorithms and data types in the list's order (conv_entries() in
// conv_entry.h): the names that find-database records hold and DETECTOR_MIOPEN_ENTRIES takes.
// Header-only, so that tests and benchmarks can force each entry by name; the list checks itself
// against this table when it is first used.
#pragma once

#include <miopen/miopen.h>

namespace miopen_cpu {

struct EntryName {
  const char* name;
  miopenConvFwdAlgorithm_t algo;
  miopenDataType_t type;
  // Applies only where oneDNN's instruction set has bf16 instructions (native_bf16 in bf16.h).
  bool bf16_instructions;
};

inline constexpr EntryName kEntryNames[] = {
    {"direct_f32", miopenConvolutionFwdAlgoDirect, miopenFloat, false},
    {"direct_bf16", miopenConvolutionFwdAlgoDirect, miopenBFloat16, true},
    {"direct_bf16_as_f32", miopenConvolutionFwdAlgoDirect, miopenBFloat16, false},
    {"gemm_f32", miopenConvolutionFwdAlgoGEMM, miopenFloat, false},
    {"gemm_bf16_pointwise", miopenConvolutionFwdAlgoGEMM, miopenBFloat16, true},
    {"gemm_bf16_unfolded", miopenConvolutionFwdAlgoGEMM, miopenBFloat16, true},
    {"gemm_bf16_matmul", miopenConvolutionFwdAlgoGEMM, miopenBFloat16, true},
    {"gemm_bf16_unfolded_matmul", miopenConvolutionFwdAlgoGEMM, miopenBFloat16, true},
    {"gemm_bf16_as_f32", miopenConvolutionFwdAlgoGEMM, miopenBFloat16, false},
    {"winograd_f32", miopenConvolutionFwdAlgoWinograd, miopenFloat, false},
    {"winograd_bf16_as_f32", miopenConvolutionFwdAlgoWinograd, miopenBFloat16, false},
};

}  // namespace miopen_cpu
