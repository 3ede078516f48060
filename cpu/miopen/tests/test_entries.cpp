// Every entry of the implementation list, forced alone through DETECTOR_MIOPEN_ENTRIES, against
// the reference convolution over a table of cases: float and bf16, plain and with alpha and
// beta. Run as it is, capped at AVX-512 with bf16 instructions (where the processor has AMX, the
// oneDNN entries then run their kernels without it), and under oneDNN's instruction-set caps
// below bf16 (ctest names miopen.isa_<cap>.*), where the entries that need bf16 instructions
// must not apply.
#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl.h>
#include <test_support/scoped_env.h>

#include <optional>
#include <string>
#include <vector>

#include "../src/bf16.h"
#include "../src/entry_names.h"
#include "conv_reference.h"
#include "conv_runner.h"

namespace miopen_test {
namespace {

using miopen_cpu::bf16_t;
using miopen_cpu::EntryName;
using miopen_cpu::kEntryNames;

struct EntryCase {
  ConvCase conv;
  miopenDataType_t type;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << (c.type == miopenFloat ? "float " : "bf16 ") << c.conv.describe();
}

// Each kind of problem the entries treat apart (pointwise or not, bands or the whole tensor,
// groups, blocks of unfolded columns), in both types, plain and with alpha 2 and beta 0.5.
std::vector<EntryCase> entry_cases() {
  const ConvCase shapes[] = {
      {"pointwise", 1, 32, 12, 13, 24, 1, 1, 1, 0, 1, 1},
      {"grouped pointwise batch 2", 2, 12, 7, 9, 18, 1, 1, 1, 0, 1, 3, miopenGroupConv},
      {"3x3", 1, 16, 20, 20, 32, 3, 3, 1, 1, 1, 1},
      {"3x3 strided", 1, 24, 21, 19, 40, 3, 3, 2, 1, 1, 1},
      {"grouped 3x3", 1, 12, 9, 9, 8, 3, 3, 1, 1, 1, 4, miopenGroupConv},
      {"depthwise strided", 2, 16, 12, 11, 16, 3, 3, 2, 1, 1, 16, miopenDepthwise},
      {"5x5 wide padding", 1, 5, 11, 10, 7, 5, 5, 1, 3, 1, 1},
      // Weights too large for bands: whole-tensor plans.
      {"whole tensor 3x3", 1, 128, 10, 10, 160, 3, 3, 1, 1, 1, 1},
      {"whole tensor pointwise", 1, 256, 8, 8, 512, 1, 1, 1, 0, 1, 1},
      // More output columns than one block unfolds.
      {"first layer in blocks", 1, 3, 192, 180, 5, 6, 6, 1, 2, 1, 1},
  };
  std::vector<EntryCase> cases;
  for (miopenDataType_t type : {miopenFloat, miopenBFloat16})
    for (const ConvCase& shape : shapes)
      for (bool scaled : {false, true}) {
        ConvCase t = shape;
        if (scaled) {
          t.name += " scaled";
          t.alpha = 2.0f;
          t.beta = 0.5f;
        }
        cases.push_back({t, type});
      }
  return cases;
}

bool native_bf16() { return dnnl_get_effective_cpu_isa() >= dnnl_cpu_isa_avx512_core_bf16; }

// Whether e must apply to t: the widened and float entries of Direct and GEMM apply to every
// problem, the library's own bf16 products to their kind of problem where the processor has
// bf16 instructions. nullopt: oneDNN decides (Winograd; Direct in bf16).
std::optional<bool> must_apply(const EntryName& e, const ConvCase& t) {
  const std::string name = e.name;
  const bool pointwise = t.kh == 1 && t.kw == 1 && t.stride == 1 && t.pad == 0;
  if (e.bf16_instructions && !native_bf16()) return false;
  if (name == "gemm_bf16_pointwise" || name == "gemm_bf16_matmul") return pointwise;
  if (name == "gemm_bf16_unfolded" || name == "gemm_bf16_unfolded_matmul") return !pointwise;
  if (e.algo == miopenConvolutionFwdAlgoWinograd || name == "direct_bf16") return std::nullopt;
  return true;
}

std::vector<bf16_t> rounded(const std::vector<float>& v) {
  std::vector<bf16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = miopen_cpu::bf16_from_float(v[i]);
  return out;
}
std::vector<float> widened(const std::vector<bf16_t>& v) {
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = miopen_cpu::float_from_bf16(v[i]);
  return out;
}

// One forced run: its status, and y widened to float.
struct ForcedRun {
  miopenStatus_t status;
  std::vector<float> y;
};

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

// Forced alone, each entry of the case's type either refuses the problem as not implemented or
// matches the reference (with one rounding more for bf16); the entries that must apply do, and
// those that must not do not. A search under the same setting ranks the forced entry's
// algorithm alone, or nothing when it does not apply.
TEST_P(EntryTest, EachEntryMatchesTheReference) {
  const ConvCase& t = GetParam().conv;
  const miopenDataType_t type = GetParam().type;
  const bool bf16 = type == miopenBFloat16;
  ConvInputs in = random_inputs(t);
  const std::vector<bf16_t> x16 = rounded(in.x), w16 = rounded(in.w), y16 = rounded(in.y0);
  if (bf16) in = {widened(x16), widened(w16), widened(y16)};
  const Reference ref = reference_conv(t, in.x, in.w, in.y0);
  const void* x = bf16 ? static_cast<const void*>(x16.data()) : in.x.data();
  const void* w = bf16 ? static_cast<const void*>(w16.data()) : in.w.data();

  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t, type);
  for (const EntryName& e : kEntryNames) {
    if (e.type != type) continue;
    const std::string what = std::string(e.name) + " " + (bf16 ? "bf16 " : "float ");
    SCOPED_TRACE(what + t.describe());
    const test_support::ScopedEnv only(
        test_support::EnvChanges{{"DETECTOR_MIOPEN_ENTRIES", e.name}});
    size_t ws_size = 0;
    ASSERT_EQ(runner.workspace_size(&ws_size), miopenStatusSuccess);
    std::vector<char> ws(ws_size);
    void* ws_ptr = ws_size ? ws.data() : nullptr;

    ForcedRun run;
    if (bf16) {
      std::vector<bf16_t> y = y16;
      run.status = runner.forward(e.algo, t, x, w, y.data(), ws_ptr, ws_size);
      run.y = widened(y);
    } else {
      run.y = in.y0;
      run.status = runner.forward(e.algo, t, x, w, run.y.data(), ws_ptr, ws_size);
    }
    ASSERT_TRUE(run.status == miopenStatusSuccess || run.status == miopenStatusNotImplemented)
        << miopenGetErrorString(run.status);
    const bool applied = run.status == miopenStatusSuccess;
    if (const std::optional<bool> must = must_apply(e, t)) {
      EXPECT_EQ(applied, *must);
    }
    if (applied) {
      Tolerance tol = tolerance(e.algo);
      if (bf16) tol.rel += 1.0 / 256;  // the output's one rounding
      const std::string mismatch = check_close(what, t.describe(), run.y, ref, tol);
      EXPECT_TRUE(mismatch.empty()) << mismatch;
    }

    std::vector<char> y(t.y_size() * miopen_cpu::element_size(type));
    miopenConvAlgoPerf_t perf[4];
    int returned = 0;
    const miopenStatus_t found = runner.find(x, w, y.data(), 4, &returned, perf, ws_ptr, ws_size);
    if (applied) {
      ASSERT_EQ(found, miopenStatusSuccess);
      ASSERT_EQ(returned, 1);
      EXPECT_EQ(perf[0].fwd_algo, e.algo);
    } else {
      EXPECT_EQ(found, miopenStatusNotImplemented);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EntryTest, ::testing::ValuesIn(entry_cases()),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           return case_name(::testing::TestParamInfo<ConvCase>(info.param.conv,
                                                                               info.index)) +
                                  (info.param.type == miopenFloat ? "_float" : "_bf16");
                         });

}  // namespace
}  // namespace miopen_test
