// The plan cache's policy: least recently used out first, its capacity from the environment.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../src/lru_cache.h"
#include "../src/plan_cache.h"

namespace miopen_test {
namespace {

using Cache = miopen_cpu::LruCache<int, std::string, std::hash<int>>;

// Gathers the keys in the order for_each_key visits them, so a step's expected list is compared in
// that exact order.
std::vector<int> keys(const Cache& cache) {
  std::vector<int> out;
  cache.for_each_key([&](int k) { out.push_back(k); });
  return out;
}

// Each step touches the cache, then the keys from the most to the least recently used.
TEST(PlanCache, DropsTheLeastRecentlyUsedFirst) {
  Cache cache(3);
  struct Step {
    const char* what;
    std::function<void()> touch;
    std::vector<int> keys;
  };
  // The steps share one cache of capacity 3 and run in order, so each expected list depends on
  // every step before it; for example, after the hit on 1 the order is {1, 3, 2}, and putting 4
  // then drops 2 from the tail.
  const Step steps[] = {
      {"fill", [&] { cache.put(1, "a"), cache.put(2, "b"), cache.put(3, "c"); }, {3, 2, 1}},
      {"a hit makes 1 the most recent", [&] { ASSERT_NE(cache.get(1), nullptr); }, {1, 3, 2}},
      {"a miss changes nothing", [&] { EXPECT_EQ(cache.get(9), nullptr); }, {1, 3, 2}},
      {"full: 2 goes", [&] { cache.put(4, "d"); }, {4, 1, 3}},
      {"a replaced value is the most recent", [&] { cache.put(3, "C"); }, {3, 4, 1}},
      {"full: 1 goes", [&] { cache.put(5, "e"); }, {5, 3, 4}},
  };
  for (const Step& s : steps) {
    s.touch();
    EXPECT_EQ(keys(cache), s.keys) << s.what;
  }
  // 2 was dropped by the put of 4, and 3 must return the value written last, "C", not "c".
  EXPECT_EQ(cache.get(2), nullptr);
  ASSERT_NE(cache.get(3), nullptr);
  EXPECT_EQ(*cache.get(3), "C");
  EXPECT_EQ(cache.size(), 3u);
}

// With no room at all, a put stores nothing rather than holding one entry.
TEST(PlanCache, CapacityZeroKeepsNothing) {
  Cache cache(0);
  cache.put(1, "a");
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(PlanCache, CapacityComesFromTheVariable) {
  const size_t def = miopen_cpu::kDefaultPlanCacheCapacity;
  const struct {
    const char* value;
    size_t capacity;
  } rows[] = {{nullptr, def}, {"", def},    {"64", 64},    {"0", 0},
              {"-3", def},    {"12x", def}, {"lots", def}, {"99999999999999999999999", def}};
  // Only a complete decimal number is taken, and "0" is one of them; a null (unset), empty,
  // negative, trailing-text, non-numeric or too-large value falls back to the default.
  for (const auto& r : rows)
    EXPECT_EQ(miopen_cpu::plan_cache_capacity(r.value), r.capacity)
        << (r.value ? r.value : "unset");
}

}  // namespace
}  // namespace miopen_test
