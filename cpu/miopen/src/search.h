// The algorithm search behind miopenFindConvolutionForwardAlgorithm: every applicable algorithm
// that fits the workspace is timed on the caller's buffers and the results are ranked, unless
// the user find database (find_db.h) holds them already.
#pragma once

#include <miopen/miopen.h>

#include <cstddef>
#include <string>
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
// among them, computed by the library (a stored record's sizes are only compared with it; then
// plans are built from descriptors only, or found cached).
size_t forward_workspace_size(const ConvProblem& p, ProblemKind kind);

// Why stored results cannot be used for p (an algorithm that does not apply, a workspace size
// other than the one the library computes for it), or an empty string. Builds the plans of the
// fastest one as its forward call will; the others' from descriptors only (no primitive).
std::string check_stored_results(const ConvProblem& p,
                                 const std::vector<miopenConvAlgoPerf_t>& stored);

}  // namespace miopen_cpu
