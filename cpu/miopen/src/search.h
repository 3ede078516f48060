// The algorithm search behind miopenFindConvolutionForwardAlgorithm: every applicable algorithm
// that fits the workspace is timed on the caller's buffers and the results are ranked. The C API
// (api.cpp) asks the user find database (find_db.h) first and stores what a search found.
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
  void* y;  // p.n * p.k * p.oh * p.ow elements; holds conv(x, w) after a search
  void* workspace;
  size_t workspace_size;  // bytes
};

// Times every algorithm that applies to p and fits the workspace; returns one result per timed
// algorithm (time in ms, workspace need in bytes), fastest first, equal times in the order of
// preference (none when no algorithm fits), and whether every algorithm that applies was timed
// (only then may the ranking be stored). Throws std::bad_alloc or std::exception on failure.
struct SearchResult {
  std::vector<miopenConvAlgoPerf_t> ranked;
  bool complete;
};
SearchResult search_forward(HandleState& handle, const ConvProblem& p,
                            const SearchBuffers& buffers);

// The workspace that lets the search time every algorithm that applies to p: the largest need
// among them (builds each one's plan).
size_t largest_workspace(const ConvProblem& p);

// Why stored results cannot be used for p (an algorithm that does not apply, a workspace size
// other than the one the library computes for it), or an empty string. Builds the plans of the
// fastest one as its forward call will; the others' from descriptors only (no primitive).
std::string check_stored_results(const ConvProblem& p,
                                 const std::vector<miopenConvAlgoPerf_t>& stored);

}  // namespace miopen_cpu
