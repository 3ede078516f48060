// The bfloat16 entries of the convolution library side by side on the YOLOv5s and YOLOv5n layer
// shapes: each entry forced alone (DETECTOR_MIOPEN_ENTRIES), in rounds in which every entry
// that applies runs once on every shape in turn, so that a busy machine disturbs them alike.
//
//   miopen_bench_entries      DETECTOR_DATA_DIR selects the shape tables; MIOPEN_BENCH_ROUNDS the
//                             rounds (default 15)
//
// Per distinct shape: GFLOP/s of one forward call of each entry (the fastest call of the
// rounds). Then per network: its 60 convolutions' time with the fastest entry of each shape,
// among all entries and among all but the named ones (MIOPEN_BENCH_WITHOUT, default the
// oneDNN matmul entries): what a search could gain from those entries.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <test_support/temp_dir.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../src/bf16.h"
#include "../src/entry_names.h"
#include "../tests/conv_reference.h"
#include "../tests/conv_runner.h"

namespace miopen_test {
namespace {

using miopen_cpu::bf16_t;
using miopen_cpu::EntryName;
using miopen_cpu::kEntryNames;

struct Shape {
  std::string key;  // the problem's sizes, shared by equal rows of both tables
  ConvCase conv;
};

// shape key -> entry -> fastest call, seconds
std::map<std::string, std::map<std::string, double>> g_best;

std::vector<bf16_t> random_bf16(size_t count, uint32_t seed) {
  const std::vector<float> values = random_values(count, seed);
  std::vector<bf16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = miopen_cpu::bf16_from_float(values[i]);
  return out;
}

int rounds() {
  const char* v = std::getenv("MIOPEN_BENCH_ROUNDS");
  const int r = v ? std::atoi(v) : 0;
  return r > 0 ? r : 15;
}

std::set<std::string> entries_without() {
  const char* v = std::getenv("MIOPEN_BENCH_WITHOUT");
  std::string list = v ? v : "gemm_bf16_matmul,gemm_bf16_unfolded_matmul";
  std::set<std::string> names;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) names.insert(list.substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

// One shape ready to run: descriptors, bf16 tensors, the bf16 entries that apply (warmed up).
struct Problem {
  Shape shape;
  UniqueHandle handle = make_handle();
  ConvRunner runner{handle.get()};
  std::vector<bf16_t> x, w, y;
  std::vector<const EntryName*> entries;
  std::vector<char> ws;

  explicit Problem(const Shape& s)
      : shape(s),
        x(random_bf16(s.conv.x_size(), 1)),
        w(random_bf16(s.conv.w_size(), 2)),
        y(s.conv.y_size()) {
    runner.set(shape.conv, miopenBFloat16);
    for (const EntryName& e : kEntryNames) {
      if (e.type != miopenBFloat16) continue;
      setenv("DETECTOR_MIOPEN_ENTRIES", e.name, 1);
      size_t size = 0;
      check(runner.workspace_size(&size), "workspace size");
      if (size > ws.size()) ws.resize(size);
      if (forward(e) == miopenStatusSuccess) entries.push_back(&e);
    }
    unsetenv("DETECTOR_MIOPEN_ENTRIES");
  }
  miopenStatus_t forward(const EntryName& e) {
    return runner.forward(e.algo, shape.conv, x.data(), w.data(), y.data(), ws.data(), ws.size());
  }
};

// Rounds over every shape and entry, so that a disturbance of a few seconds costs each entry of
// a shape a few calls, not all of them.
void BM_EntriesInRounds(benchmark::State& state, std::vector<Shape> shapes) {
  std::vector<std::unique_ptr<Problem>> problems;
  for (const Shape& s : shapes) problems.push_back(std::make_unique<Problem>(s));
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto start = clock::now();
    for (int r = 0; r < rounds(); ++r) {
      for (const auto& p : problems) {
        std::map<std::string, double>& best = g_best[p->shape.key];
        for (const EntryName* e : p->entries) {
          setenv("DETECTOR_MIOPEN_ENTRIES", e->name, 1);
          const auto call_start = clock::now();
          p->forward(*e);
          const double s = std::chrono::duration<double>(clock::now() - call_start).count();
          auto it = best.emplace(e->name, s).first;
          it->second = std::min(it->second, s);
        }
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(clock::now() - start).count());
  }
  unsetenv("DETECTOR_MIOPEN_ENTRIES");
}

}  // namespace
}  // namespace miopen_test

int main(int argc, char** argv) {
  using namespace miopen_test;
  benchmark::Initialize(&argc, argv);
  test_support::TempDir find_db("miopen-bench-entries-db");  // never the user's
  setenv("MIOPEN_USER_DB_PATH", find_db.path().c_str(), 1);
  std::vector<Shape> shapes;
  std::map<std::string, std::vector<std::string>> network_rows;  // net -> shape key per row
  for (const char* net : {"yolov5s", "yolov5n"}) {
    for (ConvCase t : read_conv_table(data_dir() + "/" + net + "_convolutions.csv")) {
      const std::string d = t.describe();
      const std::string key = d.substr(d.find('['));
      network_rows[net].push_back(key);
      if (std::any_of(shapes.begin(), shapes.end(), [&](const Shape& s) { return s.key == key; }))
        continue;
      t.name = std::string(net) + "/" + t.name.substr(4);  // "row N" -> "net/N"
      shapes.push_back({key, t});
    }
  }
  benchmark::RegisterBenchmark("EntriesBf16InRounds", BM_EntriesInRounds, shapes)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::vector<std::string> names;
  for (const EntryName& e : kEntryNames)
    if (e.type == miopenBFloat16) names.push_back(e.name);
  std::printf("\nbf16 entries, GFLOP/s (fastest call of %d rounds)\n%-12s %5s %4s %5s %5s %2s |",
              rounds(), "shape", "in_c", "in_h", "out_c", "kern", "s");
  for (const std::string& n : names)
    std::printf(" %*s", int(std::max<size_t>(8, n.size())), n.c_str());
  std::printf("\n");
  for (const Shape& s : shapes) {
    const auto found = g_best.find(s.key);
    if (found == g_best.end()) continue;
    const ConvCase& t = s.conv;
    std::printf("%-12s %5d %4d %5d %3dx%d %2d |", t.name.c_str(), t.c, t.h, t.k, t.kh, t.kw,
                t.stride);
    for (const std::string& n : names) {
      const int width = int(std::max<size_t>(8, n.size()));
      const auto it = found->second.find(n);
      if (it == found->second.end())
        std::printf(" %*s", width, "-");
      else
        std::printf(" %*.1f", width, t.flops() / it->second * 1e-9);
    }
    std::printf("\n");
  }
  const std::set<std::string> without = entries_without();
  std::string without_list;
  for (const std::string& n : without) without_list += (without_list.empty() ? "" : ",") + n;
  for (const auto& [net, rows] : network_rows) {
    double all = 0, rest = 0;
    for (const std::string& key : rows) {
      double a = 1e30, r = 1e30;
      for (const auto& [name, s] : g_best[key]) {
        a = std::min(a, s);
        if (!without.count(name)) r = std::min(r, s);
      }
      all += a;
      rest += r;
    }
    std::printf(
        "%s: convolutions with each shape's fastest entry %.2f ms; without %s %.2f ms "
        "(ratio %.3f)\n",
        net.c_str(), all * 1e3, without_list.c_str(), rest * 1e3, rest > 0 ? all / rest : 0.0);
  }
  return 0;
}
