// Direct and Winograd on problems large enough to run in several bands of output rows: bands
// that reach above and below the image, a last band that overlaps the one before (with a
// blend, which must see y only once), widths and channel counts that leave ragged tiles, and
// 3-channel inputs; called from many threads at once and from inside an OpenMP region.
#include <gtest/gtest.h>
#include <omp.h>

#include <thread>

#include "conv_reference.h"
#include "conv_runner.h"

namespace miopen_test {
namespace {

struct BandCase {
  ConvCase conv;
  miopenConvFwdAlgorithm_t algo;
};

std::vector<BandCase> band_cases() {
  const ConvCase shapes[] = {
      // The first layer's class: 3 channels, 6x6 stride 2, the last band overlapping.
      {"three channels 6x6", 1, 3, 255, 201, 16, 6, 6, 2, 2, 1, 1},
      // Stride 2, odd sizes: padding below the image, ragged tiles in width.
      {"strided odd", 1, 16, 161, 150, 32, 3, 3, 2, 1, 1, 1},
      // Output channels past a multiple of 16; the last band overlapping.
      {"ragged channels", 1, 32, 98, 98, 24, 3, 3, 1, 1, 1, 1},
      // Input channels past a multiple of 16 (Winograd pads them).
      {"padded channels", 1, 24, 120, 72, 20, 3, 3, 1, 1, 1, 1},
      {"pointwise", 1, 64, 90, 90, 48, 1, 1, 1, 0, 1, 1},
      {"batch", 2, 32, 70, 66, 32, 3, 3, 1, 1, 1, 1},
      {"winograd blocks", 1, 16, 130, 130, 16, 3, 3, 1, 1, 1, 1},
      // Few short rows of many channels: Winograd runs them in one band.
      {"wide few rows", 1, 128, 20, 20, 128, 3, 3, 1, 1, 1, 1},
      {"dilated", 1, 16, 90, 80, 16, 3, 3, 1, 2, 2, 1},
  };
  std::vector<BandCase> cases;
  for (ConvCase t : shapes) {
    for (const auto& s : {std::pair<float, float>{1.0f, 0.0f}, {0.5f, -1.5f}}) {
      t.alpha = s.first;
      t.beta = s.second;
      for (auto algo : {miopenConvolutionFwdAlgoDirect, miopenConvolutionFwdAlgoWinograd})
        cases.push_back({t, algo});
    }
  }
  return cases;
}

void PrintTo(const BandCase& c, std::ostream* os) {
  *os << c.conv.describe() << " algorithm " << c.algo;
}

class BandTest : public ::testing::TestWithParam<BandCase> {};

// Matches the reference, or (Winograd only) does not apply.
TEST_P(BandTest, MatchesReference) {
  const ConvCase& t = GetParam().conv;
  const miopenConvFwdAlgorithm_t algo = GetParam().algo;
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t);
  size_t ws_size = 0;
  ASSERT_EQ(runner.workspace_size(&ws_size), miopenStatusSuccess) << t.describe();
  std::vector<char> ws(ws_size);
  const ConvInputs in = random_inputs(t);
  std::vector<float> y = in.y0;
  const miopenStatus_t s =
      runner.forward(algo, t, in.x.data(), in.w.data(), y.data(), ws.data(), ws_size);
  if (s == miopenStatusNotImplemented && algo == miopenConvolutionFwdAlgoWinograd) return;
  ASSERT_EQ(s, miopenStatusSuccess) << t.describe();
  const std::string mismatch = check_close("algorithm " + std::to_string(algo), t.describe(), y,
                                           reference_conv(t, in.x, in.w, in.y0), tolerance(algo));
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

std::string band_case_name(const ::testing::TestParamInfo<BandCase>& info) {
  std::string name = std::to_string(info.index) + "_" + info.param.conv.name +
                     (info.param.algo == miopenConvolutionFwdAlgoDirect ? "_direct" : "_winograd");
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Bands, BandTest, ::testing::ValuesIn(band_cases()), band_case_name);

// One plan shared by calls on several threads at once, each with its own data and workspace,
// some of them inside an OpenMP parallel region of their own.
TEST(BandThreads, SharedPlanFromManyThreads) {
  const ConvCase t{"shared", 1, 16, 96, 96, 32, 3, 3, 2, 1, 1, 1};
  const std::vector<float> w = random_values(t.w_size(), 2);
  constexpr int kCallers = 4;
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      try {
        UniqueHandle handle = make_handle();
        ConvRunner runner(handle.get());
        runner.set(t);
        size_t ws_size = 0;
        check(runner.workspace_size(&ws_size), "workspace size");
        std::vector<char> ws(ws_size);
        const std::vector<float> x = random_values(t.x_size(), 10 + i);
        std::vector<float> y(t.y_size());
        auto run = [&] {
          check(runner.forward(miopenConvolutionFwdAlgoDirect, t, x.data(), w.data(), y.data(),
                               ws.data(), ws_size),
                "forward");
        };
        if (i % 2 == 0) {
          run();
        } else {
          miopenStatus_t nested = miopenStatusSuccess;
#pragma omp parallel num_threads(2)
#pragma omp single
          {
            try {
              run();
            } catch (const std::exception&) {
              nested = miopenStatusInternalError;
            }
          }
          check(nested, "forward inside an OpenMP region");
        }
        errors[i] = check_close("caller " + std::to_string(i), t.describe(), y,
                                reference_conv(t, x, w, y), kSumTolerance);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& e : errors) EXPECT_TRUE(e.empty()) << e;
}

}  // namespace
}  // namespace miopen_test
