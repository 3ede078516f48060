// The convolution kernels with the real extension and convolution library: a grouped
// convolution must reach the library with the right channels per group. The kernels hold
// weights as K x (C / groups) x R x S; the routine takes the filter's second shape entry as
// the total input channel count, so the two conventions meet here.
#include <dlpack/dlpack.h>
#include <gtest/gtest.h>
#include <tvm/runtime/c_runtime_api.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels.h"
#include "reference.h"

namespace {

namespace ref = detector::kernels::reference;

DLTensor View(std::vector<float>& data, std::vector<int64_t>& shape) {
  DLTensor t{};
  t.data = data.data();
  t.device = {static_cast<DLDeviceType>(10), 0};
  t.ndim = static_cast<int>(shape.size());
  t.dtype = {kDLFloat, 32, 1};
  t.shape = shape.data();
  return t;
}

TEST(GroupedConvolution, MatchesTheReferenceThroughTheRealRoutine) {
  struct Case {
    std::vector<int64_t> x, w;
    ref::ConvParams p;
  };
  const Case cases[] = {
      {{1, 6, 11, 9}, {4, 3, 3, 3}, {1, 2, 2, 1, 1, 1, 2}},  // two groups, uneven pads
      {{2, 8, 7, 7}, {8, 1, 3, 3}, {1, 1, 1, 1, 1, 1, 8}},   // depthwise, batch 2
      {{1, 12, 9, 9}, {6, 4, 1, 1}, {0, 0, 1, 1, 1, 1, 3}},  // 1x1, three groups
  };
  for (const Case& c : cases) {
    const std::string what =
        "groups " + std::to_string(c.p.groups) + " input channels " + std::to_string(c.x[1]);
    SCOPED_TRACE(what);
    std::vector<int64_t> xs = c.x, ws = c.w, ys, bs = {c.w[0]};
    std::vector<float> x = test_support::random_values(xs[0] * xs[1] * xs[2] * xs[3], 1, -2, 2);
    std::vector<float> w = test_support::random_values(ws[0] * ws[1] * ws[2] * ws[3], 2, -1, 1);
    std::vector<float> b = test_support::random_values(ws[0], 3, -1, 1);
    const auto conv = ref::conv2d(x, xs, w, ws, c.p, &ys);
    const auto expected = ref::bias_act(conv, b, ys[0], ys[1], ys[2] * ys[3], false);
    std::vector<float> y(expected.size(), NAN);

    DLTensor tx = View(x, xs), tw = View(w, ws), tb = View(b, bs), ty = View(y, ys);
    TVMValue values[11];
    int codes[11];
    DLTensor* tensors[4] = {&tx, &tw, &tb, &ty};
    for (int i = 0; i < 4; ++i) {
      values[i].v_handle = tensors[i];
      codes[i] = kTVMDLTensorHandle;
    }
    const int64_t ints[7] = {c.p.pad_h,      c.p.pad_w,      c.p.stride_h, c.p.stride_w,
                             c.p.dilation_h, c.p.dilation_w, c.p.groups};
    for (int i = 0; i < 7; ++i) {
      values[4 + i].v_int64 = ints[i];
      codes[4 + i] = kTVMArgInt;
    }
    TVMValue ret;
    int ret_code = kTVMNullptr;
    ASSERT_EQ(conv2d_bias(values, codes, 11, &ret, &ret_code, nullptr), 0) << TVMGetLastError();
    EXPECT_EQ(test_support::check_close("kernel output", what, y.data(), expected, {1e-4, 1e-4}),
              "");
  }
}

}  // namespace
