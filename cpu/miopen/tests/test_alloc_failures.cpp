// Failure injection: the i-th allocation fails, for every i of a whole convolution's lifecycle.
// Every call must then return success or miopenStatusAllocFailed (never crash, never another
// status), and nothing may leak (checked by the sanitizer build). Its own executable, because
// it replaces the global operator new.
#include <gtest/gtest.h>
#include <omp.h>
#include <stdlib.h>
#include <test_support/scoped_env.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "conv_reference.h"
#include "conv_runner.h"
#include "miopen_owners.h"

namespace {
std::atomic<long> g_countdown{-1};  // allocations left before one fails; -1: never
std::atomic<bool> g_failed{false};
std::atomic<bool> g_counting{false};  // while true, g_bytes sums the sizes asked for
std::atomic<size_t> g_bytes{0};
}  // namespace

void* operator new(size_t size) {
  if (g_counting.load()) g_bytes += size;
  // Inside a parallel region an exception cannot leave (the process ends), so oneDNN's
  // allocations there are left alone.
  if (!omp_in_parallel() && g_countdown.load() >= 0 && g_countdown.fetch_sub(1) == 0) {
    g_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace miopen_test {
namespace {

// One lifecycle in which allocation fail_at fails; stops at the first failed call. False when a
// call gave a status other than success or AllocFailed.
bool run_lifecycle(const ConvCase& t, long fail_at, std::string* error) {
  const std::vector<float> x = random_values(t.x_size(), 1), w = random_values(t.w_size(), 2);
  std::vector<float> y(t.y_size());
  std::vector<char> ws(1 << 24);
  error->reserve(200);
  g_failed = false;
  g_countdown = fail_at;
  UniqueHandle handle;
  UniqueTensor xd, wd, yd;
  UniqueConv cd;
  bool ok = true;
  auto step = [&](const char* what, miopenStatus_t s) {
    if (!ok || s == miopenStatusSuccess) return ok;
    if (s != miopenStatusAllocFailed) *error = std::string(what) + ": " + miopenGetErrorString(s);
    ok = false;
    return false;
  };
  const float alpha = 1, beta = 0;
  size_t size = 0;
  miopenConvAlgoPerf_t perf[4];
  int returned = 0;
  step("create", create(handle)) && step("x", create(xd)) && step("w", create(wd)) &&
      step("y", create(yd)) && step("conv", create(cd)) &&
      step("init", miopenInitConvolutionDescriptor(cd.get(), t.mode, t.pad, t.pad, t.stride,
                                                   t.stride, t.dil, t.dil)) &&
      step("set x", miopenSet4dTensorDescriptor(xd.get(), miopenFloat, t.n, t.c, t.h, t.w)) &&
      step("set w", miopenSet4dTensorDescriptor(wd.get(), miopenFloat, t.k, t.c, t.kh, t.kw)) &&
      step("set y", miopenSet4dTensorDescriptor(yd.get(), miopenFloat, t.n, t.k, t.oh(), t.ow())) &&
      step("size", miopenConvolutionForwardGetWorkSpaceSize(handle.get(), wd.get(), xd.get(),
                                                            cd.get(), yd.get(), &size)) &&
      step("find", miopenFindConvolutionForwardAlgorithm(
                       handle.get(), xd.get(), x.data(), wd.get(), w.data(), cd.get(), yd.get(),
                       y.data(), 4, &returned, perf, ws.data(), ws.size(), false)) &&
      step("gemm", miopenConvolutionForward(handle.get(), &alpha, xd.get(), x.data(), wd.get(),
                                            w.data(), cd.get(), miopenConvolutionFwdAlgoGEMM, &beta,
                                            yd.get(), y.data(), ws.data(), ws.size())) &&
      step("direct", miopenConvolutionForward(handle.get(), &alpha, xd.get(), x.data(), wd.get(),
                                              w.data(), cd.get(), miopenConvolutionFwdAlgoDirect,
                                              &beta, yd.get(), y.data(), ws.data(), ws.size()));
  g_countdown = -1;  // the owners destroy what was created, with allocations working again
  return error->empty();
}

// oneDNN itself does not survive a failing operator new while it creates primitives (it
// crashes), so the shape's plans are built before failures are injected: what is tested is
// this library's own handling, with oneDNN's execution (outside its parallel regions) inside.
// Three ways through the find database: off (every search runs), records rewritten (every
// search runs and stores), records read (the stored results stand in for the search).
TEST(AllocFailures, EveryFailureGivesAllocFailed) {
  const ConvCase shape{"alloc", 1, 5, 9, 9, 7, 3, 3, 1, 1, 1, 1};
  const struct {
    const char* name;
    const char* variable;
  } settings[] = {{"database off", "MIOPEN_DEBUG_DISABLE_FIND_DB"},
                  {"records rewritten", "DETECTOR_MIOPEN_FIND_DB_REFRESH"},
                  {"records read", nullptr}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    const test_support::ScopedEnv env(setting.variable
                                          ? test_support::EnvChanges{{setting.variable, "1"}}
                                          : test_support::EnvChanges{});
    std::string error;
    ASSERT_TRUE(run_lifecycle(shape, -1, &error)) << error;
    for (long i = 0;; ++i) {
      const bool ok = run_lifecycle(shape, i, &error);
      ASSERT_TRUE(ok) << "allocation " << i << " failed: " << error;
      if (!g_failed) break;  // the whole lifecycle ran without reaching allocation i
      ASSERT_LT(i, 10000) << "runaway";
    }
  }
}

// Once a shape's plans are built (its first call), a forward call allocates no buffer, with or
// without alpha and beta: a whole-tensor plan blends its result into y from its workspace, and
// the bf16 products apply alpha and beta as they store. What remains is oneDNN's small handles
// (streams, memory objects), far below the size of y. Float and bf16; bands, whole tensors,
// groups, products with and without unfolding; the list's first entries, then GEMM's oneDNN
// matmul entries forced (their scaled primitives made by the first call).
void forward_calls_allocate_no_buffer() {
  const ConvCase shapes[] = {
      {"bands", 1, 16, 64, 64, 32, 3, 3, 1, 1, 1, 1},
      {"whole tensor", 1, 128, 24, 24, 160, 3, 3, 1, 1, 1, 1},
      {"grouped", 1, 12, 96, 96, 8, 3, 3, 1, 1, 1, 4, miopenGroupConv},
      {"pointwise", 1, 64, 32, 32, 96, 1, 1, 1, 0, 1, 1},
  };
  constexpr size_t kHandleBytes = 16 << 10;  // per call: dozens of small objects at most
  for (miopenDataType_t type : {miopenFloat, miopenBFloat16}) {
    for (ConvCase t : shapes) {
      UniqueHandle handle = make_handle();
      ConvRunner runner(handle.get());
      runner.set(t, type);
      size_t ws_size = 0;
      ASSERT_EQ(runner.workspace_size(&ws_size), miopenStatusSuccess);
      std::vector<char> ws(ws_size);
      const size_t element = type == miopenFloat ? 4 : 2;
      std::vector<char> x(t.x_size() * element), w(t.w_size() * element), y(t.y_size() * element);
      ASSERT_GT(y.size(), 4 * kHandleBytes) << t.describe();
      for (miopenConvFwdAlgorithm_t algo :
           {miopenConvolutionFwdAlgoGEMM, miopenConvolutionFwdAlgoDirect,
            miopenConvolutionFwdAlgoWinograd}) {
        const float scalings[][2] = {{1.0f, 0.0f}, {2.0f, 0.5f}};
        for (const float* scaling : scalings) {
          t.alpha = scaling[0];
          t.beta = scaling[1];
          const auto call = [&] {
            return runner.forward(algo, t, x.data(), w.data(), y.data(), ws.data(), ws_size);
          };
          if (call() == miopenStatusNotImplemented) continue;  // Winograd, where it does not apply
          g_bytes = 0;
          g_counting = true;
          const miopenStatus_t s = call();
          g_counting = false;
          ASSERT_EQ(s, miopenStatusSuccess);
          EXPECT_LT(g_bytes.load(), kHandleBytes)
              << "algorithm " << algo << (type == miopenFloat ? " float " : " bf16 ")
              << t.describe();
        }
      }
    }
  }
}

TEST(Allocations, ForwardCallsAllocateNoBuffer) {
  for (const char* forced : {"", "gemm_bf16_matmul,gemm_bf16_unfolded_matmul"}) {
    SCOPED_TRACE(*forced ? forced : "no entries forced");
    const test_support::ScopedEnv env(
        test_support::EnvChanges{{"DETECTOR_MIOPEN_ENTRIES", forced}});
    forward_calls_allocate_no_buffer();
  }
}

}  // namespace
}  // namespace miopen_test
