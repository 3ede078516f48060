// The exported kernels called as a network library's graph executor calls them: packed
// arguments in, status and TVMGetLastError out. The convolution is a stand-in registered
// under the extension's name that records its twelve arguments and convolves plainly.
#include "kernels.h"

#include <gtest/gtest.h>
#include <tvm/runtime/registry.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "reference.h"

namespace detector::kernels {
namespace {

namespace ref = reference;
using tvm::runtime::PackedFunc;
using tvm::runtime::Registry;
using tvm::runtime::TVMArgs;
using tvm::runtime::TVMRetValue;

constexpr const char* kConvForward = "tvm.contrib.miopen.conv2d.forward";

// What the stand-in saw on its last call.
struct ConvCall {
  std::vector<int> ints;
  std::vector<DLDataType> dtypes;  // of x, w, y
  std::vector<int> type_codes;
  std::vector<void*> tensors;    // data pointers of x, w, y
  std::vector<int64_t> w_shape;  // as the routine sees it: entry 1 is the total input channels
  int count = 0;
};
ConvCall last_conv;
bool conv_fails = false;

void StandInConv(TVMArgs args, TVMRetValue*) {
  last_conv = ConvCall();
  last_conv.count = args.size();
  for (int i = 0; i < args.size(); ++i) last_conv.type_codes.push_back(args.type_codes[i]);
  for (int i = 0; i < 9; ++i) last_conv.ints.push_back(args[i]);
  DLTensor* t[3] = {args[9], args[10], args[11]};
  for (DLTensor* x : t) last_conv.tensors.push_back(x->data);
  for (DLTensor* x : t) last_conv.dtypes.push_back(x->dtype);
  last_conv.w_shape.assign(t[1]->shape, t[1]->shape + 4);
  if (conv_fails) LOG(FATAL) << "stand-in convolution fails on purpose";
  const ref::ConvParams p{last_conv.ints[2], last_conv.ints[3], last_conv.ints[4],
                          last_conv.ints[5], last_conv.ints[6], last_conv.ints[7],
                          last_conv.ints[8]};
  // Like the real routine: the filter's data is K x (entry 1 / groups) x R x S.
  const auto shape = [](DLTensor* x) { return std::vector<int64_t>(x->shape, x->shape + 4); };
  std::vector<int64_t> w_shape = shape(t[1]);
  w_shape[1] /= p.groups;
  // float32 or bfloat16 (widened), as each tensor is; a bfloat16 output is rounded once.
  const auto bf16 = [](DLTensor* x) { return x->dtype.code == kDLBfloat; };
  const auto values = [&](DLTensor* x, const std::vector<int64_t>& dims) {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    std::vector<float> v(n);
    for (int64_t i = 0; i < n; ++i) {
      v[i] = bf16(x) ? ref::bfloat16_value(static_cast<uint16_t*>(x->data)[i])
                     : static_cast<float*>(x->data)[i];
    }
    return v;
  };
  std::vector<int64_t> out_shape;
  const auto y = ref::conv2d(values(t[0], shape(t[0])), shape(t[0]), values(t[1], w_shape), w_shape,
                             p, &out_shape);
  ASSERT_EQ(out_shape, shape(t[2]));
  for (size_t i = 0; i < y.size(); ++i) {
    if (bf16(t[2])) {
      static_cast<uint16_t*>(t[2]->data)[i] = ref::bfloat16_bits(y[i]);
    } else {
      static_cast<float*>(t[2]->data)[i] = y[i];
    }
  }
}

void RegisterStandIn() { Registry::Register(kConvForward, true).set_body(StandInConv); }

constexpr DLDataType kFloat32 = {kDLFloat, 32, 1};
constexpr DLDataType kBfloat16 = {kDLBfloat, 16, 1};

// A tensor argument with its own storage, float32 or bfloat16.
struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> data;     // float32: the storage; bfloat16: the values it was made with
  std::vector<uint16_t> bf16;  // bfloat16: the storage (data rounded)
  DLTensor t{};

