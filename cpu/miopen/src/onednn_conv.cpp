// The oneDNN entries: each finds the problem's plan in the plan cache (plan_cache.h); the plan
// runs itself in bands or whole (onednn_forward.h).
#include "onednn_conv.h"

#include <stdexcept>

#include "bf16.h"
#include "plan_cache.h"

namespace miopen_cpu {

std::optional<size_t> OneDnnEntry::need(const ConvProblem& p) const {
  if (p.type != type()) return std::nullopt;
  if (compute_ == dnnl::memory::data_type::bf16 && !native_bf16()) return std::nullopt;
  const std::shared_ptr<const Plan> plan = find_plan(p, kind_, band_layout_, compute_, false);
  if (!plan) return std::nullopt;
  return plan->total;
}

std::shared_ptr<const ConvPlan> OneDnnEntry::plan(const ConvProblem& p) const {
  std::shared_ptr<const Plan> plan = find_plan(p, kind_, band_layout_, compute_, true);
  if (!plan) throw std::logic_error(std::string(name()) + " does not apply to this convolution");
  return plan;
}

}  // namespace miopen_cpu
