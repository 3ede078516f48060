// The process-wide cache of oneDNN plans: bounded, least recently used out first, locked.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>

#include "conv_problem.h"
#include "onednn_plan.h"

namespace miopen_cpu {

// The variable that sets the cache's capacity (plans; 0 keeps none), read once per process.
constexpr const char* kPlanCacheCapacityVariable = "DETECTOR_MIOPEN_PLAN_CACHE_CAPACITY";
// Room for every plan of several networks: YOLOv5n and YOLOv5s have 29 distinct convolutions
// each, and each convolution has at most four plans (Direct and Winograd, each for float and for
// bf16, the type a process does not run held without primitives, only to size the workspace).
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

// The plan of kind for p, built on first use (null: oneDNN has no implementation, which is kept
// too); a caller that asks while another thread builds it waits for that plan. A plan dropped
// from the cache stays alive while a caller holds it. runnable false: any
// plan serves, even one without primitives, and when none is cached one is built and cached
// without them (primitives take most of a plan's building time), so that sizing the workspace
// of a data type that never runs costs little.
std::shared_ptr<const Plan> find_plan(const ConvProblem& p, dnnl::algorithm kind,
                                      dnnl::memory::format_tag band_layout, bool runnable = true);

}  // namespace miopen_cpu
