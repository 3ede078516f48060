// bfloat16 convolutions: every algorithm against the reference convolution on bf16 inputs, with
// float sums and one rounding of the output, at whatever instruction set oneDNN runs with (the
// tests run once as they are and once under each ONEDNN_MAX_CPU_ISA cap: AVX-512 without bf16
// instructions, and AVX2); the workspace rule that makes a size found for one data type serve
// the other. (The rounding itself is the project's one, tested with its edge cases in common/.)
#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "../src/bf16.h"
#include "conv_reference.h"
#include "conv_runner.h"

namespace miopen_test {
namespace {

using miopen_cpu::bf16_from_float;
using miopen_cpu::bf16_t;
using miopen_cpu::float_from_bf16;

// The capped runs test what they claim only when oneDNN took the cap.
TEST(Bf16Isa, RunsAtTheCappedLevel) {
  const char* cap = std::getenv("ONEDNN_MAX_CPU_ISA");
  const unsigned isa = unsigned(dnnl_get_effective_cpu_isa());
  std::printf("oneDNN instruction set 0x%x (cap %s)\n", isa, cap ? cap : "none");
  if (!cap) return;
  if (std::string(cap) == "AVX2") {
    EXPECT_EQ(isa, unsigned(dnnl_cpu_isa_avx2));
  }
  if (std::string(cap) == "AVX512_CORE") {
    EXPECT_EQ(isa, unsigned(dnnl_cpu_isa_avx512_core));
  }
}

std::vector<bf16_t> rounded(const std::vector<float>& v) {
  std::vector<bf16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = bf16_from_float(v[i]);
  return out;
}
std::vector<float> widened(const std::vector<bf16_t>& v) {
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = float_from_bf16(v[i]);
  return out;
}

// Each class of layer, in bands and whole, with the data that the plans treat apart.
std::vector<ConvCase> bf16_cases() {
  std::vector<ConvCase> cases = {
      {"pointwise", 1, 32, 12, 13, 24, 1, 1, 1, 0, 1, 1},
      {"pointwise several blocks", 1, 64, 150, 150, 64, 1, 1, 1, 0, 1, 1},
      {"pointwise batch", 2, 23, 9, 10, 13, 1, 1, 1, 0, 1, 1},
      {"pointwise grouped", 2, 6, 7, 8, 10, 1, 1, 1, 0, 1, 2, miopenGroupConv},
      {"3x3", 1, 16, 20, 20, 32, 3, 3, 1, 1, 1, 1},
      {"3x3 several bands", 1, 64, 40, 40, 64, 3, 3, 1, 1, 1, 1},
      {"3x3 ragged channels", 1, 24, 30, 34, 20, 3, 3, 1, 1, 1, 1},
      {"3x3 unpadded", 1, 13, 15, 14, 7, 3, 3, 1, 0, 1, 1},
      {"strided", 1, 32, 41, 39, 48, 3, 3, 2, 1, 1, 1},
      {"grouped", 1, 12, 9, 9, 8, 3, 3, 1, 1, 1, 4, miopenGroupConv},
      {"depthwise", 2, 13, 12, 11, 13, 3, 3, 2, 1, 1, 13, miopenDepthwise},
      {"first layer", 1, 3, 96, 80, 16, 6, 6, 2, 2, 1, 1},
      {"first layer unfolded in blocks", 1, 3, 192, 180, 5, 6, 6, 1, 2, 1, 1},
      {"5x5 wide padding", 1, 5, 11, 10, 7, 5, 5, 1, 3, 1, 1},
      {"dilated", 1, 13, 15, 14, 7, 3, 3, 1, 2, 2, 1},
      {"batch", 2, 13, 9, 10, 23, 3, 3, 1, 1, 1, 1},
      // Weights too large for bands: the whole-tensor plans, with their reorders.
      {"whole tensor", 1, 128, 10, 10, 160, 3, 3, 1, 1, 1, 1},
      {"whole tensor pointwise", 1, 256, 10, 10, 512, 1, 1, 1, 0, 1, 1},
      // Widened weights fit the result's room, which they leave before the result is written.
      {"whole tensor, weights in the result's room", 1, 64, 26, 26, 128, 3, 3, 1, 1, 1, 1},
  };
  const float scalings[][2] = {{2.0f, 0.0f}, {0.5f, -1.5f}};
  for (const auto& s : scalings) {
    for (ConvCase t : {ConvCase{"scaled 3x3", 1, 16, 10, 10, 32, 3, 3, 1, 1, 1, 1},
                       ConvCase{"scaled pointwise", 1, 13, 10, 9, 7, 1, 1, 1, 0, 1, 1},
                       ConvCase{"scaled whole tensor", 1, 128, 6, 6, 160, 3, 3, 1, 1, 1, 1}}) {
      t.alpha = s[0];
      t.beta = s[1];
      cases.push_back(t);
    }
  }
  return cases;
}

// One rounding of the output (half a unit in the last of bf16's 8 significant bits) on top of
// the float sums' own limits.
constexpr double kRoundingError = 1.0 / 256;
Tolerance bf16_tolerance(miopenConvFwdAlgorithm_t algo) {
  const Tolerance sum = tolerance(algo);
  return {sum.abs, sum.rel + kRoundingError};
}

const miopenConvFwdAlgorithm_t kComputed[] = {
    miopenConvolutionFwdAlgoGEMM, miopenConvolutionFwdAlgoDirect, miopenConvolutionFwdAlgoWinograd};

class Bf16Test : public ::testing::TestWithParam<ConvCase> {};

// Each algorithm applies to the bf16 problem exactly when it applies to the float one and then
// matches the reference on the bf16 values; GEMM and Direct apply to every problem. Both types
// query the same workspace, and the search ranks the algorithms that ran.
TEST_P(Bf16Test, MatchesReference) {
  const ConvCase& t = GetParam();
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t, miopenFloat);
  size_t float_ws = 0, ws_size = 0;
  ASSERT_EQ(runner.workspace_size(&float_ws), miopenStatusSuccess) << t.describe();
  runner.set(t, miopenBFloat16);
  ASSERT_EQ(runner.workspace_size(&ws_size), miopenStatusSuccess) << t.describe();
  EXPECT_EQ(ws_size, float_ws) << t.describe();
  std::vector<char> ws(ws_size);
  void* ws_ptr = ws_size ? ws.data() : nullptr;