  Tensor(std::vector<int64_t> s, std::vector<float> d = {}, DLDataType type = kFloat32)
      : shape(std::move(s)), data(std::move(d)) {
    int64_t n = 1;
    for (int64_t e : shape) n *= e;
    if (data.empty()) data.assign(n, NAN);
    t.data = data.data();
    if (type.code == kDLBfloat) {
      data = ref::round_bfloat16(data);
      for (float v : data) bf16.push_back(ref::bfloat16_bits(v));
      t.data = bf16.data();
    }
    t.device = {static_cast<DLDeviceType>(10), 0};
    t.ndim = static_cast<int>(shape.size());
    t.dtype = type;
    t.shape = shape.data();
  }
  Tensor(const Tensor&) = delete;

  // The values it holds now.
  std::vector<float> values() const {
    if (t.dtype.code != kDLBfloat) return data;
    std::vector<float> v;
    for (uint16_t b : bf16) v.push_back(ref::bfloat16_value(b));
    return v;
  }
};

// Calls a kernel with tensors (type code 7) then integers (type code 0); returns its status.
int Call(TVMBackendPackedCFunc kernel, const std::vector<Tensor*>& tensors,
         const std::vector<int64_t>& ints) {
  std::vector<TVMValue> values;
  std::vector<int> codes;
  for (Tensor* x : tensors) {
    TVMValue v;
    v.v_handle = &x->t;
    values.push_back(v);
    codes.push_back(kTVMDLTensorHandle);
  }
  for (int64_t i : ints) {
    TVMValue v;
    v.v_int64 = i;
    values.push_back(v);
    codes.push_back(kTVMArgInt);
  }
  TVMValue ret;
  int ret_code = kTVMNullptr;
  return kernel(values.data(), codes.data(), static_cast<int>(values.size()), &ret, &ret_code,
                nullptr);
}

::testing::AssertionResult Fails(int status, const std::string& expected) {
  if (status == 0) return ::testing::AssertionFailure() << "succeeded; expected: " << expected;
  const std::string message = TVMGetLastError();
  if (message.find(expected) == std::string::npos) {
    return ::testing::AssertionFailure() << "message: " << message << "\nexpected: " << expected;
  }
  return ::testing::AssertionSuccess();
}

// Runs first in this file: the kernels keep the function once they have found it.
TEST(Conv2dKernels, MissingConvolutionIsAnErrorNamingIt) {
  Registry::Remove(kConvForward);
  Tensor x({1, 1, 3, 3}, std::vector<float>(9, 1)), w({1, 1, 1, 1}, {1}), b({1}, {0}),
      y({1, 1, 3, 3});
  EXPECT_TRUE(Fails(Call(conv2d_bias, {&x, &w, &b, &y}, {0, 0, 1, 1, 1, 1, 1}),
                    "\"tvm.contrib.miopen.conv2d.forward\" is not registered"));
  RegisterStandIn();
}

struct ConvCase {
  std::vector<int64_t> x, w;
  ref::ConvParams p;
};

// Every case in both element types. float32: data type 1, and the stand-in's exact output
// with bias and SiLU. bfloat16 x, w and y with a float32 bias: data type 5, and the (rounded)
// convolution output with bias and SiLU in float32, rounded once more.
TEST(Conv2dKernels, PassTheTwelveArgumentsThenAddBiasAndActivation) {
  RegisterStandIn();
  const ConvCase cases[] = {
      {{1, 3, 16, 16}, {16, 3, 6, 6}, {2, 2, 2, 2, 1, 1, 1}},  // the network's first layer
      {{2, 13, 9, 7}, {23, 13, 3, 3}, {1, 1, 1, 1, 1, 1, 1}},  // batch 2, odd channels
      {{1, 8, 10, 10}, {4, 8, 1, 1}, {0, 0, 1, 1, 1, 1, 1}},
      {{1, 6, 11, 9}, {4, 3, 3, 3}, {1, 2, 2, 1, 1, 1, 2}},   // groups, uneven pads
      {{1, 4, 12, 12}, {4, 1, 3, 3}, {2, 2, 1, 1, 2, 2, 4}},  // depthwise, dilated
      {{1, 1, 5, 5}, {1, 1, 5, 5}, {0, 0, 1, 1, 1, 1, 1}},    // 1 x 1 output
  };
  for (const DLDataType type : {kFloat32, kBfloat16}) {
    const bool bf16 = type.code == kDLBfloat;
    for (const ConvCase& c : cases) {
      for (bool silu : {false, true}) {
        std::ostringstream what;
        what << (bf16 ? "bfloat16" : "float32") << " x [" << c.x[0] << ", " << c.x[1] << ", "
             << c.x[2] << ", " << c.x[3] << "] w [" << c.w[0] << ", " << c.w[1] << ", " << c.w[2]
             << ", " << c.w[3] << "] groups " << c.p.groups << " silu " << silu;
        SCOPED_TRACE(what.str());
        Tensor x(c.x, test_support::random_values(c.x[0] * c.x[1] * c.x[2] * c.x[3], 1, -2, 2),
                 type);
        Tensor w(c.w, test_support::random_values(c.w[0] * c.w[1] * c.w[2] * c.w[3], 2, -1, 1),
                 type);
        Tensor b({c.w[0]}, test_support::random_values(c.w[0], 3, -1, 1));
        std::vector<int64_t> ys;
        auto conv = ref::conv2d(x.data, c.x, w.data, c.w, c.p, &ys);
        if (bf16) conv = ref::round_bfloat16(conv);
        const auto expected = ref::bias_act(conv, b.data, ys[0], ys[1], ys[2] * ys[3], silu);
        Tensor y(ys, {}, type);
        const auto& p = c.p;
        const int status =
            Call(silu ? conv2d_bias_silu : conv2d_bias, {&x, &w, &b, &y},
                 {p.pad_h, p.pad_w, p.stride_h, p.stride_w, p.dilation_h, p.dilation_w, p.groups});
        ASSERT_EQ(status, 0) << TVMGetLastError();
        const int mode = p.groups > 1 ? 2 : 0;
        EXPECT_EQ(last_conv.count, 12);
        EXPECT_EQ(last_conv.ints,
                  (std::vector<int>{mode, bf16 ? 5 : 1, static_cast<int>(p.pad_h),
                                    static_cast<int>(p.pad_w), static_cast<int>(p.stride_h),
                                    static_cast<int>(p.stride_w), static_cast<int>(p.dilation_h),
                                    static_cast<int>(p.dilation_w), static_cast<int>(p.groups)}));
        for (const DLDataType& d : last_conv.dtypes) EXPECT_EQ(d.code, type.code);
        EXPECT_EQ(last_conv.tensors, (std::vector<void*>{x.t.data, w.t.data, y.t.data}));
        EXPECT_EQ(last_conv.w_shape, (std::vector<int64_t>{c.w[0], c.x[1], c.w[2], c.w[3]}));
        EXPECT_EQ(last_conv.type_codes[9], kTVMDLTensorHandle);
        // bfloat16: the bias is one rounding to bfloat16, half a unit in the last place, at
        // most 2^-8 relative; SiLU within one unit of that, at most 2^-7.
        const test_support::Tolerance tolerance =
            bf16 ? test_support::Tolerance{1e-30, (silu ? 1.0 / 128 : 1.0 / 256) + 1e-6}
                 : test_support::Tolerance{1e-5, 1e-5};
        EXPECT_EQ(
            test_support::check_close("kernel output", what.str(), y.values(), expected, tolerance),
            "");
      }
    }
  }
}

TEST(Conv2dKernels, RefuseBadArgumentsBeforeConvolving) {
  RegisterStandIn();
  const std::vector<int64_t> plain = {1, 1, 1, 1, 1, 1, 1};
  Tensor x({1, 4, 8, 8}), w({6, 4, 3, 3}), b({6}), y({1, 6, 8, 8});
  Tensor y_small({1, 6, 7, 8}), b_wrong({5}), x_3d({4, 8, 8}), w_odd({6, 3, 3, 3});
  const struct {
    std::vector<Tensor*> tensors;
    std::vector<int64_t> ints;
    std::string expected;
  } cases[] = {
      {{&x, &w, &b}, plain, "takes 4 tensors and 7 integers, got 3 tensors and 7"},
      {{&x, &w, &b, &y}, {1, 1, 1, 1, 1, 1}, "got 4 tensors and 6 integers"},
      {{&x, &w, &b, &y_small},
       plain,
       "tensor argument 3 (y) has shape [1, 6, 7, 8], expected [1, 6, 8, 8]"},
      {{&x, &w, &b_wrong, &y}, plain, "tensor argument 2 (b) has shape [5], expected [6]"},
      {{&x_3d, &w, &b, &y},
       plain,
       "tensor argument 0 (x) has shape [4, 8, 8], expected 4 dimensions"},
      {{&x, &w_odd, &b, &y}, plain, "do not match with groups 1"},
      {{&x, &w, &b, &y}, {1, 1, 0, 1, 1, 1, 1}, "stride_h is 0"},
      {{&x, &w, &b, &y}, {-1, 1, 1, 1, 1, 1, 1}, "pad_h is -1"},
      {{&x, &w, &b, &y}, {1, 1, 1, 1, 1, 1, 0}, "groups is 0"},
      {{&x, &w, &b, &y}, {1, 1, 1, 1, 1, 1, 3}, "do not match with groups 3"},
  };
  for (const auto& c : cases) {
    last_conv = ConvCall();
    EXPECT_TRUE(Fails(Call(conv2d_bias_silu, c.tensors, c.ints), c.expected));
    EXPECT_EQ(std::string(TVMGetLastError()).rfind("conv2d_bias_silu: ", 0), 0u);
    EXPECT_EQ(last_conv.count, 0) << "the convolution ran despite: " << c.expected;
  }
  Tensor x_int({1, 4, 8, 8});
  x_int.t.dtype = {kDLInt, 32, 1};
  EXPECT_TRUE(
      Fails(Call(conv2d_bias, {&x_int, &w, &b, &y}, plain),
            "tensor argument 0 (x) has element type code 0, bits 32, lanes 1, expected float32 or "
            "bfloat16"));
  Tensor x_offset({1, 4, 8, 8});
  x_offset.t.byte_offset = 64;
  EXPECT_TRUE(Fails(Call(conv2d_bias, {&x_offset, &w, &b, &y}, plain), "byte_offset 0"));
}

TEST(Conv2dKernels, ConvolutionErrorReachesTheCaller) {
  RegisterStandIn();
  Tensor x({1, 1, 3, 3}, std::vector<float>(9, 1)), w({1, 1, 1, 1}, {1}), b({1}, {0}),
      y({1, 1, 3, 3});
  conv_fails = true;
  EXPECT_TRUE(Fails(Call(conv2d_bias, {&x, &w, &b, &y}, {0, 0, 1, 1, 1, 1, 1}),
                    "stand-in convolution fails on purpose"));
  conv_fails = false;
}

TEST(OtherKernels, ComputeThroughThePackedInterface) {
  // One call each, against the references; the arithmetic itself is covered in ops_test.
  Tensor a({2, 3, 4, 5}, test_support::random_values(120, 1, -3, 3)),
      b({2, 3, 4, 5}, test_support::random_values(120, 2, -3, 3));
  Tensor sum({2, 3, 4, 5});
  ASSERT_EQ(Call(add, {&a, &b, &sum}, {}), 0) << TVMGetLastError();
  for (int i = 0; i < 120; ++i) EXPECT_EQ(sum.data[i], a.data[i] + b.data[i]);

  Tensor c({2, 1, 4, 5}, test_support::random_values(40, 3, -1, 1)), cat({2, 7, 4, 5});
  ASSERT_EQ(Call(concat, {&a, &c, &b, &cat}, {}), 0) << TVMGetLastError();
  EXPECT_EQ(
      test_support::check_close("kernel output", "concat", cat.data.data(),
                                ref::concat({a.data, c.data, b.data}, {3, 1, 3}, 2, 20), {0, 0}),
      "");

  Tensor pooled({2, 3, 4, 5});
  ASSERT_EQ(Call(max_pool2d, {&a, &pooled}, {5, 1, 2}), 0) << TVMGetLastError();
  EXPECT_EQ(test_support::check_close("kernel output", "pool", pooled.data.data(),
                                      ref::max_pool2d(a.data, 6, 4, 5, 5, 1, 2), {0, 0}),
            "");

  Tensor up({2, 3, 8, 10});
  ASSERT_EQ(Call(upsample_nearest, {&a, &up}, {2}), 0) << TVMGetLastError();
  EXPECT_EQ(test_support::check_close("kernel output", "upsample", up.data.data(),
                                      ref::upsample_nearest(a.data, 6, 4, 5, 2), {0, 0}),
            "");

  // Two levels, 2 classes (7 values per anchor), 3 anchors.
  Tensor p0({1, 21, 4, 4}, test_support::random_values(21 * 16, 4, -6, 6));
  Tensor p1({1, 21, 2, 2}, test_support::random_values(21 * 4, 5, -6, 6));
  Tensor anchors({2, 3, 2}, test_support::random_values(12, 6, 5, 100));
  Tensor out({1, 60, 7});
  ASSERT_EQ(Call(yolo_detect, {&p0, &p1, &anchors, &out}, {2, 8, 16}), 0) << TVMGetLastError();
  const auto expected =
      ref::yolo_detect({p0.data, p1.data}, {{4, 4, 8}, {2, 2, 16}}, anchors.data, 3, 2, 1);
  EXPECT_EQ(test_support::check_close("kernel output", "yolo_detect", out.data.data(), expected,
                                      {1e-5, 1e-5}),
            "");
}

TEST(OtherKernels, RefuseBadArgumentsNamingThem) {
  Tensor a({1, 2, 4, 4}), b({1, 2, 4, 4}), y({1, 2, 4, 4}), other({1, 2, 4, 5});
  Tensor cat_bad({1, 3, 4, 4}), pool_out({1, 2, 2, 2}), up_out({1, 2, 8, 8});
  Tensor p0({1, 21, 4, 4}), anchors({1, 3, 2}), anchors_bad({2, 3, 2}), det({1, 48, 7}),
      det_bad({1, 47, 7});
  const struct {
    TVMBackendPackedCFunc kernel;
    std::vector<Tensor*> tensors;
    std::vector<int64_t> ints;
    std::string expected;
  } cases[] = {
      {add,
       {&a, &other, &y},
       {},
       "add: tensor argument 1 (b) has shape [1, 2, 4, 5], expected [1, 2, 4, 4]"},
      {add, {&a, &b}, {}, "add: takes 3 tensors and 0 integers, got 2 tensors"},
      {concat,
       {&a, &b, &cat_bad},
       {},
       "concat: tensor argument 2 (y) has shape [1, 3, 4, 4], expected [1, 4, 4, 4]"},
      {concat, {&a, &other, &y}, {}, "concat: tensor argument 1 (x1) has shape [1, 2, 4, 5]"},
      {concat, {&y}, {}, "concat: takes one or more input tensors"},
      {max_pool2d,
       {&a, &y},
       {2, 2, 0},
       "max_pool2d: tensor argument 1 (y) has shape [1, 2, 4, 4], expected [1, 2, 2, 2]"},
      {max_pool2d, {&a, &pool_out}, {2, 2, 2}, "max_pool2d: pad is 2 with kernel 2"},
      {max_pool2d, {&a, &pool_out}, {0, 2, 0}, "max_pool2d: kernel is 0"},
      {max_pool2d, {&a, &pool_out}, {2, 0, 0}, "max_pool2d: stride is 0"},
      {max_pool2d, {&a, &pool_out}, {2, 2}, "max_pool2d: takes 2 tensors and 3 integers"},
      {upsample_nearest,
       {&a, &up_out},
       {3},
       "upsample_nearest: tensor argument 1 (y) has shape [1, 2, 8, 8], expected [1, 2, 12, 12]"},
      {upsample_nearest, {&a, &up_out}, {0}, "upsample_nearest: scale is 0"},
      {yolo_detect,
       {&p0, &anchors, &det_bad},
       {2, 8},
       "yolo_detect: tensor argument 2 (y) has shape [1, 47, 7], expected [1, 48, 7]"},
      {yolo_detect,
       {&p0, &anchors_bad, &det},
       {2, 8},
       "yolo_detect: tensor argument 1 (anchors) has shape [2, 3, 2], expected [1, 3, 2]"},
      {yolo_detect,
       {&p0, &anchors, &det},
       {3, 8},
       "yolo_detect: tensor argument 0 (p0) has shape [1, 21, 4, 4], expected [1, 24, 4, 4]"},
      {yolo_detect, {&p0, &anchors, &det}, {2}, "yolo_detect: takes L head tensors"},
      {yolo_detect, {&p0, &anchors, &det}, {2, 0}, "yolo_detect: stride0 is 0"},
  };
  for (const auto& c : cases) EXPECT_TRUE(Fails(Call(c.kernel, c.tensors, c.ints), c.expected));
  // A non-integer after the tensors.
  TVMValue values[3];
  int codes[3] = {kTVMDLTensorHandle, kTVMDLTensorHandle, kTVMStr};
  values[0].v_handle = &a.t;
  values[1].v_handle = &up_out.t;
  values[2].v_str = "2";
  TVMValue ret;
  int ret_code;
  EXPECT_TRUE(Fails(upsample_nearest(values, codes, 3, &ret, &ret_code, nullptr),
                    "upsample_nearest: argument 2 has type code 11"));
}

TEST(OtherKernels, Bfloat16ThroughThePackedInterface) {
  const auto exact = [](const std::string& what, const Tensor& got,
                        const std::vector<float>& expected) {
    return test_support::check_close("kernel output", what, got.values(), expected, {0, 0});
  };
  Tensor a({2, 3, 4, 5}, test_support::random_values(120, 1, -3, 3), kBfloat16),
      b({2, 3, 4, 5}, test_support::random_values(120, 2, -3, 3), kBfloat16);
  Tensor sum({2, 3, 4, 5}, {}, kBfloat16);
  ASSERT_EQ(Call(add, {&a, &b, &sum}, {}), 0) << TVMGetLastError();
  std::vector<float> sums(120);
  for (int i = 0; i < 120; ++i) sums[i] = a.data[i] + b.data[i];
  EXPECT_EQ(exact("add", sum, ref::round_bfloat16(sums)), "");

  Tensor c({2, 1, 4, 5}, test_support::random_values(40, 3, -1, 1), kBfloat16),
      cat({2, 7, 4, 5}, {}, kBfloat16);
  ASSERT_EQ(Call(concat, {&a, &c, &b, &cat}, {}), 0) << TVMGetLastError();
  EXPECT_EQ(exact("concat", cat, ref::concat({a.data, c.data, b.data}, {3, 1, 3}, 2, 20)), "");

  Tensor pooled({2, 3, 4, 5}, {}, kBfloat16);
  ASSERT_EQ(Call(max_pool2d, {&a, &pooled}, {5, 1, 2}), 0) << TVMGetLastError();
  EXPECT_EQ(exact("pool", pooled, ref::max_pool2d(a.data, 6, 4, 5, 5, 1, 2)), "");

  Tensor up({2, 3, 8, 10}, {}, kBfloat16);
  ASSERT_EQ(Call(upsample_nearest, {&a, &up}, {2}), 0) << TVMGetLastError();
  EXPECT_EQ(exact("upsample", up, ref::upsample_nearest(a.data, 6, 4, 5, 2)), "");

  Tensor p0({1, 21, 4, 4}, test_support::random_values(21 * 16, 4, -6, 6), kBfloat16);
  Tensor p1({1, 21, 2, 2}, test_support::random_values(21 * 4, 5, -6, 6), kBfloat16);
  Tensor anchors({2, 3, 2}, test_support::random_values(12, 6, 5, 100));
  Tensor out({1, 60, 7});
  ASSERT_EQ(Call(yolo_detect, {&p0, &p1, &anchors, &out}, {2, 8, 16}), 0) << TVMGetLastError();
  // Each sigmoid of a bfloat16 head within 2^-12 relative, plus the rows' float32 arithmetic.
  std::vector<double> sensitivity;
  const auto expected = ref::yolo_detect({p0.data, p1.data}, {{4, 4, 8}, {2, 2, 16}}, anchors.data,
                                         3, 2, 1, &sensitivity);
  std::vector<double> scale(expected.size());
  for (size_t i = 0; i < scale.size(); ++i) {
    scale[i] = sensitivity[i] + 1e-6 * 4096 * std::abs(expected[i]);
  }
  EXPECT_EQ(test_support::check_close(
                "kernel output", "yolo_detect", out.data.data(), expected.size(),
                std::vector<double>(expected.begin(), expected.end()), scale, {1e-37, 1.0 / 4096}),
            "");

  // Any shape, a tie and a NaN among the values (the rounding itself is tested in ops_test).
  Tensor x({3, 7}, test_support::random_values(21, 7, -1e3f, 1e3f)), cast({3, 7}, {}, kBfloat16);
  x.data[0] = 1.00390625f;  // 1 + 2^-8: a tie, rounds to 1
  x.data[1] = NAN;
  ASSERT_EQ(Call(cast_bfloat16, {&x, &cast}, {}), 0) << TVMGetLastError();
  EXPECT_EQ(cast.bf16[0], 0x3F80);
  EXPECT_TRUE(std::isnan(cast.values()[1]));
  for (int i = 2; i < 21; ++i) EXPECT_EQ(cast.bf16[i], ref::bfloat16_bits(x.data[i])) << i;

  // And back: each of the 65,536 patterns (NaNs, infinities, denormals and -0 among them)
  // widened exactly into the upper half of a float32, in a tensor that splits across threads.
  Tensor narrow({16, 64, 64}, {}, kBfloat16), wide({16, 64, 64});
  for (size_t i = 0; i < narrow.bf16.size(); ++i) narrow.bf16[i] = uint16_t(i);
  ASSERT_EQ(Call(cast_float32, {&narrow, &wide}, {}), 0) << TVMGetLastError();
  for (size_t i = 0; i < narrow.bf16.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &wide.data[i], 4);
    ASSERT_EQ(bits, uint32_t(narrow.bf16[i]) << 16) << i;
  }
}

