// The kernels' arithmetic on the shapes of YOLOv5n at 640 x 640 (per call).
//   build-*/model/kernels/bench/model_kernels_bench [--benchmark_filter=...]
// OMP_NUM_THREADS=1 gives the single-thread figures; DETECTOR_KERNELS_ISA=avx2 (or baseline)
// runs the narrower variants of the inner loops on a machine with AVX-512. The rows whose last
// argument is 1 run on bfloat16 feature maps (the bfloat16 network library's).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <new>
#include <type_traits>
#include <vector>

#include "ops.h"

namespace detector::kernels {
namespace {

// 64-byte aligned storage, as the runtime allocates every array: with malloc's 16-byte
// alignment every 64-byte vector access of the AVX-512 loops would straddle two cache lines.
template <typename T>
struct Aligned {
  using value_type = T;
  Aligned() = default;
  template <typename U>
  Aligned(const Aligned<U>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
  bool operator==(const Aligned&) const { return true; }
  bool operator!=(const Aligned&) const { return false; }
};
template <typename T>
using Buffer = std::vector<T, Aligned<T>>;

Buffer<float> filled(size_t n) {
  Buffer<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i % 97) - 48) * 0.1f;
  return v;
}

// The same values as feature maps of element type T.
template <typename T>
Buffer<T> filled_as(size_t n) {
  const Buffer<float> v = filled(n);
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    Buffer<T> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = to_bfloat16(v[i]);
    return out;
  }
}

