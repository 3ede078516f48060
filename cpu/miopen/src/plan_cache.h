// The process-wide caches of plans, both bounded (least recently used out first) and locked:
// oneDNN plans per problem, algorithm kind and compute type, and the forward call's resolved
// plans per problem and algorithm value.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>

#include "conv_entry.h"
#include "conv_problem.h"
#include "onednn_plan.h"

namespace miopen_cpu {

// The variable that sets each cache's capacity (plans; 0 keeps none), read once per process.
constexpr const char* kPlanCacheCapacityVariable = "DETECTOR_MIOPEN_PLAN_CACHE_CAPACITY";
// Room for every plan of several networks: YOLOv5n and YOLOv5s have 29 distinct convolutions
// each, and each convolution has at most five oneDNN plans (Direct in float, bf16 and bf16
// widened, Winograd in float and bf16 widened, those of the type a process does not run held
// without primitives, only to size the workspace) and three resolved plans per type.
constexpr size_t kDefaultPlanCacheCapacity = 512;

// The capacity that the variable's value (null when unset) asks for: a decimal count, or the
// default when the value is unset, empty or not a count.
inline size_t plan_cache_capacity(const char* value) {
  if (!value || !*value) return kDefaultPlanCacheCapacity;
  char* end = nullptr;
  errno = 0;
  const long long count = std::strtoll(value, &end, 10);
  if (*end != '\0' || count < 0 || errno == ERANGE) return kDefaultPlanCacheCapacity;
  return static_cast<size_t>(count);
}

// The plan of kind for p computing in `compute` (build_plan), built on first use (null: oneDNN
// has no implementation, which is kept too); a caller that asks while another thread builds it
// waits for that plan. A plan dropped from the cache stays alive while a caller holds it.
// runnable false: any plan serves, even one without primitives, and when none is cached one is
// built and cached without them (primitives take most of a plan's building time), so that
// sizing the workspace of an entry that never runs costs little; runnable true: a plan cached
// without primitives gets them (with_primitives), its descriptors unchanged.
std::shared_ptr<const Plan> find_plan(const ConvProblem& p, dnnl::algorithm kind,
                                      dnnl::memory::format_tag band_layout,
                                      dnnl::memory::data_type compute, bool runnable);

// What the forward call runs for one problem and algorithm value.
struct ResolvedPlan {
  const ConvEntry* entry = nullptr;  // null: no allowed entry of the algorithm applies
  size_t need = 0;                   // the algorithm's workspace need (algorithm_need)
  std::shared_ptr<const ConvPlan> plan;
};

// The resolved plan of (p, algo) under the entries allowed now: one locked look-up once
// resolved. The first time: the entry the last search or record chose for it (choose_entry),
// else the first allowed entry of algo in the list that applies; its plan built, the
// algorithm's need computed. Throws std::bad_alloc, dnnl::error or std::exception.
ResolvedPlan resolved_plan(const ConvProblem& p, miopenConvFwdAlgorithm_t algo);

// Makes e the entry that the forward call runs for (p, e.algo()) while every entry is allowed:
// the search's fastest entry of that algorithm, or a record's. Its plan is built when the
// forward call first asks for it.
void choose_entry(const ConvProblem& p, const ConvEntry& e);

}  // namespace miopen_cpu
