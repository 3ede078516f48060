#include "plan_cache.h"

#include <mutex>

#include "lru_cache.h"

namespace miopen_cpu {
namespace {

struct PlanKey {
  ConvProblem problem;
  dnnl::algorithm kind;
  bool operator==(const PlanKey& o) const { return problem == o.problem && kind == o.kind; }
};
struct PlanKeyHash {
  size_t operator()(const PlanKey& k) const {
    return ConvProblemHash()(k.problem) * 31 + static_cast<size_t>(k.kind);
  }
};

struct PlanCache {
  std::mutex mutex;
  LruCache<PlanKey, std::shared_ptr<const Plan>, PlanKeyHash> plans{
      plan_cache_capacity(std::getenv(kPlanCacheCapacityVariable))};
};

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const Plan> find_plan(const ConvProblem& p, dnnl::algorithm kind,
                                      dnnl::memory::format_tag band_layout) {
  PlanCache& cache = plan_cache();
  const PlanKey key{p, kind};
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (const auto* plan = cache.plans.get(key)) return *plan;
  }
  // Built outside the lock: creating primitives compiles kernels and takes a while. Another
  // thread may have built the same plan meanwhile; the first one stored is kept.
  std::shared_ptr<const Plan> plan = build_plan(p, kind, band_layout);
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (const auto* stored = cache.plans.get(key)) return *stored;
  cache.plans.put(key, plan);
  return plan;
}

}  // namespace miopen_cpu
