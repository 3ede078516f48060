// The algorithm search behind miopenFindConvolutionForwardAlgorithm: every allowed entry that
// applies and whose algorithm's workspace fits is timed on the caller's buffers, and each
// algorithm's fastest entry ranks for it. The C API (api.cpp) asks the user find database
// (find_db.h) first and stores what a search found.
#pragma once

#include <miopen/miopen.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "conv_entry.h"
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

// Times every entry of p's type that `allowed` allows, that applies to p and whose algorithm's
// workspace need fits the workspace; returns one result per algorithm (its fastest entry's time,
// the algorithm's need), fastest first, equal times in the list's order (none when nothing
// fits), and whether every allowed entry that applies was timed (only then, and with every entry
// allowed, may the ranking be stored). Throws std::bad_alloc or std::exception on failure.
struct SearchResult {
  std::vector<RankedResult> ranked;
  bool complete;
};
SearchResult search_forward(const ConvProblem& p, const SearchBuffers& buffers, EntryMask allowed);

// Times within this factor of the fastest of their group count as equal (why: search.cpp).
constexpr double kTieFactor = 1.05;

// The order in which timed entries rank, given each one's time and position in the list: fastest
// first, except that entries within kTieFactor of the fastest of their group (the first entry
// not yet placed) rank in the list's order and report that fastest time. Returns each entry's
// index into `times` with the time it reports, in ranking order.
inline std::vector<std::pair<size_t, double>> rank_with_ties(const std::vector<double>& times,
                                                             const std::vector<int>& positions) {
  std::vector<std::pair<size_t, double>> order;
  for (size_t i = 0; i < times.size(); ++i) order.push_back({i, times[i]});
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  for (size_t group = 0; group < order.size();) {
    const double fastest = order[group].second;
    size_t end = group + 1;
    while (end < order.size() && order[end].second <= kTieFactor * fastest) ++end;
    std::stable_sort(order.begin() + group, order.begin() + end, [&](const auto& a, const auto& b) {
      return positions[a.first] < positions[b.first];
    });
    for (size_t i = group; i < end; ++i) order[i].second = fastest;
    group = end;
  }
  return order;
}

// The workspace that lets the search time every entry that applies to p: the largest of the
// algorithms' needs (descriptors only).
size_t largest_workspace(const ConvProblem& p);
// The smallest of the needs of the algorithms that apply to p (for the search's refusal).
size_t smallest_workspace(const ConvProblem& p);

// Why stored results cannot be used for p, or an empty string. The first result, the one the
// forward call runs, must name an entry that applies to p, with the workspace need that the
// library computes for its algorithm (descriptors, or plans built: no primitive is made). The
// others are taken as they are: the forward call that asks for one resolves it as any call
// does, and refuses a workspace smaller than the library's own need.
std::string check_record(const ConvProblem& p, const std::vector<RankedResult>& stored);

}  // namespace miopen_cpu
