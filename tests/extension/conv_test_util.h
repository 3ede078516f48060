// Shared by the extension's tests: a convolution problem, host tensors with DLTensor views, the
// plain reference convolution every result is compared with, calls of the registered routines,
// and helpers for error messages, log capture and per-thread runs.
#ifndef DETECTOR_TESTS_EXTENSION_CONV_TEST_UTIL_H_
#define DETECTOR_TESTS_EXTENSION_CONV_TEST_UTIL_H_

#include <dlpack/dlpack.h>
#include <gtest/gtest.h>
#include <tvm/runtime/packed_func.h>
#include <tvm/runtime/registry.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plain_conv_reference.h"

namespace conv_test {

constexpr const char* kForwardName = "tvm.contrib.miopen.conv2d.forward";
constexpr const char* kOutputShapeName = "tvm.contrib.miopen.conv2d.output_shape";

// One forward convolution, NCHW, filter K x (C / groups) x kh x kw.
struct Conv {
  int n, c, h, w;  // input
  int k, kh, kw;   // output channels, kernel
  int pad_h, pad_w, stride_h, stride_w, dil_h, dil_w;
  int groups;
  int mode;  // MIOpen convolution mode given to the routine

  int out_h() const { return (h + 2 * pad_h - dil_h * (kh - 1) - 1) / stride_h + 1; }
  int out_w() const { return (w + 2 * pad_w - dil_w * (kw - 1) - 1) / stride_w + 1; }
  // The 19-integer cache key the forward routine is documented to build.
  std::vector<int> key() const {
    return {n,       c,       h,     w,     k,        c,        kh,    kw,    n,     k,
            out_h(), out_w(), pad_h, pad_w, stride_h, stride_w, dil_h, dil_w, groups};
  }
};

inline std::ostream& operator<<(std::ostream& os, const Conv& p) {
  return os << "n" << p.n << " c" << p.c << " " << p.h << "x" << p.w << " k" << p.k << " kernel "
            << p.kh << "x" << p.kw << " pad " << p.pad_h << "," << p.pad_w << " stride "
            << p.stride_h << "," << p.stride_w << " dilation " << p.dil_h << "," << p.dil_w
            << " groups " << p.groups << " mode " << p.mode;
}

// A float32 host tensor and a DLTensor view of it. Not copyable: the view points into itself.
struct HostTensor {
  std::vector<float> data;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;  // empty: compact (the view's strides are null)
  DLTensor tensor{};

  explicit HostTensor(std::vector<int64_t> dims, uint32_t seed = 0) : shape(std::move(dims)) {
    size_t count = 1;
    for (int64_t d : shape) count *= static_cast<size_t>(d);
    data.resize(count);
    uint32_t state = seed * 2654435761u + 1u;
    for (float& v : data) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
    }
    tensor.data = data.data();
    tensor.device = DLDevice{kDLROCM, 0};
    tensor.ndim = static_cast<int>(shape.size());
    tensor.dtype = DLDataType{kDLFloat, 32, 1};
    tensor.shape = shape.data();
    tensor.strides = nullptr;
    tensor.byte_offset = 0;
  }
  HostTensor(const HostTensor&) = delete;
  HostTensor& operator=(const HostTensor&) = delete;

  void Fill(float v) { std::fill(data.begin(), data.end(), v); }
  // Gives the view explicit strides, in elements; without them it is compact row-major.
  void SetStrides(std::vector<int64_t> s) {
    strides = std::move(s);
    tensor.strides = strides.data();
  }
  DLTensor* get() { return &tensor; }
};

// The tensors of one problem: x and w filled with seeded values, y with NaN.
struct ConvTensors {
  HostTensor x, w, y;
  explicit ConvTensors(const Conv& p, uint32_t seed = 1)
      : x({p.n, p.c, p.h, p.w}, seed),
        w({p.k, p.c, p.kh, p.kw}, seed + 100),  // entry 1 holds the total input channels
        y({p.n, p.k, p.out_h(), p.out_w()}) {
    // The filter's data is K x (C / groups) x kh x kw; shrink the storage to match.
    w.data.resize(static_cast<size_t>(p.k) * (p.c / p.groups) * p.kh * p.kw);
    w.tensor.data = w.data.data();
    y.Fill(std::numeric_limits<float>::quiet_NaN());
  }
};

// The plain reference convolution (zero padding, dilation, groups), rounded to float.
inline std::vector<float> ReferenceConv(const Conv& p, const float* x, const float* w) {
  const miopen_test::ConvProblem problem{p.n,        p.c,     p.h,     p.w,     p.k,
                                         p.kh,       p.kw,    p.pad_h, p.pad_w, p.stride_h,
                                         p.stride_w, p.dil_h, p.dil_w, p.groups};
  const miopen_test::Reference r = miopen_test::reference_conv(problem, x, w);
  return std::vector<float>(r.y.begin(), r.y.end());
}

// Every element within max(1e-4, 1e-4 * |reference|) plus a term for the summation length;
// reports the case and the first few bad elements.
inline ::testing::AssertionResult AllClose(const Conv& p, const std::vector<float>& got,
                                           const std::vector<float>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << p << ": " << got.size() << " values, expected " << want.size();
  }
  const double tol = 1e-5 * (p.c / p.groups) * p.kh * p.kw;
  int bad = 0;
  std::ostringstream os;
  for (size_t i = 0; i < got.size(); ++i) {
    const double limit = std::max(1e-4, tol) * std::max(1.0, std::fabs(double{want[i]}));
    if (!(std::fabs(double{got[i]} - want[i]) <= limit)) {
      if (++bad <= 5) os << "\n  [" << i << "] got " << got[i] << ", expected " << want[i];
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << p << ": " << bad << " of " << got.size() << " values differ" << os.str();
}

inline const tvm::runtime::PackedFunc& Routine(const char* name) {
  const tvm::runtime::PackedFunc* f = tvm::runtime::Registry::Get(name);
  if (f == nullptr) throw std::runtime_error(std::string("not registered: ") + name);
  return *f;
}

// Calls the forward routine for p with the given data type.
inline void Forward(const Conv& p, ConvTensors& t, int data_type = 1) {
  Routine(kForwardName)(p.mode, data_type, p.pad_h, p.pad_w, p.stride_h, p.stride_w, p.dil_h,
                        p.dil_w, p.groups, t.x.get(), t.w.get(), t.y.get());
}

// The message of the error that fn raises, or "" when it raises none.
template <typename F>
std::string ErrorOf(F fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Runs fn on a new thread (so it gets a fresh MIOpen context) and waits for it; an exception
// that escapes fn is rethrown here, where the test framework reports it.
inline void OnNewThread(const std::function<void()>& fn) {
  std::exception_ptr error;
  std::thread t([&fn, &error] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
}

// Lines of text that contain `needle`.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Number of algorithm searches reported in a captured log.
inline size_t CountSearches(const std::string& log) {
  return LinesWith(log, "\tMIOpen Found ").size();
}

}  // namespace conv_test

#endif  // DETECTOR_TESTS_EXTENSION_CONV_TEST_UTIL_H_
