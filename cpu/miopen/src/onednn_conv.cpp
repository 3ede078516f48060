// The oneDNN algorithms' side of the algorithm interface: each call finds the problem's plan
// (plan_cache.h) and runs it in bands or whole (onednn_forward.h).
#include "onednn_conv.h"

#include <algorithm>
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
  return find_plan(p.with_type(miopenFloat), kind_, band_layout_, p.type == miopenFloat) != nullptr;
}

// The problem's own type sizes a plan that runs; the other one's is only sized.
size_t OneDnnConvolution::workspace_size(const ConvProblem& p) const {
  size_t need = 0;
  for (miopenDataType_t type : {miopenFloat, miopenBFloat16}) {
    const std::shared_ptr<const Plan> plan =
        find_plan(p.with_type(type), kind_, band_layout_, type == p.type);
    if (plan) need = std::max(need, plan->total);
  }
  return need;
}

// A plan without primitives has the full plan's descriptors and workspace layout.
std::optional<size_t> OneDnnConvolution::checked_need(const ConvProblem& p) const {
  if (!find_plan(p.with_type(miopenFloat), kind_, band_layout_, false)) return std::nullopt;
  size_t need = 0;
  for (miopenDataType_t type : {miopenFloat, miopenBFloat16})
    if (const auto plan = find_plan(p.with_type(type), kind_, band_layout_, false))
      need = std::max(need, plan->total);
  return need;
}

void OneDnnConvolution::prepare(const ConvProblem& p) const {
  if (applies(p)) workspace_size(p);
}

double OneDnnConvolution::time_forward(HandleState& handle, const ConvProblem& p, const void* x,
                                       const void* w, void* y, void* workspace,
                                       double bound_ms) const {
  const std::shared_ptr<const Plan> plan = plan_for(p);
  // The whole-tensor plan is one oneDNN call, which cannot stop part-way.
  if (!plan->banded) return ConvAlgorithm::time_forward(handle, p, x, w, y, workspace, bound_ms);
  TrialClock clock(int64_t(p.n) * p.oh, bound_ms);
  forward_banded(*plan, p, x, w, y, 1.0f, 0.0f, static_cast<char*>(workspace), &clock);
  return clock.time_ms();
}

void OneDnnConvolution::forward(HandleState&, const ConvProblem& p, const void* x, const void* w,
                                void* y, float alpha, float beta, void* workspace) const {
  const std::shared_ptr<const Plan> plan = plan_for(p);
  char* ws = static_cast<char*>(workspace);
  if (plan->banded)
    forward_banded(*plan, p, x, w, y, alpha, beta, ws, nullptr);
  else
    forward_whole(*plan, p, x, w, y, alpha, beta, ws);
}

}  // namespace miopen_cpu
