// Speed of the convolution library on the YOLOv5s and YOLOv5n layer shapes, beside the
// machine's matrix-product peak measured in the same run.
//
//   bench_conv [--benchmark_filter=...]     DETECTOR_DATA_DIR selects the shape tables.
//   bench_conv --isolation FILE             named entries timed in isolation (run_isolation)
//
// Per distinct shape and algorithm: GFLOP/s of one forward call, in float and in bfloat16 (bf16
// tensors, float sums; the summary's bf16 columns). Per shape: the cost of one
// algorithm search relative to one forward call with the algorithm it picks, and of a search
// answered from the find database (a directory of the run's own, removed at the end). A summary
// table follows the benchmark output, with the best algorithm's share of the matrix-product peak
// and each shape's workspace (the query's answer: the largest need of the algorithms that apply).
// The machine is shared, so every figure comes from the fastest single call (the one least
// disturbed by other work), and the peak is measured at the start and at the end of the run.
#include <benchmark/benchmark.h>
#include <oneapi/dnnl/dnnl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <test_support/temp_dir.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <oneapi/dnnl/dnnl.hpp>
#include <set>
#include <tuple>

#include "../src/bf16.h"
#include "../src/entry_names.h"
#include "../tests/conv_reference.h"
#include "../tests/conv_runner.h"

