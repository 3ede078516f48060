// Shared by the extension's tests: a convolution problem with the routine's mode, host tensors
// with DLTensor views, the reference result and the limits it is held to, calls of the
// registered routines, and helpers for error messages, log capture and per-thread runs.
#ifndef DETECTOR_TESTS_EXTENSION_CONV_TEST_UTIL_H_
#define DETECTOR_TESTS_EXTENSION_CONV_TEST_UTIL_H_

#include <dlpack/dlpack.h>
#include <gtest/gtest.h>
#include <test_support/check.h>
#include <test_support/reference_conv.h>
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

namespace conv_test {

constexpr const char* kForwardName = "tvm.contrib.miopen.conv2d.forward";
constexpr const char* kOutputShapeName = "tvm.contrib.miopen.conv2d.output_shape";

// One forward convolution, NCHW, filter K x (C / groups) x kh x kw, and the MIOpen convolution
// mode given to the routine.
struct Conv : test_support::ConvProblem {
  int mode;

  // The 19-integer cache key the forward routine is documented to build.
  std::vector<int> key() const {
    return {n,       c,       h,     w,     k,        c,        kh,    kw,    n,     k,
            out_h(), out_w(), pad_h, pad_w, stride_h, stride_w, dil_h, dil_w, groups};
  }
};

inline std::ostream& operator<<(std::ostream& os, const Conv& p) {
  return os << p.describe() << " mode=" << p.mode;
}

// Every parameter of p, for failure messages.
inline std::string Describe(const Conv& p) {
  std::ostringstream os;
  os << p;
  return os.str();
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
    data = test_support::random_values(count, seed);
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
  const test_support::Reference r = test_support::reference_conv(p, x, w);
  return std::vector<float>(r.y.begin(), r.y.end());
}

// Limits for the routine's result against ReferenceConv, absolute and relative to |reference|:
// 1e-4, or 1e-5 per summed term when a value has more than ten terms.
inline test_support::Tolerance ForwardTolerance(const Conv& p) {
  const double limit = std::max(1e-4, 1e-5 * (p.c / p.groups) * p.kh * p.kw);
  return {limit, limit};
}

// "" when y is the convolution of x and w within ForwardTolerance; otherwise what differs.
inline std::string CheckForward(const Conv& p, const std::vector<float>& y, const float* x,
                                const float* w) {
  return test_support::check_close("y", Describe(p), y, ReferenceConv(p, x, w),
                                   ForwardTolerance(p));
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
