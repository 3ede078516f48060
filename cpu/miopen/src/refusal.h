// Why a call was refused: one catalogue of reasons and the one function that reports them.
//
// Every status other than success that the C API returns is reported through refuse(), which
// writes one line to standard error, MIOpen-style:
//   MIOpen Error: <function>: <bad parameter|not implemented|...>: <reason with its values>
// MIOpen's MIOPEN_LOG_LEVEL decides, with MIOpen's meaning: unset, 0 or not a number -> 4 (errors
// and warnings), 1 quiet, 2 fatal errors only, 3 errors, 4 and up errors and more. Refusals are
// errors, so they show at 3 and up. Checks made while choosing algorithms are not refusals and
// never come here; nor does any call that succeeds.
#pragma once

#include <miopen/miopen.h>

namespace miopen_cpu {

// The reasons, as printf formats whose arguments are the values that were wrong.
#define MIOPEN_CPU_NULL_ARG "%s is null"
#define MIOPEN_CPU_UNSET_DESC "%s descriptor was never set"
#define MIOPEN_CPU_BAD_TYPE "data type %d is not a miopenDataType_t"
#define MIOPEN_CPU_BAD_MODE "convolution mode %d is not a miopenConvolutionMode_t"
#define MIOPEN_CPU_BAD_SIZES "tensor sizes %d x %d x %d x %d: each must be at least 1"
#define MIOPEN_CPU_TOO_LARGE "tensor sizes %d x %d x %d x %d: more than INT_MAX elements"
#define MIOPEN_CPU_BAD_GEOMETRY \
  "pad %d x %d, stride %d x %d, dilation %d x %d: pads must be >= 0, strides and dilations >= 1"
#define MIOPEN_CPU_BAD_GROUPS "group count %d is below 1"
#define MIOPEN_CPU_BAD_REQUEST "requested algorithm count %d is below 1"
#define MIOPEN_CPU_CHANNELS "filter channels %d x groups %d != input channels %d"
#define MIOPEN_CPU_TRANSPOSE_CHANNELS \
  "transposed filter's input channels %d != input channels %d, or not a multiple of groups %d"
#define MIOPEN_CPU_GROUP_OUTPUTS "filter outputs %d are not a multiple of groups %d"
#define MIOPEN_CPU_EMPTY_OUTPUT                                                                   \
  "output %lld x %lld is empty or too large (input %d x %d, filter %d x %d, pad %d x %d, stride " \
  "%d x %d, dilation %d x %d)"
#define MIOPEN_CPU_OUTPUT_MISMATCH \
  "output descriptor %d x %d x %d x %d != computed output %lld x %lld x %lld x %lld"
#define MIOPEN_CPU_TYPE \
  "data types x %d, w %d, y %d: only miopenFloat (1) and miopenBFloat16 (5) are computed"
#define MIOPEN_CPU_MIXED_TYPES \
  "data types x %d, w %d, y %d differ: a call's three tensors share one"
#define MIOPEN_CPU_TRANSPOSE_MODE "the transpose mode is not computed"
#define MIOPEN_CPU_UNKNOWN_ALGO "forward algorithm %d is not implemented"
#define MIOPEN_CPU_ALGO_NOT_APPLICABLE "forward algorithm %d does not apply to this problem"
#define MIOPEN_CPU_SMALL_WORKSPACE \
  "workspace of %zu bytes at %p: forward algorithm %d needs %zu bytes"
#define MIOPEN_CPU_NO_ENTRY_ALLOWED \
  "no implementation that DETECTOR_MIOPEN_ENTRIES allows (%s) applies to this problem"
#define MIOPEN_CPU_NO_ALGO_FITS \
  "no applicable algorithm fits the workspace of %zu bytes at %p (the smallest needs %zu)"
#define MIOPEN_CPU_OUT_OF_MEMORY "out of host memory"
#define MIOPEN_CPU_EXCEPTION "%s"

// Reports why `function` refuses a call with `status` (see above) and returns status.
miopenStatus_t refuse(miopenStatus_t status, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// MIOpen's logging levels: errors show from 3 up, warnings from 4 up (4 being the default).
constexpr int kLogLevelErrors = 3;
constexpr int kLogLevelWarnings = 4;

// MIOPEN_LOG_LEVEL as read now, with 0 and anything unreadable taken as the default, 4.
int log_level();

}  // namespace miopen_cpu