namespace miopen_test {
namespace {

constexpr miopenConvFwdAlgorithm_t kAlgorithms[] = {
    miopenConvolutionFwdAlgoGEMM, miopenConvolutionFwdAlgoDirect, miopenConvolutionFwdAlgoWinograd};
const char* algo_name(miopenConvFwdAlgorithm_t a) {
  switch (a) {
    case miopenConvolutionFwdAlgoGEMM:
      return "GEMM";
    case miopenConvolutionFwdAlgoDirect:
      return "Direct";
    case miopenConvolutionFwdAlgoWinograd:
      return "Winograd";
    default:
      return "?";
  }
}

struct Shape {
  std::string net;  // first table that has it
  ConvCase conv;
};

// Figures gathered for the summary, each from the fastest single call.
double g_peak = 0;
std::map<std::tuple<int, int, int>, double> g_gflops;  // (shape, algorithm, type) -> GFLOP/s
std::map<int, double> g_search_ratio;                  // shape index -> search time / forward time
std::map<int, double> g_first_ratio;                   // the same for the shape's first search
std::map<int, double> g_stored_ratio;                  // the same for a search the database answers
std::map<int, int> g_search_pick;                      // shape index -> algorithm the search chose
std::map<int, size_t> g_workspace;                     // shape index -> queried workspace, bytes
std::map<int, double> g_matmul_bf16;                   // pointwise shape index -> GFLOP/s

// count random values as elements of type (bf16 ones rounded from float), as bytes.
std::vector<char> random_elements(size_t count, uint32_t seed, miopenDataType_t type) {
  const std::vector<float> values = random_values(count, seed);
  if (type == miopenFloat) {
    std::vector<char> bytes(count * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
  }
  std::vector<char> bytes(count * sizeof(miopen_cpu::bf16_t));
  for (size_t i = 0; i < count; ++i) {
    const miopen_cpu::bf16_t v = miopen_cpu::bf16_from_float(values[i]);
    std::memcpy(bytes.data() + i * sizeof v, &v, sizeof v);
  }
  return bytes;
}

// A problem ready to run: handle, descriptors, buffers of the problem's type, workspace.
struct Problem {
  const ConvCase& t;
  miopenDataType_t type;
  UniqueHandle handle = make_handle();
  ConvRunner runner{handle.get()};
  std::vector<char> x = random_elements(t.x_size(), 1, type),
                    w = random_elements(t.w_size(), 2, type);
  std::vector<char> y = std::vector<char>(t.y_size() * miopen_cpu::element_size(type));
  size_t ws_size = 0;
  std::vector<char> ws;
  explicit Problem(const ConvCase& c, miopenDataType_t data_type = miopenFloat)
      : t(c), type(data_type) {
    runner.set(t, type);
    check(runner.workspace_size(&ws_size), "workspace size");
    ws.resize(ws_size);
  }
  Problem(const ConvCase& c, int index) : Problem(c) { g_workspace[index] = ws_size; }
  miopenStatus_t forward(miopenConvFwdAlgorithm_t algo) {
    return runner.forward(algo, t, x.data(), w.data(), y.data(), ws.data(), ws_size);
  }
};

// Runs call once per iteration, timing each call; returns the fastest, in seconds.
template <typename Call>
double fastest_call(benchmark::State& state, Call&& call) {
  using clock = std::chrono::steady_clock;
  double best = 1e30;
  for (auto _ : state) {
    const auto start = clock::now();
    call();
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  return best;
}

void BM_SgemmPeak(benchmark::State& state) {
  const dnnl_dim_t n = 2048;
  const std::vector<float> a = random_values(n * n, 1), b = random_values(n * n, 2);
  std::vector<float> c(n * n);
  const double best = fastest_call(state, [&] {
    dnnl_sgemm('N', 'N', n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  });
  const double gflops = 2.0 * n * n * n / best * 1e-9;
  state.counters["best GFLOP/s"] = gflops;
  g_peak = std::max(g_peak, gflops);
}

void BM_Forward(benchmark::State& state, int index, ConvCase t, miopenConvFwdAlgorithm_t algo,
                miopenDataType_t type) {
  Problem p(t, type);
  if (type == miopenFloat) g_workspace[index] = p.ws_size;
  if (p.forward(algo) != miopenStatusSuccess) {  // also the warm-up
    state.SkipWithError("not applicable");
    return;
  }
  const double best = fastest_call(state, [&] { p.forward(algo); });
  const double gflops = t.flops() / best * 1e-9;
  state.counters["best GFLOP/s"] = gflops;
  g_gflops[{index, int(algo), int(type)}] = gflops;
}

bool is_pointwise(const ConvCase& t) {
  return t.kh == 1 && t.kw == 1 && t.stride == 1 && t.pad == 0;
}

// A pointwise shape as oneDNN's bf16 matrix product (the matmul primitive: bf16 input and
// weights, float sums, bf16 output), one product per image and group: what the library's GEMM
// ran for these shapes before it had a bf16 product of its own, for comparison.
void BM_MatmulBf16(benchmark::State& state, int index, ConvCase t) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const dnnl::memory::dim m = t.k / t.groups, k = t.c / t.groups,
                          n = dnnl::memory::dim(t.oh()) * t.ow();
  const dnnl::engine eng(dnnl::engine::kind::cpu, 0);
  dnnl::stream strm(eng);
  const dnnl::memory::desc a_md({m, k}, dt::bf16, tag::ab), b_md({k, n}, dt::bf16, tag::ab),
      c_md({m, n}, dt::bf16, tag::ab);
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_md, c_md), eng);
  if (std::string(pd.impl_info_str()).find("ref") != std::string::npos) {
    // The library never ran these: it widened to float instead.
    state.SkipWithError("oneDNN has only its reference matmul for this shape");
    return;
  }
  const dnnl::matmul product(pd);
  std::vector<char> x = random_elements(t.x_size(), 1, miopenBFloat16),
                    w = random_elements(t.w_size(), 2, miopenBFloat16);
  std::vector<char> y(t.y_size() * sizeof(miopen_cpu::bf16_t));
  const auto run = [&] {
    for (int img = 0; img < t.n; ++img) {
      for (int g = 0; g < t.groups; ++g) {
        const size_t at = size_t(img) * t.groups + g;
        const dnnl::memory a(a_md, eng, w.data() + size_t(g) * m * k * 2);
        const dnnl::memory b(b_md, eng, x.data() + at * k * n * 2);
        const dnnl::memory c(c_md, eng, y.data() + at * m * n * 2);
        product.execute(strm, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c}});
      }
    }
    strm.wait();
  };
  run();  // warm-up
  const double gflops = t.flops() / fastest_call(state, run) * 1e-9;
  state.counters["best GFLOP/s"] = gflops;
  g_matmul_bf16[index] = gflops;
}