  const ConvInputs in = random_inputs(t);
  const std::vector<bf16_t> x = rounded(in.x), w = rounded(in.w), y0 = rounded(in.y0);
  const Reference ref = reference_conv(t, widened(x), widened(w), widened(y0));

  std::set<int> ran;
  for (miopenConvFwdAlgorithm_t algo : kComputed) {
    const std::string what = "bf16 algorithm " + std::to_string(algo);
    std::vector<bf16_t> y = y0;
    const miopenStatus_t s = runner.forward(algo, t, x.data(), w.data(), y.data(), ws_ptr, ws_size);
    runner.set(t, miopenFloat);
    std::vector<float> yf(t.y_size());
    const miopenStatus_t float_status =
        runner.forward(algo, t, in.x.data(), in.w.data(), yf.data(), ws_ptr, ws_size);
    runner.set(t, miopenBFloat16);
    EXPECT_EQ(s, float_status) << what << " " << t.describe();
    if (s == miopenStatusNotImplemented) {
      EXPECT_EQ(algo, miopenConvolutionFwdAlgoWinograd) << t.describe();
      continue;
    }
    ASSERT_EQ(s, miopenStatusSuccess) << what << " " << t.describe();
    ran.insert(algo);
    const std::string mismatch =
        check_close(what, t.describe(), widened(y), ref, bf16_tolerance(algo));
    EXPECT_TRUE(mismatch.empty()) << mismatch;
  }

