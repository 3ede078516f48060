// What the extension adds to a convolution: the cache operations on a full per-thread cache, and
// a cache hit of the forward routine against the bare library call it ends in.
//   build/src/runtime/contrib/miopen/tests/extension_bench
#include <benchmark/benchmark.h>
#include <miopen/miopen.h>

#include <vector>

#include "conv_test_util.h"
#include "miopen_utils.h"

namespace {

using tvm::contrib::miopen::ConvEntry;
using tvm::contrib::miopen::lru_unordered_map;
using tvm::contrib::miopen::MIOpenThreadEntry;
using tvm::contrib::miopen::vector_hash;
using Cache = lru_unordered_map<std::vector<int>, ConvEntry::PerfFwdResultParams, vector_hash>;

// A 19-integer key shaped like the forward routine's, distinct for each i.
std::vector<int> MakeKey(int i) {
  return {1, 64, 80, 80, 64, 64, 3, 3, 1, 64, 80, 80, 1, 1, 1, 1, 1, 1, i};
}

void FillCache(Cache* cache) {
  for (int i = 0; cache->size() < cache->capacity(); ++i) cache->put(MakeKey(i), {});
}

void BM_CacheContainsAndGet(benchmark::State& state) {
  Cache cache(ConvEntry::kPerfCacheCapacity);
  FillCache(&cache);
  int i = 0;
  for (auto _ : state) {
    const std::vector<int> key = MakeKey(i++ % 10000);
    if (cache.contains(key)) benchmark::DoNotOptimize(cache.get(key));
  }
}
BENCHMARK(BM_CacheContainsAndGet);

void BM_CachePutEvicting(benchmark::State& state) {
  Cache cache(ConvEntry::kPerfCacheCapacity);
  FillCache(&cache);
  int i = 10000;
  for (auto _ : state) cache.put(MakeKey(i++), {});
}
BENCHMARK(BM_CachePutEvicting);

// Small problems, where the routine's own work shows most.
const conv_test::Conv kProblems[] = {
    {1, 16, 20, 20, 16, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0},
    {1, 64, 20, 20, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 0},
};

void BM_ForwardRoutineHit(benchmark::State& state) {
  const conv_test::Conv& p = kProblems[state.range(0)];
  conv_test::ConvTensors t(p);
  conv_test::Forward(p, t);  // the miss: searches and stores
  for (auto _ : state) conv_test::Forward(p, t);
}
BENCHMARK(BM_ForwardRoutineHit)->DenseRange(0, 1);

// The same convolution as one miopenConvolutionForward call with the stored algorithm.
void BM_BareLibraryForward(benchmark::State& state) {
  const conv_test::Conv& p = kProblems[state.range(0)];
  conv_test::ConvTensors t(p);
  conv_test::Forward(p, t);  // leaves the descriptors and workspace set for p
  MIOpenThreadEntry* thread = MIOpenThreadEntry::ThreadLocal();
  ConvEntry& e = thread->conv_entry;
  const size_t memory = e.perf_cache.get(p.key()).memory;
  const float alpha = 1.0f, beta = 0.0f;
  for (auto _ : state) {
    miopenConvolutionForward(thread->handle, &alpha, e.input_desc, t.x.tensor.data, e.filter_desc,
                             t.w.tensor.data, e.conv_desc, e.fwd_algo, &beta, e.output_desc,
                             t.y.tensor.data, e.workspace, memory);
  }
}
BENCHMARK(BM_BareLibraryForward)->DenseRange(0, 1);

}  // namespace

BENCHMARK_MAIN();
