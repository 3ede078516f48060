// The oneDNN algorithms' side of the algorithm interface: each call finds the problem's plan
// (plan_cache.h) and runs it in bands or whole (onednn_forward.h).
#include "onednn_conv.h"

#include <stdexcept>

#include "onednn_forward.h"
#include "plan_cache.h"

namespace miopen_cpu {

std::shared_ptr<const Plan> OneDnnConvolution::plan_for(const ConvProblem& p) const {
  std::shared_ptr<const Plan> plan = find_plan(p, kind_, band_layout_);
  if (!plan) throw std::logic_error("no oneDNN implementation for this convolution");
  return plan;
}

bool OneDnnConvolution::applies(const ConvProblem& p) const {
  return find_plan(p, kind_, band_layout_) != nullptr;
}

size_t OneDnnConvolution::workspace_size(const ConvProblem& p) const {
  std::shared_ptr<const Plan> plan = find_plan(p, kind_, band_layout_);
  return plan ? plan->total : 0;
}

double OneDnnConvolution::time_forward(HandleState& handle, const ConvProblem& p, const float* x,
                                       const float* w, float* y, void* workspace,
                                       double bound_ms) const {
  const std::shared_ptr<const Plan> plan = plan_for(p);
  // The whole-tensor plan is one oneDNN call, which cannot stop part-way.
  if (!plan->banded) return ConvAlgorithm::time_forward(handle, p, x, w, y, workspace, bound_ms);
  TrialClock clock(int64_t(p.n) * p.oh, bound_ms);
  forward_banded(*plan, p, x, w, y, 1.0f, 0.0f, static_cast<char*>(workspace), &clock);
  return clock.time_ms();
}

void OneDnnConvolution::forward(HandleState&, const ConvProblem& p, const float* x, const float* w,
                                float* y, float alpha, float beta, void* workspace) const {
  const std::shared_ptr<const Plan> plan = plan_for(p);
  char* ws = static_cast<char*>(workspace);
  if (plan->banded)
    forward_banded(*plan, p, x, w, y, alpha, beta, ws, nullptr);
  else
    forward_whole(*plan, p, x, w, y, alpha, beta, ws);
}

}  // namespace miopen_cpu
