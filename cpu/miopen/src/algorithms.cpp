// The ordered lists of forward algorithms, the default trial timing, and the problem's hash for
// per-shape caches.
#include <functional>

#include "conv_problem.h"

namespace miopen_cpu {

bool ConvProblem::operator==(const ConvProblem& o) const {
  return type == o.type && n == o.n && c == o.c && h == o.h && w == o.w && k == o.k && kh == o.kh &&
         kw == o.kw && oh == o.oh && ow == o.ow && pad_h == o.pad_h && pad_w == o.pad_w &&
         stride_h == o.stride_h && stride_w == o.stride_w && dil_h == o.dil_h && dil_w == o.dil_w &&
         groups == o.groups;
}

size_t ConvProblemHash::operator()(const ConvProblem& p) const {
  size_t seed = std::hash<int>()(int(p.type));
  for (int v : {p.n, p.c, p.h, p.w, p.k, p.kh, p.kw, p.oh, p.ow, p.pad_h, p.pad_w, p.stride_h,
                p.stride_w, p.dil_h, p.dil_w, p.groups})
    seed ^= std::hash<int>()(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

const std::vector<const ConvAlgorithm*>& conv_algorithms() {
  static const std::vector<const ConvAlgorithm*> list = {&direct_algorithm(), &gemm_algorithm(),
                                                         &winograd_algorithm()};
  return list;
}

const std::vector<const ConvAlgorithm*>& conv_algorithms_trial_order(const ConvProblem& p) {
  // A pointwise problem is a plain matrix product for GEMM (nothing to unfold), which usually
  // wins it; any other goes to Direct first, which usually wins or comes close. Every later
  // trial stops once past the best time so far (GEMM after a block, Direct and Winograd in bands
  // after a band).
  static const std::vector<const ConvAlgorithm*> pointwise = {
      &gemm_algorithm(), &direct_algorithm(), &winograd_algorithm()};
  static const std::vector<const ConvAlgorithm*> other = {&direct_algorithm(),
                                                          &winograd_algorithm(), &gemm_algorithm()};
  return p.is_pointwise() ? pointwise : other;
}

double ConvAlgorithm::time_forward(HandleState& handle, const ConvProblem& p, const void* x,
                                   const void* w, void* y, void* workspace, double bound_ms) const {
  TrialClock clock(1, bound_ms);
  forward(handle, p, x, w, y, 1.0f, 0.0f, workspace);
  clock.piece_done(1);
  return clock.time_ms();
}

std::optional<size_t> ConvAlgorithm::checked_need(const ConvProblem& p) const {
  if (!applies(p)) return std::nullopt;
  return workspace_size(p);
}

const ConvAlgorithm* find_conv_algorithm(int id) {
  for (const ConvAlgorithm* algo : conv_algorithms())
    if (int(algo->id()) == id) return algo;
  return nullptr;
}

}  // namespace miopen_cpu