// The first search of a shape (which also builds the shape's oneDNN plans, as a model's first
// call does) and then one search per iteration, each compared with one forward call of the
// chosen algorithm timed in the same function (fastest of each).
void BM_Search(benchmark::State& state, int index, ConvCase t) {
  Problem p(t, index);
  miopenConvAlgoPerf_t perf[4];
  int returned = 0;
  using clock = std::chrono::steady_clock;
  setenv("MIOPEN_DEBUG_DISABLE_FIND_DB", "1", 1);  // every search runs
  const auto first_start = clock::now();
  check(
      p.runner.find(p.x.data(), p.w.data(), p.y.data(), 4, &returned, perf, p.ws.data(), p.ws_size),
      "search");
  const double first = std::chrono::duration<double>(clock::now() - first_start).count();
  const double search = fastest_call(state, [&] {
    p.runner.find(p.x.data(), p.w.data(), p.y.data(), 4, &returned, perf, p.ws.data(), p.ws_size);
  });
  unsetenv("MIOPEN_DEBUG_DISABLE_FIND_DB");
  double stored = 1e30;
  for (int i = 0; i < 6; ++i) {  // the first stores the record, the others read it
    const auto start = clock::now();
    p.runner.find(p.x.data(), p.w.data(), p.y.data(), 4, &returned, perf, p.ws.data(), p.ws_size);
    if (i > 0)
      stored = std::min(stored, std::chrono::duration<double>(clock::now() - start).count());
  }
  double forward_best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto start = clock::now();
    p.forward(perf[0].fwd_algo);
    forward_best =
        std::min(forward_best, std::chrono::duration<double>(clock::now() - start).count());
  }
  state.counters["search/forward"] = search / forward_best;
  state.counters["first_search/forward"] = first / forward_best;
  g_search_ratio[index] = search / forward_best;
  g_first_ratio[index] = first / forward_best;
  g_stored_ratio[index] = stored / forward_best;
  g_search_pick[index] = perf[0].fwd_algo;
}

// --isolation FILE: the forward times of named entries on given problems, each entry forced
// alone but interleaved with the others in time, so that a change in the machine's load falls on
// all of them. FILE holds one problem per line:
//   TYPE N C H W K KH KW PAD STRIDE DILATION GROUPS ENTRY[,ENTRY...]
// (TYPE 1 float, 5 bf16; one padding, stride and dilation for both axes). For each, blocks of
// kIsolationCalls calls of every entry, alternating call by call (each entry forced through
// DETECTOR_MIOPEN_ENTRIES, alpha 1 and beta 0), after one warm-up call each. One JSON line per
// problem: each entry's lowest block median ("median_ms"), and the median of its clean calls,
// those during which the process was not preempted ("clean_median_ms", with their count): on a
// loaded machine most calls are slowed by preemption, and the clean ones show what the entry
// costs.
constexpr int kIsolationBlocks = 3;
constexpr int kIsolationCalls = 20;

long preemptions() {
  rusage usage;
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_nivcsw : 0;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_isolation(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) {
    std::fprintf(stderr, "bench_conv: cannot open %s\n", path);
    return 2;
  }
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    int type, n, c, h, w, k, kh, kw, pad, stride, dil, groups;
    char names[256];
    if (std::sscanf(line, "%d %d %d %d %d %d %d %d %d %d %d %d %255s", &type, &n, &c, &h, &w, &k,
                    &kh, &kw, &pad, &stride, &dil, &groups, names) != 13)
      continue;
    ConvCase t{"isolation",
               n,
               c,
               h,
               w,
               k,
               kh,
               kw,
               stride,
               pad,
               dil,
               groups,
               groups > 1 ? miopenGroupConv : miopenConvolution};
    std::vector<std::string> entries;
    for (char* name = std::strtok(names, ","); name; name = std::strtok(nullptr, ","))
      entries.push_back(name);
    std::vector<miopenConvFwdAlgorithm_t> algos;
    for (const std::string& e : entries) {
      miopenConvFwdAlgorithm_t algo = miopenConvolutionFwdAlgoGEMM;
      for (const miopen_cpu::EntryName& known : miopen_cpu::kEntryNames)
        if (e == known.name) algo = known.algo;
      algos.push_back(algo);
    }
    Problem p(t, miopenDataType_t(type));
    std::vector<double> lowest(entries.size(), 1e30);
    std::vector<std::vector<double>> clean(entries.size());
    for (int block = 0; block < kIsolationBlocks; ++block) {
      std::vector<std::vector<double>> times(entries.size());
      for (int call = -1; call < kIsolationCalls; ++call) {  // call -1: each entry's warm-up
        for (size_t i = 0; i < entries.size(); ++i) {
          setenv("DETECTOR_MIOPEN_ENTRIES", entries[i].c_str(), 1);
          const long before = preemptions();
          const auto start = std::chrono::steady_clock::now();
          const miopenStatus_t s = p.forward(algos[i]);
          const double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
          if (s != miopenStatusSuccess) {
            std::fprintf(stderr, "bench_conv: %s does not run %s\n", entries[i].c_str(),
                         t.describe().c_str());
            return 1;
          }
          if (call < 0) continue;
          times[i].push_back(ms);
          if (preemptions() == before) clean[i].push_back(ms);
        }
      }
      for (size_t i = 0; i < entries.size(); ++i)
        lowest[i] = std::min(lowest[i], median_of(times[i]));
    }
    unsetenv("DETECTOR_MIOPEN_ENTRIES");
    std::printf("{\"problem\": \"%s\", \"type\": %d", t.describe().c_str(), type);
    const char* keys[] = {"median_ms", "clean_median_ms", "clean_calls"};
    for (int key = 0; key < 3; ++key) {
      std::printf(", \"%s\": {", keys[key]);
      for (size_t i = 0; i < entries.size(); ++i) {
        const double v = key == 0 ? lowest[i] : key == 1 ? median_of(clean[i]) : clean[i].size();
        std::printf("%s\"%s\": %.4f", i ? ", " : "", entries[i].c_str(), v);
      }
      std::printf("}");
    }
    std::printf("}\n");
    std::fflush(stdout);
  }
  std::fclose(f);
  return 0;
}

