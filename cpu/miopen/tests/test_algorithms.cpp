// Every algorithm against the reference convolution, over a table of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "conv_reference.h"
#include "conv_runner.h"

namespace miopen_test {
namespace {

std::string yolov5n_table() { return data_dir() + "/yolov5n_convolutions.csv"; }

// Geometry, channel counts, batch, groups, scaling, and real layers at reduced size.
std::vector<ConvCase> all_cases() {
  std::vector<ConvCase> cases;
  const int channels[] = {1, 3, 13, 23};
  const int outputs[] = {4, 7, 16, 5};
  int i = 0;
  for (int kernel : {1, 3, 5, 6})
    for (int stride : {1, 2})
      for (int pad = 0; pad <= 3; ++pad, ++i)
        cases.push_back({"geometry", 1, channels[i % 4], 13, 11, outputs[i % 4], kernel, kernel,
                         stride, pad, 1, 1});
  cases.push_back({"dilated", 1, 13, 15, 14, 7, 3, 3, 1, 2, 2, 1});
  cases.push_back({"dilated strided", 1, 3, 15, 14, 23, 3, 3, 2, 1, 2, 1});
  cases.push_back({"dilated 5x5", 1, 5, 17, 16, 4, 5, 5, 1, 0, 2, 1});
  cases.push_back({"batch", 2, 13, 9, 10, 23, 3, 3, 1, 1, 1, 1});
  cases.push_back({"batch pointwise", 2, 23, 9, 10, 13, 1, 1, 1, 0, 1, 1});
  cases.push_back({"grouped", 1, 12, 9, 9, 8, 3, 3, 1, 1, 1, 4, miopenGroupConv});
  cases.push_back({"grouped pointwise", 2, 6, 7, 8, 10, 1, 1, 1, 0, 1, 2, miopenGroupConv});
  cases.push_back({"grouped 5x5", 1, 6, 11, 11, 9, 5, 5, 2, 2, 1, 3, miopenGroupConv});
  cases.push_back({"depthwise", 2, 13, 12, 11, 13, 3, 3, 2, 1, 1, 13, miopenDepthwise});
  cases.push_back({"depthwise multiplier", 1, 8, 10, 10, 16, 3, 3, 1, 1, 1, 8, miopenDepthwise});
  cases.push_back({"wide 3x3", 1, 64, 20, 20, 64, 3, 3, 1, 1, 1, 1});
  cases.push_back({"wide pointwise", 1, 64, 20, 20, 48, 1, 1, 1, 0, 1, 1});
  // Outputs too large to unfold at once: several blocks of output columns, starting inside
  // output rows, the last one shorter; with a blend, so that each block scales only its columns.
  cases.push_back({"im2col blocks", 2, 3, 192, 180, 5, 6, 6, 1, 2, 1, 1});
  ConvCase blocks{"im2col blocks grouped", 1, 32, 300, 290, 4, 3, 3, 2, 1, 2, 2, miopenGroupConv};
  blocks.alpha = 0.5f;
  blocks.beta = -1.5f;
  cases.push_back(blocks);
  const float scalings[][2] = {{2.0f, 0.0f}, {1.0f, 1.0f}, {0.5f, -1.5f}, {0.0f, 1.0f}};
  for (const auto& s : scalings) {
    ConvCase a{"scaled 3x3", 1, 16, 10, 10, 32, 3, 3, 1, 1, 1, 1};
    ConvCase b{"scaled pointwise", 1, 13, 10, 9, 7, 1, 1, 1, 0, 1, 1};
    for (ConvCase* t : {&a, &b}) {
      t->alpha = s[0];
      t->beta = s[1];
      cases.push_back(*t);
    }
  }
  // The distinct layers of YOLOv5n, with height and width cut so that the reference stays
  // quick (the same windows and strides, fewer positions). A table that cannot be read adds no
  // rows here (an exception would only break the listing of the tests): ShapeTable.IsReadable
  // fails with the reason.
  std::set<std::string> seen;
  std::vector<ConvCase> layers;
  try {
    layers = read_conv_table(yolov5n_table());
  } catch (const std::exception&) {
  }
  for (ConvCase t : layers) {
    const int cut = std::min(t.h, 10 * t.stride + t.kh);
    t.h = t.w = cut;
    t.name = "yolov5n " + t.name;
    const std::string key = t.describe().substr(t.describe().find('['));
    if (seen.insert(key).second) cases.push_back(t);
  }
  return cases;
}

// The table behind the real layers' rows: 60 convolutions, 29 of them distinct.
TEST(ShapeTable, IsReadable) {
  try {
    EXPECT_EQ(read_conv_table(yolov5n_table()).size(), 60u) << yolov5n_table();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

const miopenConvFwdAlgorithm_t kAllAlgorithms[] = {
    miopenConvolutionFwdAlgoGEMM, miopenConvolutionFwdAlgoDirect, miopenConvolutionFwdAlgoFFT,
    miopenConvolutionFwdAlgoWinograd, miopenConvolutionFwdAlgoImplicitGEMM};

class AlgorithmTest : public ::testing::TestWithParam<ConvCase> {};

// Each algorithm either refuses the problem as not implemented or matches the reference;
// GEMM and Direct apply to every problem. The search then ranks exactly the algorithms that
// ran, fastest first, within the queried workspace.
TEST_P(AlgorithmTest, MatchesReference) {
  const ConvCase& t = GetParam();
  UniqueHandle handle = make_handle();
  ConvRunner runner(handle.get());
  runner.set(t);
  size_t ws_size = 0;
  ASSERT_EQ(runner.workspace_size(&ws_size), miopenStatusSuccess) << t.describe();
  std::vector<char> ws(ws_size);

  const ConvInputs in = random_inputs(t);
  const std::vector<float>&x = in.x, &w = in.w, &y0 = in.y0;
  const Reference ref = reference_conv(t, x, w, y0);

  std::set<int> ran;
  for (miopenConvFwdAlgorithm_t algo : kAllAlgorithms) {
    std::vector<float> y = y0;
    const miopenStatus_t s = runner.forward(algo, t, x.data(), w.data(), y.data(),
                                            ws_size ? ws.data() : nullptr, ws_size);
    const std::string what = "algorithm " + std::to_string(algo);
    if (s == miopenStatusNotImplemented) {
      EXPECT_NE(algo, miopenConvolutionFwdAlgoGEMM) << t.describe();
      EXPECT_NE(algo, miopenConvolutionFwdAlgoDirect) << t.describe();
      continue;
    }
    ASSERT_EQ(s, miopenStatusSuccess) << what << " " << t.describe();
    ran.insert(algo);
    const std::string mismatch = check_close(what, t.describe(), y, ref, tolerance(algo));
    EXPECT_TRUE(mismatch.empty()) << mismatch;
  }

  miopenConvAlgoPerf_t perf[5];
  int returned = -1;
  std::vector<float> y(t.y_size());
  ASSERT_EQ(runner.find(x.data(), w.data(), y.data(), 5, &returned, perf,
                        ws_size ? ws.data() : nullptr, ws_size),
            miopenStatusSuccess)
      << t.describe();
  std::set<int> found;
  for (int i = 0; i < returned; ++i) {
    found.insert(perf[i].fwd_algo);
    EXPECT_LE(perf[i].memory, ws_size) << t.describe();
    EXPECT_GE(perf[i].time, 0.0f);
    if (i > 0) {
      EXPECT_LE(perf[i - 1].time, perf[i].time) << t.describe();
    }
  }
  EXPECT_EQ(found, ran) << t.describe();
}

INSTANTIATE_TEST_SUITE_P(Table, AlgorithmTest, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace miopen_test