  miopenConvAlgoPerf_t perf[4];
  int returned = 0;
  std::vector<bf16_t> y(t.y_size());
  ASSERT_EQ(runner.find(x.data(), w.data(), y.data(), 4, &returned, perf, ws_ptr, ws_size),
            miopenStatusSuccess)
      << t.describe();
  std::set<int> found;
  for (int i = 0; i < returned; ++i) found.insert(perf[i].fwd_algo);
  EXPECT_EQ(found, ran) << t.describe();
}

INSTANTIATE_TEST_SUITE_P(Table, Bf16Test, ::testing::ValuesIn(bf16_cases()), case_name);

// Pointwise problems through GEMM, the algorithm with a bf16 product of its own where the
// processor has bf16 instructions (else the widened path): every output checked to the bit
// against the exact sum (in double). A float sum in any order lies within E = 1.01 c 2^-24 *
// (sum of the terms' magnitudes) of the exact one, plus at most 2^-150 per term where products
// or sums are denormal (float's spacing there); rounding to nearest is monotonic, so the output
// must lie between the roundings of exact - E and exact + E. Flushing a denormal sum to zero,
// or a pixel or row out of place, falls outside.
struct PointwiseCase {
  ConvCase conv;
  enum Data { kRandom, kDenormal, kTinyRows, kInfiniteWeight } data;
};

std::vector<PointwiseCase> pointwise_cases() {
  const auto pw = [](const char* name, int n, int c, int h, int w, int k, int groups = 1) {
    return ConvCase{name,
                    n,
                    c,
                    h,
                    w,
                    k,
                    1,
                    1,
                    1,
                    0,
                    1,
                    groups,
                    groups > 1 ? miopenGroupConv : miopenConvolution};
  };
  return {
      {pw("one tile", 1, 32, 4, 8, 24), PointwiseCase::kRandom},
      {pw("odd channels", 1, 13, 10, 9, 7), PointwiseCase::kRandom},
      {pw("one channel", 1, 1, 5, 7, 3), PointwiseCase::kRandom},
      {pw("rows not a multiple of the row block", 1, 64, 20, 20, 29), PointwiseCase::kRandom},
      {pw("detection head rows, pixel tail", 1, 64, 20, 20, 255), PointwiseCase::kRandom},
      {pw("several row panels", 1, 32, 12, 12, 200), PointwiseCase::kRandom},
      {pw("pixel tails", 1, 48, 3, 11, 16), PointwiseCase::kRandom},
      {pw("groups and images", 3, 6, 7, 9, 10, 2), PointwiseCase::kRandom},
      {pw("one pixel", 2, 64, 1, 1, 20), PointwiseCase::kRandom},
      {pw("1024 channels", 1, 1024, 9, 7, 24), PointwiseCase::kRandom},
      {pw("several pieces", 1, 256, 48, 48, 128), PointwiseCase::kRandom},
      {pw("denormal sums", 2, 37, 6, 9, 13), PointwiseCase::kDenormal},
      {pw("denormal rows among normal ones", 1, 16, 8, 8, 12), PointwiseCase::kTinyRows},
      {pw("odd channels beside an infinite weight", 1, 13, 4, 9, 5),
       PointwiseCase::kInfiniteWeight},
  };
}

// bf16 bits as a key that orders like the values (both zeros 0).
int order_key(bf16_t v) { return v & 0x8000 ? -int(v & 0x7fff) : int(v); }
bf16_t rounded_exact(double v) { return bf16_from_float(float(v)); }

class Bf16PointwiseTest : public ::testing::TestWithParam<PointwiseCase> {};

TEST_P(Bf16PointwiseTest, WithinOneRoundingOfTheExactSum) {
  const ConvCase& t = GetParam().conv;
  std::vector<float> xf = random_values(t.x_size(), 11), wf = random_values(t.w_size(), 12);
  const int cg = t.c / t.groups;
  switch (GetParam().data) {
    case PointwiseCase::kRandom:
      break;
    case PointwiseCase::kDenormal:  // products near 2^-130, sums float denormals
      for (float& v : xf) v = std::ldexp(v, -65);
      for (float& v : wf) v = std::ldexp(v, -65);
      break;
    case PointwiseCase::kTinyRows:  // rows 3 and 7 sum to denormals, the others to normal values
      for (int r : {3, 7})
        for (int ch = 0; ch < cg; ++ch) wf[size_t(r) * cg + ch] = std::ldexp(wf[r * cg + ch], -128);
      break;
    case PointwiseCase::kInfiniteWeight:  // the weight after row 0's last one
      wf[size_t(cg)] = INFINITY;
      break;
  }
  const std::vector<bf16_t> x = rounded(xf), w = rounded(wf);
  const Reference ref =
      test_support::reference_conv(t.problem(), widened(x).data(), widened(w).data());

  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t, miopenBFloat16);
  size_t ws_size = 0;
  ASSERT_EQ(runner.workspace_size(&ws_size), miopenStatusSuccess) << t.describe();
  std::vector<char> ws(ws_size);
  std::vector<bf16_t> y(t.y_size(), 0x7fc1);  // a NaN where nothing was written
  ASSERT_EQ(runner.forward(miopenConvolutionFwdAlgoGEMM, t, x.data(), w.data(), y.data(),
                           ws_size ? ws.data() : nullptr, ws_size),
            miopenStatusSuccess)
      << t.describe();

  int bad = 0;
  for (size_t i = 0; i < y.size() && bad < 5; ++i) {
    const double exact = ref.y[i];
    bool ok;
    if (!std::isfinite(exact)) {
      ok = std::isnan(exact) ? std::isnan(float_from_bf16(y[i])) : y[i] == rounded_exact(exact);
    } else {
      const double e = 1.01 * cg * std::ldexp(ref.magnitude[i], -24) + cg * std::ldexp(1.0, -150);
      ok = order_key(rounded_exact(exact - e)) <= order_key(y[i]) &&
           order_key(y[i]) <= order_key(rounded_exact(exact + e));
    }
    if (!ok) {
      ++bad;
      ADD_FAILURE() << t.describe() << ": output " << i << " is bf16 0x" << std::hex << y[i]
                    << std::dec << " (" << float_from_bf16(y[i]) << "), exact sum " << exact
                    << " rounds to 0x" << std::hex << rounded_exact(exact);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Bf16PointwiseTest, ::testing::ValuesIn(pointwise_cases()),
                         [](const ::testing::TestParamInfo<PointwiseCase>& info) {
                           return case_name(
                               ::testing::TestParamInfo<ConvCase>(info.param.conv, info.index));
                         });

}  // namespace
}  // namespace miopen_test