// Args: channels, height (= width), silu, bfloat16.
template <typename T>
void bias_act_rows(benchmark::State& state) {
  const int64_t c = state.range(0), hw = state.range(1) * state.range(1);
  const auto src = filled_as<T>(c * hw);
  const auto bias = filled(c);
  Buffer<T> y(src.size());
  for (auto _ : state) {
    // In place, so the input is restored each time: repeated SiLU would drift into denormals.
    state.PauseTiming();
    y = src;
    state.ResumeTiming();
    bias_act(y.data(), bias.data(), 1, c, hw, state.range(2) != 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * c * hw);
}
void BM_BiasAct(benchmark::State& state) {
  state.range(3) ? bias_act_rows<bfloat16>(state) : bias_act_rows<float>(state);
}
BENCHMARK(BM_BiasAct)
    ->Args({16, 320, 1, 0})
    ->Args({32, 160, 1, 0})
    ->Args({64, 80, 1, 0})
    ->Args({128, 40, 1, 0})
    ->Args({256, 20, 1, 0})
    ->Args({255, 80, 0, 0})
    ->Args({16, 320, 1, 1})
    ->Args({32, 160, 1, 1})
    ->Args({64, 80, 1, 1})
    ->Args({128, 40, 1, 1})
    ->Args({256, 20, 1, 1})
    ->Args({255, 80, 0, 1});

// Args: height (= width), bfloat16 head (the rows are float32 either way).
template <typename T>
void yolo_level_rows(benchmark::State& state) {
  const int64_t hw = state.range(0);
  const auto src = filled_as<T>(255 * hw * hw);
  const Buffer<float> anchors = {10, 13, 16, 30, 33, 23};
  Buffer<float> dst(3 * hw * hw * 85);
  for (auto _ : state) {
    yolo_level(src.data(), anchors.data(), 3, 80, 1, hw, hw, 8, dst.data(), 3 * hw * hw, 0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 255 * hw * hw);
}
void BM_YoloLevel(benchmark::State& state) {
  state.range(1) ? yolo_level_rows<bfloat16>(state) : yolo_level_rows<float>(state);
}
BENCHMARK(BM_YoloLevel)
    ->Args({80, 0})
    ->Args({40, 0})
    ->Args({20, 0})
    ->Args({80, 1})
    ->Args({40, 1})
    ->Args({20, 1});

// Args: channels of each of two sources, height (= width), whether the first source already
// is its slice of the destination (placed there by the graph executor), bfloat16.
template <typename T>
void concat_rows(benchmark::State& state) {
  const int64_t c = state.range(0), hw = state.range(1) * state.range(1);
  const auto a = filled_as<T>(c * hw), b = filled_as<T>(c * hw);
  Buffer<T> dst(2 * c * hw);
  const bool in_place = state.range(2) != 0;
  if (in_place) std::copy(a.begin(), a.end(), dst.begin());
  const T* srcs[2] = {in_place ? dst.data() : a.data(), b.data()};
  const int64_t channels[2] = {c, c};
  for (auto _ : state) {
    concat(srcs, channels, 2, dst.data(), 1, hw);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2 * c * hw);
}
void BM_Concat(benchmark::State& state) {
  state.range(3) ? concat_rows<bfloat16>(state) : concat_rows<float>(state);
}
BENCHMARK(BM_Concat)
    ->Args({16, 160, 0, 0})
    ->Args({32, 80, 0, 0})
    ->Args({64, 40, 0, 0})
    ->Args({16, 160, 1, 0})
    ->Args({64, 40, 1, 0})
    ->Args({16, 160, 0, 1})
    ->Args({32, 80, 0, 1})
    ->Args({64, 40, 0, 1})
    ->Args({16, 160, 1, 1})
    ->Args({64, 40, 1, 1});

// The network's input, 3 x 640 x 640, rounded to bfloat16.
void BM_CastBfloat16(benchmark::State& state) {
  const int64_t n = 3 * 640 * 640;
  const auto src = filled(n);
  Buffer<bfloat16> dst(n);
  for (auto _ : state) {
    cast_bfloat16(src.data(), dst.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * 6);
}
BENCHMARK(BM_CastBfloat16);

// Args: planes, height (= width), bfloat16. The SPPF's 5 x 5 pooling, stride 1, pad 2.
template <typename T>
void max_pool_rows(benchmark::State& state) {
  const int64_t c = state.range(0), hw = state.range(1);
  const auto src = filled_as<T>(c * hw * hw);
  Buffer<T> dst(src.size());
  for (auto _ : state) {
    max_pool2d(src.data(), dst.data(), c, hw, hw, 5, 1, 2, hw, hw);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * c * hw * hw);
}
void BM_MaxPool(benchmark::State& state) {
  state.range(2) ? max_pool_rows<bfloat16>(state) : max_pool_rows<float>(state);
}
BENCHMARK(BM_MaxPool)->Args({128, 20, 0})->Args({128, 20, 1});

// Args: planes, height (= width) of the source, bfloat16; doubles both sides.
template <typename T>
void upsample_rows(benchmark::State& state) {
  const int64_t c = state.range(0), hw = state.range(1);
  const auto src = filled_as<T>(c * hw * hw);
  Buffer<T> dst(src.size() * 4);
  for (auto _ : state) {
    upsample_nearest(src.data(), dst.data(), c, hw, hw, 2);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 4 * c * hw * hw);
}
void BM_Upsample(benchmark::State& state) {
  state.range(2) ? upsample_rows<bfloat16>(state) : upsample_rows<float>(state);
}
BENCHMARK(BM_Upsample)
    ->Args({128, 20, 0})
    ->Args({64, 40, 0})
    ->Args({128, 20, 1})
    ->Args({64, 40, 1});

// Args: elements, bfloat16.
template <typename T>
void add_rows(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto a = filled_as<T>(n), b = filled_as<T>(n);
  Buffer<T> dst(n);
  for (auto _ : state) {
    add(a.data(), b.data(), dst.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_Add(benchmark::State& state) {
  state.range(1) ? add_rows<bfloat16>(state) : add_rows<float>(state);
}
BENCHMARK(BM_Add)
    ->Args({16 * 160 * 160, 0})
    ->Args({32 * 80 * 80, 0})
    ->Args({16 * 160 * 160, 1})
    ->Args({32 * 80 * 80, 1});

}  // namespace
}  // namespace detector::kernels

BENCHMARK_MAIN();
