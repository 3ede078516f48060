// The C API's contract apart from the arithmetic: descriptors, rejections, statuses, threads.
#include <gtest/gtest.h>
#include <test_support/scoped_env.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "conv_reference.h"
#include "conv_runner.h"

namespace miopen_test {
namespace {

// The problem most tests share: a 1x4x8x8 float input and six 3x3 filters, whose output is the
// 1x6x8x8 that the output-mismatch refusal below quotes as computed.
const ConvCase kPlain{"plain", 1, 4, 8, 8, 6, 3, 3, 1, 1, 1, 1};

// A caller that prints miopenGetErrorString for whatever status it got can tell the statuses this
// library returns apart, and a value outside the enumeration (a corrupted status, a newer
// library's) still prints the documented text rather than crashing.
TEST(ErrorString, TellsReturnedStatusesApartAndNamesUnknownValues) {
  // The one text every value outside the enumeration must map to, and that none of the returned
  // statuses may use.
  const std::string unknown = "Unknown miopenStatus_t value";
  std::set<std::string> texts;
  // The five statuses the library returns; each must have text of its own.
  for (miopenStatus_t s : {miopenStatusSuccess, miopenStatusBadParm, miopenStatusAllocFailed,
                           miopenStatusInternalError, miopenStatusNotImplemented}) {
    const char* text = miopenGetErrorString(s);
    ASSERT_NE(text, nullptr) << s;
    EXPECT_NE(text, unknown) << s;
    // std::set::insert reports false in .second when the text is already present, so two statuses
    // sharing one string fail here.
    EXPECT_TRUE(texts.insert(text).second) << s << " shares its text: " << text;
  }
  // Values outside the enumeration, including a negative one and INT_MAX, so that a lookup that
  // indexes a table by the status would be caught at both ends.
  for (int value : {9, 42, -1, INT_MAX}) {
    const char* text = miopenGetErrorString(static_cast<miopenStatus_t>(value));
    ASSERT_NE(text, nullptr) << value;
    EXPECT_EQ(text, unknown) << value;
  }
}

// The stream token is the handle's own: a new handle has none, and handles on different threads
// (the extension keeps one per thread) never see each other's.
TEST(Handle, KeepsItsOwnStreamToken) {
  UniqueHandle a = make_handle(), b = make_handle();
  // Prefilled with a non-null value so that the check below proves the get wrote a null, rather
  // than leaving the variable untouched.
  miopenAcceleratorQueue_t stream = reinterpret_cast<miopenAcceleratorQueue_t>(1);
  ASSERT_EQ(miopenGetStream(a.get(), &stream), miopenStatusSuccess);
  EXPECT_EQ(stream, nullptr);
  int token_a = 0, token_b = 0;
  ASSERT_EQ(miopenSetStream(a.get(), &token_a), miopenStatusSuccess);
  // b is set on another thread, and the join completes before a is read back, so the order of the
  // two sets is fixed.
  std::thread([&] { EXPECT_EQ(miopenSetStream(b.get(), &token_b), miopenStatusSuccess); }).join();
  ASSERT_EQ(miopenGetStream(a.get(), &stream), miopenStatusSuccess);
  // a still reports its own token after b was given a different one on another thread.
  EXPECT_EQ(stream, &token_a);
  ASSERT_EQ(miopenGetStream(b.get(), &stream), miopenStatusSuccess);
  EXPECT_EQ(stream, &token_b);
}

TEST(TensorDescriptor, AcceptsEveryTypeAndReportsDenseStrides) {
  UniqueTensor desc = make_tensor();
  for (miopenDataType_t type :
       {miopenHalf, miopenFloat, miopenInt32, miopenInt8, miopenInt8x4, miopenBFloat16}) {
    ASSERT_EQ(miopenSet4dTensorDescriptor(desc.get(), type, 2, 3, 5, 7), miopenStatusSuccess);
    miopenDataType_t got_type;
    int n, c, h, w, ns, cs, hs, ws;
    ASSERT_EQ(
        miopenGet4dTensorDescriptor(desc.get(), &got_type, &n, &c, &h, &w, &ns, &cs, &hs, &ws),
        miopenStatusSuccess);
    EXPECT_EQ(got_type, type);
    // Dense NCHW strides: w moves by 1, h by the width 7, c by h*w = 5*7 = 35, and n by c*h*w =
    // 3*35 = 105.
    EXPECT_EQ((std::vector<int>{n, c, h, w, ns, cs, hs, ws}),
              (std::vector<int>{2, 3, 5, 7, 105, 35, 7, 1}));
  }
}

TEST(TensorDescriptor, RefusesBadValues) {
  UniqueTensor desc = make_tensor();
  int n;
  EXPECT_EQ(miopenGet4dTensorDescriptor(desc.get(), nullptr, &n, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr),
            miopenStatusBadParm)
      << "a descriptor never set";
  // Rows 6 and 7 are type values outside the enumeration; the next four each have one dimension of
  // zero or below; the last two overflow the element count: 65536^4 = 2^64, and 1*65536*65536*2 =
  // 2^33, both above INT_MAX.
  struct Row {
    int type, n, c, h, w;
  } rows[] = {{6, 1, 1, 1, 1},
              {7, 1, 1, 1, 1},
              {miopenFloat, 0, 1, 1, 1},
              {miopenFloat, 1, -1, 1, 1},
              {miopenFloat, 1, 1, 0, 1},
              {miopenFloat, 1, 1, 1, -3},
              {miopenFloat, 65536, 65536, 65536, 65536},
              {miopenFloat, 1, 1 << 16, 1 << 16, 2}};
  for (const Row& r : rows)
    EXPECT_EQ(miopenSet4dTensorDescriptor(desc.get(), static_cast<miopenDataType_t>(r.type), r.n,
                                          r.c, r.h, r.w),
              miopenStatusBadParm)
        << r.type << " " << r.n << "x" << r.c << "x" << r.h << "x" << r.w;
  // A null descriptor is refused even with valid sizes.
  EXPECT_EQ(miopenSet4dTensorDescriptor(nullptr, miopenFloat, 1, 1, 1, 1), miopenStatusBadParm);
}

// The valid init sets pad 1, stride 2 and dilation 1, and every refused call after it must leave
// those values as they were.
TEST(ConvolutionDescriptor, RefusesBadValuesAndKeepsTheOldOnes) {
  UniqueConv conv = make_conv();
  ASSERT_EQ(miopenInitConvolutionDescriptor(conv.get(), miopenConvolution, 1, 1, 2, 2, 1, 1),
            miopenStatusSuccess);
  // Modes 4 and -1 are outside the mode enumeration; the rest each carry one negative pad, a zero
  // stride, or a zero or negative dilation.
  struct Row {
    int mode, pad_h, pad_w, stride_h, stride_w, dil_h, dil_w;
  } rows[] = {{4, 0, 0, 1, 1, 1, 1},  {-1, 0, 0, 1, 1, 1, 1}, {0, -1, 0, 1, 1, 1, 1},
              {0, 0, -1, 1, 1, 1, 1}, {0, 0, 0, 0, 1, 1, 1},  {0, 0, 0, 1, 0, 1, 1},
              {0, 0, 0, 1, 1, 0, 1},  {0, 0, 0, 1, 1, 1, -1}};
  for (const Row& r : rows)
    EXPECT_EQ(
        miopenInitConvolutionDescriptor(conv.get(), static_cast<miopenConvolutionMode_t>(r.mode),
                                        r.pad_h, r.pad_w, r.stride_h, r.stride_w, r.dil_h, r.dil_w),
        miopenStatusBadParm)
        << r.mode << " " << r.pad_h << " " << r.stride_h << " " << r.dil_w;
  // A group count of 0 is below the minimum of 1.
  EXPECT_EQ(miopenSetConvolutionGroupCount(conv.get(), 0), miopenStatusBadParm);
  EXPECT_EQ(miopenSetConvolutionGroupCount(nullptr, 2), miopenStatusBadParm);
  EXPECT_EQ(miopenInitConvolutionDescriptor(nullptr, miopenConvolution, 0, 0, 1, 1, 1, 1),
            miopenStatusBadParm);

  // Still pad 1, stride 2: 9x9 by 3x3 gives 5x5.
  UniqueTensor x = make_tensor(), w = make_tensor();
  miopenSet4dTensorDescriptor(x.get(), miopenFloat, 1, 2, 9, 9);
  miopenSet4dTensorDescriptor(w.get(), miopenFloat, 3, 2, 3, 3);
  int dims[4];
  // The earlier settings survived: with pad 1 and stride 2, (9 + 2*1 - 3)/2 + 1 = 5 on each axis,
  // and the output channels are the 3 filters.
  ASSERT_EQ(miopenGetConvolutionForwardOutputDim(conv.get(), x.get(), w.get(), &dims[0], &dims[1],
                                                 &dims[2], &dims[3]),
            miopenStatusSuccess);
  EXPECT_EQ(std::vector<int>(dims, dims + 4), (std::vector<int>{1, 3, 5, 5}));
}

// One output-size case. pad, stride and dil apply to both axes, and y is compared only when status
// is success.
struct OutputDimRow {
  const char* what;
  miopenConvolutionMode_t mode;
  int groups;
  int x[4], w[4];
  int pad, stride, dil;
  miopenStatus_t status;
  int y[4];
};

// Worked rows: plain gives (640+4-6)/2+1 = 320; dilated widens 3 to (3-1)*2+1 = 5, so 10-5+1 = 6
// and 12-5+1 = 8; grouped takes 8 channels in 4 groups of 2, with pad 1 keeping 7; transpose gives
// (5-1)*2 - 2 + 3 = 9, taking its output channels from w[1] = 6. Refusals: 4+2 < 7; a dilated
// window of 5 exceeds 4; filter channels 4 != 3; 8*2 != 8; 5 outputs do not split into 2 groups.
TEST(OutputDim, FollowsTheDescriptors) {
  const OutputDimRow rows[] = {
      {"plain",
       miopenConvolution,
       1,
       {2, 3, 640, 640},
       {16, 3, 6, 6},
       2,
       2,
       1,
       miopenStatusSuccess,
       {2, 16, 320, 320}},
      {"dilated",
       miopenConvolution,
       1,
       {1, 3, 10, 12},
       {5, 3, 3, 3},
       0,
       1,
       2,
       miopenStatusSuccess,
       {1, 5, 6, 8}},
      {"grouped",
       miopenGroupConv,
       4,
       {1, 8, 7, 7},
       {12, 2, 3, 3},
       1,
       1,
       1,
       miopenStatusSuccess,
       {1, 12, 7, 7}},
      {"transpose",
       miopenTranspose,
       1,
       {1, 4, 5, 5},
       {4, 6, 3, 3},
       1,
       2,
       1,
       miopenStatusSuccess,
       {1, 6, 9, 9}},
      {"window larger than padded input",
       miopenConvolution,
       1,
       {1, 3, 4, 4},
       {5, 3, 7, 7},
       1,
       1,
       1,
       miopenStatusBadParm,
       {}},
      {"dilated window too large",
       miopenConvolution,
       1,
       {1, 3, 4, 4},
       {5, 3, 3, 3},
       0,
       1,
       2,
       miopenStatusBadParm,
       {}},
      {"channel mismatch",
       miopenConvolution,
       1,
       {1, 3, 8, 8},
       {5, 4, 3, 3},
       1,
       1,
       1,
       miopenStatusBadParm,
       {}},
      {"filter channels not per group",
       miopenGroupConv,
       2,
       {1, 8, 8, 8},
       {4, 8, 3, 3},
       1,
       1,
       1,
       miopenStatusBadParm,
       {}},
      {"outputs not a multiple of groups",
       miopenGroupConv,
       2,
       {1, 8, 8, 8},
       {5, 4, 3, 3},
       1,
       1,
       1,
       miopenStatusBadParm,
       {}},
  };
  UniqueConv conv = make_conv();
  UniqueTensor x = make_tensor(), w = make_tensor();
  // The same three descriptors are reused for every row, so each row overwrites whatever the row
  // before left in them.
  for (const OutputDimRow& r : rows) {
    ASSERT_EQ(miopenInitConvolutionDescriptor(conv.get(), r.mode, r.pad, r.pad, r.stride, r.stride,
                                              r.dil, r.dil),
              miopenStatusSuccess);
    // Rows with one group never set a count; they rely on init dropping the previous row's count,
    // which InitResetsTheGroupCount checks.
    if (r.groups > 1) {
      ASSERT_EQ(miopenSetConvolutionGroupCount(conv.get(), r.groups), 0);
    }
    miopenSet4dTensorDescriptor(x.get(), miopenFloat, r.x[0], r.x[1], r.x[2], r.x[3]);
    miopenSet4dTensorDescriptor(w.get(), miopenFloat, r.w[0], r.w[1], r.w[2], r.w[3]);
    // The -7 sentinel shows whether a refused call wrote into the outputs anyway.
    int y[4] = {-7, -7, -7, -7};
    EXPECT_EQ(miopenGetConvolutionForwardOutputDim(conv.get(), x.get(), w.get(), &y[0], &y[1],
                                                   &y[2], &y[3]),
              r.status)
        << r.what;
    if (r.status == miopenStatusSuccess)
      EXPECT_EQ(std::vector<int>(y, y + 4), std::vector<int>(r.y, r.y + 4)) << r.what;
    else
      EXPECT_EQ(std::vector<int>(y, y + 4), std::vector<int>(4, -7)) << r.what << " wrote";
  }
  // An input descriptor that was never set is refused, as is a null convolution descriptor.
  UniqueTensor unset = make_tensor();
  int n;
  EXPECT_EQ(miopenGetConvolutionForwardOutputDim(conv.get(), unset.get(), w.get(), &n, &n, &n, &n),
            miopenStatusBadParm);
  EXPECT_EQ(miopenGetConvolutionForwardOutputDim(nullptr, x.get(), w.get(), &n, &n, &n, &n),
            miopenStatusBadParm);
}

// Descriptors are reused call after call: init must drop an earlier group count.
TEST(ConvolutionDescriptor, InitResetsTheGroupCount) {
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  // Eight input channels in 4 groups, with 4 filters of 8/4 = 2 channels each.
  const ConvCase grouped{"grouped", 1, 8, 6, 6, 4, 3, 3, 1, 1, 1, 4, miopenGroupConv};
  runner.set(grouped);
  size_t ws = 0;
  ASSERT_EQ(runner.workspace_size(&ws), miopenStatusSuccess);

  // Same shapes with one group: the runner's filters now have 8 channels each. Had the count 4
  // stayed, 8 x 4 != 8 input channels and every call below would be refused.
  const ConvCase plain{"plain after grouped", 1, 8, 6, 6, 4, 3, 3, 1, 1, 1, 1};
  runner.set(plain);  // init without a group count
  int dims[4];
  ASSERT_EQ(miopenGetConvolutionForwardOutputDim(runner.conv_desc.get(), runner.x_desc.get(),
                                                 runner.w_desc.get(), &dims[0], &dims[1], &dims[2],
                                                 &dims[3]),
            miopenStatusSuccess);
  ASSERT_EQ(runner.workspace_size(&ws), miopenStatusSuccess);
  // The workspace is sized by the query made after the reset, for the plain problem.
  std::vector<char> workspace(ws);
  const std::vector<float> x = random_values(plain.x_size(), 5),
                           w = random_values(plain.w_size(), 6);
  std::vector<float> y(plain.y_size());
  ASSERT_EQ(runner.forward(miopenConvolutionFwdAlgoGEMM, plain, x.data(), w.data(), y.data(),
                           workspace.data(), ws),
            miopenStatusSuccess);
  // The GEMM result is checked against the reference convolution, so the problem was really
  // computed as ungrouped, not just accepted.
  const std::string mismatch =
      check_close("GEMM", plain.describe(), y, reference_conv(plain, x, w, y), kSumTolerance);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

// The three computing calls of one problem, each made with the runner's current descriptors.
struct ComputingCalls {
  // Held by reference; the runner's descriptors may change between calls, and each call uses
  // whatever they hold at that moment.
  const ConvRunner& runner;
  const ConvCase& t;
  // x and w are declared after t, so t is already bound when their sizes are read; the fixed seeds
  // 1 and 2 make the inputs repeatable.
  std::vector<float> x = random_values(t.x_size(), 1), w = random_values(t.w_size(), 2);
  std::vector<float> y = std::vector<float>(t.y_size());
  // A fixed 1 << 22 = 4194304-byte workspace, not a queried one, so forward and search can still
  // be called when the size query is itself refused.
  std::vector<char> ws = std::vector<char>(1 << 22);

  miopenStatus_t size() {
    size_t s;
    // Only the status matters here; the size written to s is discarded.
    return runner.workspace_size(&s);
  }
  miopenStatus_t find() {
    miopenConvAlgoPerf_t perf[4];
    int n;
    return runner.find(x.data(), w.data(), y.data(), 4, &n, perf, ws.data(), ws.size());
  }
  miopenStatus_t forward() {
    return runner.forward(miopenConvolutionFwdAlgoGEMM, t, x.data(), w.data(), y.data(), ws.data(),
                          ws.size());
  }
  // All three calls must return the same status, so the validation is shared rather than held by
  // only one entry point.
  void expect_all(miopenStatus_t status, const std::string& what) {
    EXPECT_EQ(size(), status) << what << ": workspace size";
    EXPECT_EQ(find(), status) << what << ": search";
    EXPECT_EQ(forward(), status) << what << ": forward";
  }
};

TEST(Computing, RefusesTypesOtherThanFloatAndBf16MixedTypesAndTheTransposeMode) {
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  ComputingCalls calls{runner, kPlain};
  // These types describe valid tensors, but no computation exists for them, so each call reports
  // not implemented rather than a bad parameter.
  for (miopenDataType_t type : {miopenHalf, miopenInt32, miopenInt8, miopenInt8x4}) {
    runner.set(kPlain, type);
    calls.expect_all(miopenStatusNotImplemented, "type " + std::to_string(type));
  }
  // One descriptor's type differs: a type not computed stays not implemented; float and bf16
  // in one call are a bad combination.
  struct Mixed {
    miopenDataType_t x, w, y;
    miopenStatus_t status;
  };
  const Mixed mixed[] = {
      {miopenHalf, miopenFloat, miopenFloat, miopenStatusNotImplemented},
      {miopenBFloat16, miopenBFloat16, miopenHalf, miopenStatusNotImplemented},
      {miopenBFloat16, miopenFloat, miopenFloat, miopenStatusBadParm},
      {miopenFloat, miopenBFloat16, miopenFloat, miopenStatusBadParm},
      {miopenBFloat16, miopenBFloat16, miopenFloat, miopenStatusBadParm},
  };
  for (const Mixed& m : mixed) {
    // Resets all descriptors to float first, so only the three types set below differ from a valid
    // problem.
    runner.set(kPlain);
    miopenSet4dTensorDescriptor(runner.x_desc.get(), m.x, kPlain.n, kPlain.c, kPlain.h, kPlain.w);
    miopenSet4dTensorDescriptor(runner.w_desc.get(), m.w, kPlain.k, kPlain.c, kPlain.kh, kPlain.kw);
    miopenSet4dTensorDescriptor(runner.y_desc.get(), m.y, kPlain.n, kPlain.k, kPlain.oh(),
                                kPlain.ow());
    calls.expect_all(m.status, "types " + std::to_string(m.x) + " " + std::to_string(m.w) + " " +
                                   std::to_string(m.y));
  }

  ConvCase transpose = kPlain;
  transpose.mode = miopenTranspose;
  runner.set(kPlain);
  // The shapes stay valid, so the refusal comes from the transpose mode alone.
  miopenInitConvolutionDescriptor(runner.conv_desc.get(), miopenTranspose, 1, 1, 1, 1, 1, 1);
  calls.expect_all(miopenStatusNotImplemented, "transpose");
}

TEST(Computing, RefusesMismatchedOrUnsetDescriptors) {
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  ComputingCalls calls{runner, kPlain};
  const int oh = kPlain.oh(), ow = kPlain.ow();
  // Each shape differs from the correct 1 x 6 x oh x ow in exactly one dimension.
  const std::vector<std::array<int, 4>> wrong_outputs = {
      {2, 6, oh, ow}, {1, 5, oh, ow}, {1, 6, oh + 1, ow}, {1, 6, oh, ow - 1}};
  for (const auto& d : wrong_outputs) {
    runner.set(kPlain);
    miopenSet4dTensorDescriptor(runner.y_desc.get(), miopenFloat, d[0], d[1], d[2], d[3]);
    calls.expect_all(miopenStatusBadParm, "output " + std::to_string(d[0]) + "x" +
                                              std::to_string(d[1]) + "x" + std::to_string(d[2]) +
                                              "x" + std::to_string(d[3]));
  }
  runner.set(kPlain);
  // Filters with 3 channels against an input with 4.
  miopenSet4dTensorDescriptor(runner.w_desc.get(), miopenFloat, 6, 3, 3, 3);
  calls.expect_all(miopenStatusBadParm, "filter channels");
  runner.set(kPlain);
  // Two groups with filters still at all 4 channels: 4 x 2 != 4 input channels.
  miopenSetConvolutionGroupCount(runner.conv_desc.get(), 2);
  calls.expect_all(miopenStatusBadParm, "group count without per-group filter");

  // A runner never given a problem, so all of its descriptors are unset.
  ConvRunner unset(handle.get());
  ComputingCalls unset_calls{unset, kPlain};
  unset_calls.expect_all(miopenStatusBadParm, "unset descriptors");
}

// Each entry passes exactly one null pointer, or a request count of 0, with everything else valid,
// so the refusal is due to that argument alone.
TEST(Computing, RefusesNullArguments) {
  UniqueHandle handle = make_handle();
  ConvRunner r(handle.get());
  r.set(kPlain);
  std::vector<float> x(kPlain.x_size()), w(kPlain.w_size()), y(kPlain.y_size());
  std::vector<char> ws(1 << 22);
  const float one = 1, zero = 0;
  size_t size;
  miopenConvAlgoPerf_t perf[4];
  int n;
  // Wraps forward with the runner's descriptors and workspace, leaving only the handle, scalars
  // and buffers to vary.
  const auto fwd = [&](miopenHandle_t h, const void* a, const void* xp, const void* wp,
                       const void* b, void* yp) {
    return miopenConvolutionForward(h, a, r.x_desc.get(), xp, r.w_desc.get(), wp, r.conv_desc.get(),
                                    miopenConvolutionFwdAlgoGEMM, b, r.y_desc.get(), yp, ws.data(),
                                    ws.size());
  };
  // Wraps the search the same way, with the last argument false.
  const auto find = [&](miopenHandle_t h, const void* xp, const void* wp, void* yp, int request,
                        int* returned, miopenConvAlgoPerf_t* results) {
    return miopenFindConvolutionForwardAlgorithm(h, r.x_desc.get(), xp, r.w_desc.get(), wp,
                                                 r.conv_desc.get(), r.y_desc.get(), yp, request,
                                                 returned, results, ws.data(), ws.size(), false);
  };
  const std::vector<std::pair<const char*, std::function<miopenStatus_t()>>> calls = {
      {"create", [&] { return miopenCreate(nullptr); }},
      {"destroy", [&] { return miopenDestroy(nullptr); }},
      {"set stream", [&] { return miopenSetStream(nullptr, nullptr); }},
      {"get stream", [&] { return miopenGetStream(handle.get(), nullptr); }},
      {"create tensor", [&] { return miopenCreateTensorDescriptor(nullptr); }},
      {"destroy tensor", [&] { return miopenDestroyTensorDescriptor(nullptr); }},
      {"create conv", [&] { return miopenCreateConvolutionDescriptor(nullptr); }},
      {"destroy conv", [&] { return miopenDestroyConvolutionDescriptor(nullptr); }},
      {"size: handle",
       [&] {
         return miopenConvolutionForwardGetWorkSpaceSize(nullptr, r.w_desc.get(), r.x_desc.get(),
                                                         r.conv_desc.get(), r.y_desc.get(), &size);
       }},
      {"size: descriptor",
       [&] {
         return miopenConvolutionForwardGetWorkSpaceSize(handle.get(), nullptr, r.x_desc.get(),
                                                         r.conv_desc.get(), r.y_desc.get(), &size);
       }},
      {"size: result",
       [&] {
         return miopenConvolutionForwardGetWorkSpaceSize(handle.get(), r.w_desc.get(),
                                                         r.x_desc.get(), r.conv_desc.get(),
                                                         r.y_desc.get(), nullptr);
       }},
      {"forward: handle", [&] { return fwd(nullptr, &one, x.data(), w.data(), &zero, y.data()); }},
      {"forward: alpha",
       [&] { return fwd(handle.get(), nullptr, x.data(), w.data(), &zero, y.data()); }},
      {"forward: beta",
       [&] { return fwd(handle.get(), &one, x.data(), w.data(), nullptr, y.data()); }},
      {"forward: x", [&] { return fwd(handle.get(), &one, nullptr, w.data(), &zero, y.data()); }},
      {"forward: w", [&] { return fwd(handle.get(), &one, x.data(), nullptr, &zero, y.data()); }},
      {"forward: y", [&] { return fwd(handle.get(), &one, x.data(), w.data(), &zero, nullptr); }},
      {"find: handle", [&] { return find(nullptr, x.data(), w.data(), y.data(), 4, &n, perf); }},
      {"find: x", [&] { return find(handle.get(), nullptr, w.data(), y.data(), 4, &n, perf); }},
      {"find: w", [&] { return find(handle.get(), x.data(), nullptr, y.data(), 4, &n, perf); }},
      {"find: y", [&] { return find(handle.get(), x.data(), w.data(), nullptr, 4, &n, perf); }},
      {"find: count",
       [&] { return find(handle.get(), x.data(), w.data(), y.data(), 4, nullptr, perf); }},
      {"find: results",
       [&] { return find(handle.get(), x.data(), w.data(), y.data(), 4, &n, nullptr); }},
      {"find: request 0",
       [&] { return find(handle.get(), x.data(), w.data(), y.data(), 0, &n, perf); }},
  };
  // Every entry must be refused with a bad parameter status; the label names the argument that was
  // null.
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), miopenStatusBadParm) << what;
}

TEST(Computing, RefusesTooSmallAWorkspaceAndUnknownAlgorithms) {
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(kPlain);
  size_t need = 0;
  ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
  // A positive requirement is what makes the zero-byte workspace below too small.
  ASSERT_GT(need, 0u);
  std::vector<char> ws(need);
  std::vector<float> x(kPlain.x_size()), w(kPlain.w_size()), y(kPlain.y_size());
  for (miopenConvFwdAlgorithm_t algo :
       {miopenConvolutionFwdAlgoGEMM, miopenConvolutionFwdAlgoDirect}) {
    // A size of 0 is refused even though the buffer itself is valid.
    EXPECT_EQ(runner.forward(algo, kPlain, x.data(), w.data(), y.data(), ws.data(), 0),
              miopenStatusBadParm)
        << algo;
    // A null buffer is refused even when the stated size is the required one.
    EXPECT_EQ(runner.forward(algo, kPlain, x.data(), w.data(), y.data(), nullptr, need),
              miopenStatusBadParm)
        << algo << " with a null workspace";
  }
  // Named algorithms that are not computed here, plus integer values outside the two used above;
  // each is reported as not implemented rather than as a bad parameter.
  for (int algo :
       {int(miopenConvolutionFwdAlgoFFT), int(miopenConvolutionFwdAlgoImplicitGEMM), 4, 42, -1})
    EXPECT_EQ(runner.forward(static_cast<miopenConvFwdAlgorithm_t>(algo), kPlain, x.data(),
                             w.data(), y.data(), ws.data(), need),
              miopenStatusNotImplemented)
        << algo;
  // The search has nothing to run without a workspace for a 3x3 window.
  miopenConvAlgoPerf_t perf[4];
  int returned = 0;
  // Given no workspace, the search refuses instead of returning an empty list.
  EXPECT_EQ(runner.find(x.data(), w.data(), y.data(), 4, &returned, perf, nullptr, 0),
            miopenStatusBadParm);
}

TEST(Search, ReturnsAtMostTheRequestedCountFastestFirst) {
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(kPlain);
  size_t need = 0;
  ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
  std::vector<char> ws(need);
  const std::vector<float> x = random_values(kPlain.x_size(), 1),
                           w = random_values(kPlain.w_size(), 2);
  std::vector<float> y(kPlain.y_size());
  miopenConvAlgoPerf_t all[4], one[4];
  int n_all = 0, n_one = 0;
  // Status 0 is miopenStatusSuccess. The full search asks for up to 4 results.
  ASSERT_EQ(runner.find(x.data(), w.data(), y.data(), 4, &n_all, all, ws.data(), need), 0);
  ASSERT_GE(n_all, 2);  // GEMM and Direct apply to every problem
  // The test process's find database starts empty, so the search ran and left the convolution
  // in y (the second call below gets the stored results and leaves y alone).
  const std::string mismatch = check_close("y after the search", kPlain.describe(), y,
                                           reference_conv(kPlain, x, w, y), kSumTolerance);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
  // The value-initialized records, plus the -5 time in slot 1, let the test see any write beyond
  // slot 0.
  const miopenConvAlgoPerf_t sentinel{};
  std::fill(std::begin(one), std::end(one), sentinel);
  one[1].time = -5.0f;
  // Asks for one result, so the search may fill only slot 0 and must report a count of 1.
  ASSERT_EQ(runner.find(x.data(), w.data(), y.data(), 1, &n_one, one, ws.data(), need), 0);
  EXPECT_EQ(n_one, 1);
  EXPECT_EQ(one[1].time, -5.0f) << "the search wrote past the requested count";
  // The single result must be the first entry of the full list, which is the fastest one.
  EXPECT_EQ(one[0].fwd_algo, all[0].fwd_algo);
}

// MIOPEN_LOG_LEVEL set to value (unset for null) while alive.
struct LogLevel : test_support::ScopedEnv {
  // The base class sets the variable on construction and restores it when the object goes out of
  // scope; a null value unsets it.
  explicit LogLevel(const char* value) : ScopedEnv("MIOPEN_LOG_LEVEL", value) {}
};

// Runs call with standard error captured; returns what it wrote.
std::string stderr_of(const std::function<miopenStatus_t()>& call, miopenStatus_t* status) {
  // Capture starts here, and the matching GetCapturedStderr below ends it, so the two must stay
  // paired even if the call fails.
  testing::internal::CaptureStderr();
  *status = call();
  return testing::internal::GetCapturedStderr();
}

// Every refusal writes one line: the function, whether the parameters were bad or the request
// is not implemented, and the values that were wrong; the status is the same as without it.
TEST(Refusals, SayWhyWithTheValues) {
  // Unset, so the test sees the default log level.
  const LogLevel level(nullptr);  // the default shows errors
  UniqueHandle handle = make_handle();
  ConvRunner r(handle.get());
  UniqueTensor desc = make_tensor();
  UniqueConv conv = make_conv();
  std::vector<float> x(kPlain.x_size()), w(kPlain.w_size()), y(kPlain.y_size());
  size_t need = 0;
  r.set(kPlain);
  ASSERT_EQ(r.workspace_size(&need), miopenStatusSuccess);
  std::vector<char> ws(need);
  miopenConvAlgoPerf_t perf[4];
  int n = 0;
  const auto fwd = [&](miopenConvFwdAlgorithm_t algo, size_t ws_size) {
    return r.forward(algo, kPlain, x.data(), w.data(), y.data(), ws.data(), ws_size);
  };
  const auto find = [&](void* ws_ptr, size_t ws_size) {
    return r.find(x.data(), w.data(), y.data(), 4, &n, perf, ws_ptr, ws_size);
  };
  // setup runs before the capture starts, so only the refused call's output is inspected.
  struct Row {
    const char* what;
    std::function<void()> setup;  // sets the runner's descriptors
    std::function<miopenStatus_t()> call;
    miopenStatus_t status;
    std::string line;  // what the line says after "MIOpen Error: "
  };
  // Shared setup for rows that need only the plain problem.
  const auto plain = [&] { r.set(kPlain); };
  const Row rows[] = {
      {"null handle", plain, [&] { return miopenCreate(nullptr); }, miopenStatusBadParm,
       "miopenCreate: bad parameter: handle is null"},
      {"unknown type", plain,
       [&] {
         return miopenSet4dTensorDescriptor(desc.get(), static_cast<miopenDataType_t>(6), 1, 1, 1,
                                            1);
       },
       miopenStatusBadParm,
       "miopenSet4dTensorDescriptor: bad parameter: data type 6 is not a miopenDataType_t"},
      {"empty tensor", plain,
       [&] { return miopenSet4dTensorDescriptor(desc.get(), miopenFloat, 1, 0, 5, 5); },
       miopenStatusBadParm,
       "miopenSet4dTensorDescriptor: bad parameter: tensor sizes 1 x 0 x 5 x 5: each must be at "
       "least 1"},
      {"huge tensor", plain,
       [&] { return miopenSet4dTensorDescriptor(desc.get(), miopenFloat, 2, 1 << 16, 1 << 16, 1); },
       miopenStatusBadParm,
       "miopenSet4dTensorDescriptor: bad parameter: tensor sizes 2 x 65536 x 65536 x 1: more than "
       "INT_MAX elements"},
      {"negative pad", plain,
       [&] {
         return miopenInitConvolutionDescriptor(conv.get(), miopenConvolution, -1, 0, 1, 2, 1, 1);
       },
       miopenStatusBadParm,
       "miopenInitConvolutionDescriptor: bad parameter: pad -1 x 0, stride 1 x 2, dilation 1 x 1"},
      {"group count", plain, [&] { return miopenSetConvolutionGroupCount(conv.get(), 0); },
       miopenStatusBadParm,
       "miopenSetConvolutionGroupCount: bad parameter: group count 0 is below 1"},
      {"filter channels",
       [&] {
         // Twelve input channels in 2 groups call for 6 channels per filter; the filter is then
         // overridden with 8, and 8 x 2 = 16 != 12.
         const ConvCase grouped{"grouped", 1, 12, 8, 8, 4, 3, 3, 1, 1, 1, 2, miopenGroupConv};
         r.set(grouped);
         miopenSet4dTensorDescriptor(r.w_desc.get(), miopenFloat, 4, 8, 3, 3);
       },
       [&] {
         size_t s;
         return r.workspace_size(&s);
       },
       miopenStatusBadParm,
       "miopenConvolutionForwardGetWorkSpaceSize: bad parameter: filter channels 8 x groups 2 != "
       "input channels 12"},
      {"output mismatch",
       [&] {
         r.set(kPlain);
         // A height of 9 where the plain problem computes 8.
         miopenSet4dTensorDescriptor(r.y_desc.get(), miopenFloat, 1, 6, 9, 8);
       },
       [&] { return fwd(miopenConvolutionFwdAlgoGEMM, need); }, miopenStatusBadParm,
       "miopenConvolutionForward: bad parameter: output descriptor 1 x 6 x 9 x 8 != computed "
       "output "
       "1 x 6 x 8 x 8"},
      {"half", [&] { r.set(kPlain, miopenHalf); }, [&] { return find(ws.data(), need); },
       miopenStatusNotImplemented,
       "miopenFindConvolutionForwardAlgorithm: not implemented: data types x 0, w 0, y 0"},
      {"mixed types",
       [&] {
         // Every descriptor is set to bf16, then only the filter is changed back to float.
         r.set(kPlain, miopenBFloat16);
         miopenSet4dTensorDescriptor(r.w_desc.get(), miopenFloat, 6, 4, 3, 3);
       },
       [&] {
         size_t s;
         return r.workspace_size(&s);
       },
       miopenStatusBadParm,
       "miopenConvolutionForwardGetWorkSpaceSize: bad parameter: data types x 5, w 1, y 5 differ"},
      {"unknown algorithm", plain, [&] { return fwd(miopenConvolutionFwdAlgoFFT, need); },
       miopenStatusNotImplemented,
       "miopenConvolutionForward: not implemented: forward algorithm 2 is not implemented"},
      {"small workspace", plain, [&] { return fwd(miopenConvolutionFwdAlgoGEMM, 0); },
       miopenStatusBadParm, "miopenConvolutionForward: bad parameter: workspace of 0 bytes"},
      {"no algorithm fits", plain, [&] { return find(nullptr, 0); }, miopenStatusBadParm,
       "miopenFindConvolutionForwardAlgorithm: bad parameter: no applicable algorithm fits the "
       "workspace of 0 bytes"},
      {"null output", plain,
       [&] { return r.find(x.data(), w.data(), nullptr, 4, &n, perf, ws.data(), need); },
       miopenStatusBadParm, "miopenFindConvolutionForwardAlgorithm: bad parameter: y is null"},
  };
  for (const Row& row : rows) {
    // Setup is done outside the capture, so any output from it cannot affect the checks below.
    row.setup();
    miopenStatus_t status;
    const std::string log = stderr_of(row.call, &status);
    EXPECT_EQ(status, row.status) << row.what;
    // rfind with position 0 matches only at the start, so the log must begin with the prefix and
    // the expected line.
    EXPECT_EQ(log.rfind("MIOpen Error: " + row.line, 0), 0u) << row.what << ": " << log;
    // Exactly one newline, so each refusal writes one line and no more.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << row.what << ": " << log;
  }
}

// MIOpen's levels: 1 (quiet) and 2 (fatal errors only) hide refusals; 0, unset, unreadable and
// 3 and up show them.
TEST(Refusals, FollowTheLogLevel) {
  // An empty value and a non-numeric value are expected to show refusals, the same as level 0.
  const struct {
    const char* value;
    bool shown;
  } levels[] = {{nullptr, true}, {"0", true}, {"1", false}, {"2", false},     {"3", true},
                {"4", true},     {"7", true}, {"", true},   {"verbose", true}};
  for (const auto& l : levels) {
    // Set inside the loop, so each level is restored before the next one is applied.
    const LogLevel level(l.value);
    miopenStatus_t status;
    // Destroying a null handle is a refusal with no other side effects, which makes it a simple
    // probe of the logging.
    const std::string log = stderr_of([] { return miopenDestroy(nullptr); }, &status);
    EXPECT_EQ(status, miopenStatusBadParm);
    EXPECT_EQ(!log.empty(), l.shown) << (l.value ? l.value : "unset") << ": " << log;
  }
}

// A whole problem's lifecycle, the search included, writes nothing, whatever the level; also
// where an algorithm does not apply (Winograd takes no stride 2), which the search and the
// workspace query find out without a word.
TEST(Refusals, SuccessIsSilent) {
  // Stride 2, which the file's own comments say Winograd does not take, so the search and the size
  // query meet an algorithm that does not apply.
  const ConvCase strided{"strided", 1, 4, 9, 9, 6, 3, 3, 2, 1, 1, 1};
  for (const char* value : {"0", "7"}) {
    for (const ConvCase& t : {kPlain, strided}) {
      const LogLevel level(value);
      testing::internal::CaptureStderr();
      {
        // The handle and runner live in this inner scope, so they are destroyed before the
        // captured text is read, and their teardown must be silent too.
        UniqueHandle handle = make_handle();
        ConvRunner runner(handle.get());
        runner.set(t);
        ComputingCalls calls{runner, t};
        calls.expect_all(miopenStatusSuccess, t.name);
      }
      // Nothing at all may be written, at either the lowest or a high log level.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << t.name << ", level " << value;
    }
  }
}

// Different handles on different threads at once, each with its own problem.
TEST(Threads, HandlesWorkConcurrently) {
  // Three problems with different batch sizes, channel counts, 3x3, 5x5 and 1x1 windows, and
  // strides, so no two threads share a shape.
  const ConvCase cases[] = {{"thread a", 1, 16, 24, 24, 32, 3, 3, 1, 1, 1, 1},
                            {"thread b", 2, 8, 20, 20, 16, 5, 5, 2, 2, 1, 1},
                            {"thread c", 1, 32, 16, 16, 32, 1, 1, 1, 0, 1, 1}};
  // Each thread writes only its own slot, and the slots are checked on the main thread after all
  // joins.
  std::string failures[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      const ConvCase& t = cases[i];
      UniqueHandle handle = make_handle();
      ConvRunner runner(handle.get());
      runner.set(t);
      size_t need = 0;
      runner.workspace_size(&need);
      std::vector<char> ws(need);
      // The seeds i and i + 9 give each thread its own inputs.
      const std::vector<float> x = random_values(t.x_size(), i),
                               w = random_values(t.w_size(), i + 9);
      // The reference is computed once per thread and compared against every round.
      const Reference ref = reference_conv(t, x, w, {});
      // Five rounds that alternate GEMM and Direct, so calls on the three handles overlap many
      // times.
      for (int round = 0; round < 5; ++round) {
        for (miopenConvFwdAlgorithm_t algo :
             {miopenConvolutionFwdAlgoGEMM, miopenConvolutionFwdAlgoDirect}) {
          std::vector<float> y(t.y_size());
          // Any status other than success ends this thread with a recorded failure.
          if (runner.forward(algo, t, x.data(), w.data(), y.data(), ws.data(), need) != 0) {
            failures[i] = "forward failed";
            return;
          }
          std::string m =
              check_close("algorithm " + std::to_string(algo), t.describe(), y, ref, kSumTolerance);
          if (!m.empty()) {
            failures[i] = m;
            return;
          }
        }
      }
    });
  }
  // Every thread must finish before failures is read, because the threads write into it by
  // reference.
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_TRUE(f.empty()) << f;
}

}  // namespace
}  // namespace miopen_test