std::vector<Shape> distinct_shapes() {
  std::vector<Shape> shapes;
  std::set<std::string> seen;
  for (const char* net : {"yolov5s", "yolov5n"}) {
    for (ConvCase t : read_conv_table(data_dir() + "/" + net + "_convolutions.csv")) {
      const std::string d = t.describe();
      const std::string key = d.substr(d.find('['));
      if (!seen.insert(key).second) continue;
      t.name = std::string(net) + "/" + t.name.substr(4);  // "row N" -> "net/N"
      shapes.push_back({net, t});
    }
  }
  return shapes;
}

}  // namespace
}  // namespace miopen_test

int main(int argc, char** argv) {
  using namespace miopen_test;
  // The run's own find database, never the user's.
  test_support::TempDir find_db("miopen-bench-db");
  setenv("MIOPEN_USER_DB_PATH", find_db.path().c_str(), 1);
  if (argc == 3 && std::string(argv[1]) == "--isolation") return run_isolation(argv[2]);
  benchmark::Initialize(&argc, argv);
  const std::vector<Shape> shapes = distinct_shapes();
  const auto peak = [] {
    benchmark::RegisterBenchmark("SgemmPeak", BM_SgemmPeak)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(0.5);
  };
  peak();
  // Searches first, so that the first search of a shape includes building its plans.
  for (size_t i = 0; i < shapes.size(); ++i)
    benchmark::RegisterBenchmark(
        ("Search/" + std::to_string(i) + "/" + shapes[i].conv.name).c_str(), BM_Search, int(i),
        shapes[i].conv)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
  for (size_t i = 0; i < shapes.size(); ++i)
    for (miopenDataType_t type : {miopenFloat, miopenBFloat16})
      for (miopenConvFwdAlgorithm_t algo : kAlgorithms)
        benchmark::RegisterBenchmark(
            ((type == miopenFloat ? "Forward/" : "ForwardBf16/") + std::to_string(i) + "/" +
             std::to_string(algo) + "/" + shapes[i].conv.name + "/" + algo_name(algo))
                .c_str(),
            BM_Forward, int(i), shapes[i].conv, algo, type)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->MinTime(0.2);
  for (size_t i = 0; i < shapes.size(); ++i)
    if (is_pointwise(shapes[i].conv))
      benchmark::RegisterBenchmark(
          ("MatmulBf16/" + std::to_string(i) + "/" + shapes[i].conv.name).c_str(), BM_MatmulBf16,
          int(i), shapes[i].conv)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->MinTime(0.2);
  peak();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nSummary: GFLOP/s per algorithm; sgemm 2048^3 peak in this run: %.1f GFLOP/s\n",
              g_peak);
  std::printf(
      "%-12s %5s %4s %4s %5s %2s %2s | %8s %8s %8s | %7s | %8s %8s %8s %-8s | %6s | %8s %8s %8s "
      "%9s\n",
      "shape", "in_c", "in_h", "out_c", "kern", "s", "p", "GEMM", "Direct", "Winograd", "best/pk",
      "search/f", "first/f", "stored/f", "picked", "ws MB", "GEMM16", "Direct16", "Wino16",
      "best16/32");
  int target_shapes = 0, target_met = 0;
  std::map<std::string, std::pair<size_t, std::string>> largest;  // net -> workspace, shape
  for (size_t i = 0; i < shapes.size(); ++i) {
    const ConvCase& t = shapes[i].conv;
    double best = 0, best16 = 0;
    char cells[6][16];
    for (int a = 0; a < 6; ++a) {
      const int type = a < 3 ? miopenFloat : miopenBFloat16;
      auto it = g_gflops.find({int(i), int(kAlgorithms[a % 3]), type});
      if (it == g_gflops.end()) {
        std::snprintf(cells[a], sizeof cells[a], "%8s", "-");
      } else {
        std::snprintf(cells[a], sizeof cells[a], "%8.1f", it->second);
        (a < 3 ? best : best16) = std::max(a < 3 ? best : best16, it->second);
      }
    }
    const auto ratio = g_search_ratio.find(int(i));
    const auto first = g_first_ratio.find(int(i));
    const auto stored = g_stored_ratio.find(int(i));
    const auto pick = g_search_pick.find(int(i));
    const double share = g_peak > 0 ? best / g_peak : 0.0;
    const auto ws = g_workspace.find(int(i));
    std::printf(
        "%-12s %5d %4d %5d %3dx%d %2d %2d | %s %s %s | %7.2f | %8.1f %8.1f %8.3f %-8s | %6.2f | %s "
        "%s %s %9.2f\n",
        t.name.c_str(), t.c, t.h, t.k, t.kh, t.kw, t.stride, t.pad, cells[0], cells[1], cells[2],
        share, ratio == g_search_ratio.end() ? 0.0 : ratio->second,
        first == g_first_ratio.end() ? 0.0 : first->second,
        stored == g_stored_ratio.end() ? 0.0 : stored->second,
        pick == g_search_pick.end() ? "-" : algo_name(miopenConvFwdAlgorithm_t(pick->second)),
        ws == g_workspace.end() ? 0.0 : ws->second / 1048576.0, cells[3], cells[4], cells[5],
        best > 0 ? best16 / best : 0.0);
    if (ws != g_workspace.end() && ws->second >= largest[shapes[i].net].first)
      largest[shapes[i].net] = {ws->second, t.name};
    if (shapes[i].net == "yolov5s" && t.c >= 64 && best > 0) {
      ++target_shapes;
      target_met += share >= 0.5;
    }
  }
  std::printf(
      "YOLOv5s shapes with 64 or more input channels at half the sgemm peak or more: "
      "%d of %d\n",
      target_met, target_shapes);
  // Pointwise shapes: GEMM in float (sgemm on the input in place), oneDNN's bf16 matmul, and
  // GEMM in bf16 (the library's own product where the processor has bf16 instructions).
  std::printf("\nPointwise shapes, GFLOP/s: %-12s %5s %4s %5s | %8s %10s %8s | %9s %9s\n", "shape",
              "in_c", "in_h", "out_c", "GEMM", "matmul16", "GEMM16", "GEMM16/32", "matmul/32");
  int pointwise_shapes = 0, pointwise_met = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const ConvCase& t = shapes[i].conv;
    const auto f32 = g_gflops.find({int(i), int(miopenConvolutionFwdAlgoGEMM), miopenFloat});
    const auto b16 = g_gflops.find({int(i), int(miopenConvolutionFwdAlgoGEMM), miopenBFloat16});
    const auto mm = g_matmul_bf16.find(int(i));
    if (!is_pointwise(t) || f32 == g_gflops.end() || b16 == g_gflops.end()) continue;
    const bool has_mm = mm != g_matmul_bf16.end();  // else only oneDNN's reference one
    std::printf("%26s %-12s %5d %4d %5d | %8.1f %10.1f %8.1f | %9.2f %9.2f\n", "", t.name.c_str(),
                t.c, t.h, t.k, f32->second, has_mm ? mm->second : 0.0, b16->second,
                b16->second / f32->second, has_mm ? mm->second / f32->second : 0.0);
    if (t.c >= 32) {
      ++pointwise_shapes;
      pointwise_met += b16->second >= 1.6 * f32->second;
    }
  }
  std::printf(
      "Pointwise shapes with 32 or more input channels whose bf16 GEMM runs at 1.6x the "
      "float one or more: %d of %d\n",
      pointwise_met, pointwise_shapes);
  // The workspace a model needs is the largest over its shapes (shared shapes count for the
  // first table that has them).
  for (const auto& [net, need] : largest)
    std::printf("Largest workspace among the %s shapes run: %.2f MB (%s)\n", net.c_str(),
                need.first / 1048576.0, need.second.c_str());
  return 0;
}
