#include "plan_cache.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "lru_cache.h"

namespace miopen_cpu {
namespace {

// ---- oneDNN plans ----

struct PlanKey {
  ConvProblem problem;
  dnnl::algorithm kind;
  dnnl::memory::data_type compute;
  bool operator==(const PlanKey& o) const {
    return problem == o.problem && kind == o.kind && compute == o.compute;
  }
};
struct PlanKeyHash {
  size_t operator()(const PlanKey& k) const {
    return (ConvProblemHash()(k.problem) * 31 + static_cast<size_t>(k.kind)) * 31 +
           static_cast<size_t>(k.compute);
  }
};

struct PlanCache {
  std::mutex mutex;
  LruCache<PlanKey, std::shared_ptr<const Plan>, PlanKeyHash> plans{
      plan_cache_capacity(std::getenv(kPlanCacheCapacityVariable))};
  // Keys whose plan some thread is building now; `built` wakes whoever waits for one.
  std::vector<PlanKey> building;
  std::condition_variable built;
};

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

// Whether a cached plan (or none: no implementation) serves: any to size the workspace, a
// runnable one (or none) to run.
bool serves(const std::shared_ptr<const Plan>& plan, bool runnable) {
  return !runnable || !plan || plan->runnable;
}

bool is_building(const PlanCache& cache, const PlanKey& key) {
  return std::find(cache.building.begin(), cache.building.end(), key) != cache.building.end();
}

void stop_building(PlanCache& cache, const PlanKey& key) {
  cache.building.erase(std::find(cache.building.begin(), cache.building.end(), key));
}

// ---- Resolved plans ----

struct ResolvedKey {
  ConvProblem problem;
  miopenConvFwdAlgorithm_t algo;
  EntryMask allowed;
  bool operator==(const ResolvedKey& o) const {
    return problem == o.problem && algo == o.algo && allowed == o.allowed;
  }
};
struct ResolvedKeyHash {
  size_t operator()(const ResolvedKey& k) const {
    return (ConvProblemHash()(k.problem) * 31 + static_cast<size_t>(k.algo)) * 31 + k.allowed;
  }
};

// A resolved plan, or only the entry chosen for it (plan null) until the forward call asks.
struct ResolvedCache {
  std::mutex mutex;
  LruCache<ResolvedKey, ResolvedPlan, ResolvedKeyHash> plans{
      plan_cache_capacity(std::getenv(kPlanCacheCapacityVariable))};
};

ResolvedCache& resolved_cache() {
  static ResolvedCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const Plan> find_plan(const ConvProblem& p, dnnl::algorithm kind,
                                      dnnl::memory::format_tag band_layout,
                                      dnnl::memory::data_type compute, bool runnable) {
  PlanCache& cache = plan_cache();
  const PlanKey key{p, kind, compute};
  std::unique_lock<std::mutex> lock(cache.mutex);
  // A plan another thread is building (the start-up thread, say) is waited for, not built twice.
  std::shared_ptr<const Plan> described;
  for (;;) {
    if (const auto* plan = cache.plans.get(key)) {
      if (serves(*plan, runnable)) return *plan;
      described = *plan;
    }
    if (!is_building(cache, key)) break;
    cache.built.wait(lock);
  }
  // Built outside the lock: creating primitives compiles kernels and takes a while.
  cache.building.push_back(key);
  lock.unlock();
  std::shared_ptr<const Plan> plan;
  std::exception_ptr failure;
  try {
    plan = described ? with_primitives(*described)
                     : build_plan(p, kind, band_layout, compute, runnable);
  } catch (...) {
    failure = std::current_exception();
  }
  // Built or not, the key is no longer being built: whoever waits looks again.
  lock.lock();
  stop_building(cache, key);
  // No other thread built this key meanwhile (they wait for it), so the plan replaces at most
  // the one it completes.
  if (!failure) cache.plans.put(key, plan);
  lock.unlock();
  cache.built.notify_all();
  if (failure) std::rethrow_exception(failure);
  return plan;
}

ResolvedPlan resolved_plan(const ConvProblem& p, miopenConvFwdAlgorithm_t algo) {
  ResolvedCache& cache = resolved_cache();
  const ResolvedKey key{p, algo, allowed_entries()};
  const ConvEntry* chosen = nullptr;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (const ResolvedPlan* r = cache.plans.get(key)) {
      if (r->plan || !r->entry) return *r;
      chosen = r->entry;
    }
  }
  // Resolved outside the lock: plans may have to be built.
  ResolvedPlan r;
  if (chosen && chosen->need(p)) r.entry = chosen;
  for (const ConvEntry* e : conv_entries()) {
    if (r.entry) break;
    if (e->algo() == algo && e->type() == p.type && allows(key.allowed, *e) && e->need(p))
      r.entry = e;
  }
  if (r.entry) {
    r.need = algorithm_need(p, algo).value_or(0);
    r.plan = r.entry->plan(p);
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.plans.put(key, r);
  return r;
}

void choose_entry(const ConvProblem& p, const ConvEntry& e) {
  ResolvedCache& cache = resolved_cache();
  const ResolvedKey key{p, e.algo(), kAllEntries};
  std::lock_guard<std::mutex> lock(cache.mutex);
  const ResolvedPlan* r = cache.plans.get(key);
  if (r && r->entry == &e) return;
  cache.plans.put(key, ResolvedPlan{&e, 0, nullptr});
}

}  // namespace miopen_cpu