// One element type per call for the feature maps; biases, anchors and the head's rows
// float32; the casts' inputs and outputs of the two types they convert between. Each refusal
// names the argument and types.
TEST(AllKernels, RefuseMixedElementTypesNamingThem) {
  RegisterStandIn();
  const std::vector<int64_t> conv_ints = {1, 1, 1, 1, 1, 1, 1};
  Tensor x({1, 4, 8, 8}), w({6, 4, 3, 3}), b({6}), y({1, 6, 8, 8});
  Tensor x16({1, 4, 8, 8}, {}, kBfloat16), w16({6, 4, 3, 3}, {}, kBfloat16),
      b16({6}, {}, kBfloat16), y16({1, 6, 8, 8}, {}, kBfloat16);
  Tensor a({1, 2, 4, 4}), a16({1, 2, 4, 4}, {}, kBfloat16), c16({1, 2, 4, 4}, {}, kBfloat16);
  Tensor cat16({1, 4, 4, 4}, {}, kBfloat16), pool16({1, 2, 2, 2}, {}, kBfloat16), up({1, 2, 8, 8});
  Tensor p0({1, 21, 4, 4}), p1_16({1, 21, 2, 2}, {}, kBfloat16),
      p0_16({1, 21, 4, 4}, {}, kBfloat16);
  Tensor anchors({2, 3, 2}), anchors16({1, 3, 2}, {}, kBfloat16), det({1, 60, 7}),
      det16({1, 48, 7}, {}, kBfloat16);
  Tensor int8({1, 2, 4, 4});
  int8.t.dtype = {kDLInt, 8, 1};
  const struct {
    TVMBackendPackedCFunc kernel;
    std::vector<Tensor*> tensors;
    std::vector<int64_t> ints;
    std::string expected;
  } cases[] = {
      {conv2d_bias_silu,
       {&x16, &w, &b, &y16},
       conv_ints,
       "conv2d_bias_silu: tensor argument 1 (w) has element type float32 but tensor argument 0 "
       "(x) has bfloat16: the feature maps of one call share one element type"},
      {conv2d_bias,
       {&x, &w, &b, &y16},
       conv_ints,
       "tensor argument 3 (y) has element type bfloat16 but tensor argument 0 (x) has float32"},
      {conv2d_bias,
       {&x16, &w16, &b16, &y16},
       conv_ints,
       "conv2d_bias: tensor argument 2 (b) has element type bfloat16, expected float32"},
      {add,
       {&a16, &c16, &a},
       {},
       "add: tensor argument 2 (y) has element type float32 but tensor argument 0 (a) has "
       "bfloat16"},
      {add,
       {&a16, &int8, &c16},
       {},
       "add: tensor argument 1 (b) has element type code 0, bits 8, lanes 1, expected float32 or "
       "bfloat16"},
      {concat,
       {&a16, &a, &cat16},
       {},
       "concat: tensor argument 1 (x1) has element type float32 but tensor argument 0 (x0) has "
       "bfloat16"},
      {max_pool2d,
       {&a, &pool16},
       {2, 2, 0},
       "max_pool2d: tensor argument 1 (y) has element type bfloat16 but tensor argument 0 (x) "
       "has float32"},
      {upsample_nearest,
       {&a16, &up},
       {2},
       "upsample_nearest: tensor argument 1 (y) has element type float32 but tensor argument 0 "
       "(x) has bfloat16"},
      {yolo_detect,
       {&p0, &p1_16, &anchors, &det},
       {2, 8, 16},
       "yolo_detect: tensor argument 1 (p1) has element type bfloat16 but tensor argument 0 (p0) "
       "has float32"},
      {yolo_detect,
       {&p0_16, &anchors16, &det},
       {2, 8},
       "yolo_detect: tensor argument 1 (anchors) has element type bfloat16, expected float32"},
      {yolo_detect,
       {&p0_16, &anchors, &det16},
       {2, 8},
       "yolo_detect: tensor argument 2 (y) has element type bfloat16, expected float32"},
      {cast_bfloat16,
       {&a16, &c16},
       {},
       "cast_bfloat16: tensor argument 0 (x) has element type bfloat16, expected float32"},
      {cast_bfloat16,
       {&a, &int8},
       {},
       "cast_bfloat16: tensor argument 1 (y) has element type code 0, bits 8, lanes 1, expected "
       "float32 or bfloat16"},
      {cast_bfloat16,
       {&a, &up},
       {},
       "cast_bfloat16: tensor argument 1 (y) has element type float32, expected bfloat16"},
      {cast_bfloat16, {&a, &c16}, {1}, "cast_bfloat16: takes 2 tensors and 0 integers"},
      {cast_bfloat16,
       {&a, &pool16},
       {},
       "cast_bfloat16: tensor argument 1 (y) has shape [1, 2, 2, 2], expected [1, 2, 4, 4]"},
      {cast_float32,
       {&a, &up},
       {},
       "cast_float32: tensor argument 0 (x) has element type float32, expected bfloat16"},
      {cast_float32,
       {&a16, &c16},
       {},
       "cast_float32: tensor argument 1 (y) has element type bfloat16, expected float32"},
      {cast_float32,
       {&a16, &up},
       {},
       "cast_float32: tensor argument 1 (y) has shape [1, 2, 8, 8], expected [1, 2, 4, 4]"},
  };
  for (const auto& c : cases) {
    last_conv = ConvCall();
    EXPECT_TRUE(Fails(Call(c.kernel, c.tensors, c.ints), c.expected));
    EXPECT_EQ(last_conv.count, 0) << "the convolution ran despite: " << c.expected;
  }
}

}  // namespace
}  // namespace detector::kernels
