// What fresh anonymous memory costs at its first write on this machine: 4 KB pages faulted one by
// one, committed first (MADV_POPULATE_WRITE) and then written, and the same on 2 MB pages. The
// figures behind host_pages.h's choice of huge pages; results of record in bench/README.md.
//   build/host_memory/bench/first_touch_bench
#include <benchmark/benchmark.h>
#include <host_pages.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kRegionBytes = size_t{8} << 20;
constexpr size_t kSmallPages = kRegionBytes / host_pages::kPageBytes;

struct Mapping {
  void* base = MAP_FAILED;
  size_t bytes = 0;
  unsigned char* region = nullptr;  // kRegionBytes, on a 2 MB boundary
};

// A fresh region, on small pages or asking for huge ones.
Mapping map_region(bool huge) {
  Mapping m;
  m.bytes = kRegionBytes + host_pages::kHugePageBytes;
  m.base = mmap(nullptr, m.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m.base == MAP_FAILED) {
    std::fprintf(stderr, "cannot map %zu bytes: %s\n", m.bytes, std::strerror(errno));
    std::abort();
  }
  const uintptr_t begin = reinterpret_cast<uintptr_t>(m.base);
  m.region = reinterpret_cast<unsigned char*>((begin + host_pages::kHugePageBytes - 1) &
                                              ~(host_pages::kHugePageBytes - 1));
  if (huge) {
    host_pages::advise_huge_pages(m.region, kRegionBytes);
  } else {
    // Where transparent huge pages are "always", keep this region on small pages anyway.
    madvise(m.region, kRegionBytes, MADV_NOHUGEPAGE);
  }
  return m;
}

// Arguments: huge pages (0 or 1), committed before the writes (0 or 1). Reports the time per 4 KB
// of memory (per_4KB), commit and first write together.
void BM_FirstTouch(benchmark::State& state) {
  const bool huge = state.range(0) != 0;
  const bool commit = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    Mapping m = map_region(huge);
    state.ResumeTiming();
    if (commit) host_pages::commit_pages(m.region, kRegionBytes);
    for (size_t page = 0; page < kSmallPages; ++page) m.region[page * host_pages::kPageBytes] = 1;
    benchmark::ClobberMemory();
    state.PauseTiming();
    munmap(m.base, m.bytes);
    state.ResumeTiming();
  }
  state.counters["per_4KB"] = benchmark::Counter(
      static_cast<double>(kSmallPages),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FirstTouch)
    ->ArgNames({"huge", "commit"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
