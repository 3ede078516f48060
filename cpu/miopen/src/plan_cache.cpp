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

// The cached plan of key when it serves: any plan (or none) to size the workspace, a runnable one
// (or none) to run. Sets *found when the key is cached and serves.
std::shared_ptr<const Plan> cached(PlanCache& cache, const PlanKey& key, bool runnable,
                                   bool* found) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto* plan = cache.plans.get(key);
  *found = plan && (!runnable || !*plan || (*plan)->runnable);
  return *found ? *plan : nullptr;
}

}  // namespace

std::shared_ptr<const Plan> find_plan(const ConvProblem& p, dnnl::algorithm kind,
                                      dnnl::memory::format_tag band_layout, bool runnable) {
  PlanCache& cache = plan_cache();
  const PlanKey key{p, kind};
  bool found = false;
  if (auto plan = cached(cache, key, runnable, &found); found) return plan;
  // Built outside the lock: creating primitives compiles kernels and takes a while. Another
  // thread may have built the same plan meanwhile; the first one stored that serves is kept.
  std::shared_ptr<const Plan> plan = build_plan(p, kind, band_layout, runnable);
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (const auto* stored = cache.plans.get(key))
    if (!runnable || !*stored || (*stored)->runnable) return *stored;
  cache.plans.put(key, plan);
  return plan;
}

}  // namespace miopen_cpu
