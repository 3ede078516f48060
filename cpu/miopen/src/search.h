// The algorithm search behind miopenFindConvolutionForwardAlgorithm: every applicable algorithm
// that fits the workspace is timed on the caller's buffers and the results are ranked.
#pragma once

#include <miopen/miopen.h>

#include <cstddef>
#include <vector>

#include "conv_problem.h"

namespace miopen_cpu {

// The caller's buffers for one search: x and w as given, y and the workspace to be overwritten.
struct SearchBuffers {
  const float* x;
  const float* w;
  float* y;  // p.n * p.k * p.oh * p.ow elements; holds conv(x, w) afterwards
  void* workspace;
  size_t workspace_size;  // bytes
};

// Times every algorithm that applies to p and fits the workspace; returns one result per timed
// algorithm (time in ms, workspace need in bytes), fastest first, equal times in the order of
// preference. Empty when no algorithm fits. Throws std::bad_alloc or std::exception on failure.
std::vector<miopenConvAlgoPerf_t> search_forward(HandleState& handle, const ConvProblem& p,
                                                 const SearchBuffers& buffers);

}  // namespace miopen_cpu
