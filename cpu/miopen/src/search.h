// The algorithm search behind miopenFindConvolutionForwardAlgorithm: every applicable algorithm
// that fits the workspace is timed on the caller's buffers and the results are ranked, unless
// the user find database (find_db.h) holds them already.
#pragma once

#include <miopen/miopen.h>

#include <cstddef>
#include <vector>

#include "conv_problem.h"
#include "find_db.h"

namespace miopen_cpu {

// The caller's buffers for one search: x and w as given, y and the workspace to be overwritten.
struct SearchBuffers {
  const void* x;  // elements of p.type
  const void* w;
  void* y;  // p.n * p.k * p.oh * p.ow elements; holds conv(x, w) after a search, untouched
            // when the results come from the database
  void* workspace;
  size_t workspace_size;  // bytes
};

// Times every algorithm that applies to p and fits the workspace; returns one result per timed
// algorithm (time in ms, workspace need in bytes), fastest first, equal times in the order of
// preference. Empty when no algorithm fits. A stored record stands in for the timing (its
// results that fit the workspace, in its order); a search that timed every applicable
// algorithm is stored. Throws std::bad_alloc or std::exception on failure.
std::vector<miopenConvAlgoPerf_t> search_forward(HandleState& handle, const ConvProblem& p,
                                                 ProblemKind kind, const SearchBuffers& buffers);

// The workspace that lets the search time every algorithm that applies to p: the largest need
// among them, from the stored record when there is one (then no oneDNN plan is built).
size_t forward_workspace_size(const ConvProblem& p, ProblemKind kind);

}  // namespace miopen_cpu
