/*
 * Tests turning the yolov5n checkpoint into a kernel graph. Batch-norm folding is checked against
 * a direct convolution followed by the batch-norm formula. A fixture loads the checkpoint and
 * builds the default graph once per suite, and its tests check kernel counts, output shapes, each
 * convolution against a CSV shape table, the channel swap of the first weight, and how the output
 * follows the input size. The last test edits the checkpoint's pickle inside its zip and expects
 * each build to throw a NetworkError naming the fault and the file.
 */
#include "network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "test_util.h"

namespace model_compiler {
namespace {

using model_compiler_test::data_dir;
using model_compiler_test::read_zip;
using model_compiler_test::replace_all;
using model_compiler_test::TempDir;
using model_compiler_test::write_zip;
using model_compiler_test::yolov5n_path;

// Plain direct convolution, batch 1, stride 1, no padding: the oracle for folding.
std::vector<double> conv_reference(const std::vector<double>& x, int c, int h, int w,
                                   const std::vector<double>& weight, int out_c, int k) {
  // Valid convolution shrinks each side by k - 1; for h = 6 and k = 3 this gives oh = 4.
  const int oh = h - k + 1, ow = w - k + 1;
  std::vector<double> y(size_t(out_c * oh * ow), 0.0);
  for (int o = 0; o < out_c; ++o)
    for (int i = 0; i < oh; ++i)
      for (int j = 0; j < ow; ++j) {
        double s = 0;
        for (int ci = 0; ci < c; ++ci)
          for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b)
              s += x[size_t((ci * h + i + a) * w + j + b)] *
                   weight[size_t(((o * c + ci) * k + a) * k + b)];
        // No bias is added here; callers add it per channel.
        y[size_t((o * oh + i) * ow + j)] = s;
      }
  return y;
}

// The folded weight and bias must reproduce batch norm applied to the convolution plus its bias,
// for every channel and pixel.
TEST(FoldBatchNorm, EqualsConvolutionThenBatchNorm) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1), pos(0.01, 2);
  auto random = [&](size_t n, auto& dist) {
    std::vector<double> v(n);
    for (double& e : v) e = dist(rng);
    return v;
  };
  // Each output plane is (6 - 3 + 1) x (5 - 3 + 1) = 12 pixels.
  const int c = 3, h = 6, w = 5, out_c = 4, k = 3;
  const int plane = (h - k + 1) * (w - k + 1);
  for (bool with_bias : {false, true}) {
    for (double eps : {1e-3, 1e-5}) {
      const auto x = random(c * h * w, u), weight = random(out_c * c * k * k, u);
      const auto gamma = random(out_c, u), beta = random(out_c, u), mean = random(out_c, u);
      // Variances are kept positive, so sqrt(var + eps) is real and non-zero for either eps.
      const auto var = random(out_c, pos);
      // An empty vector stands for a convolution without a bias, yet the folded bias must still
      // have out_c entries.
      const auto conv_bias = with_bias ? random(out_c, u) : std::vector<double>();
      std::vector<float> fw, fb;
      fold_batch_norm(weight, conv_bias, gamma, beta, mean, var, eps, &fw, &fb);
      ASSERT_EQ(fw.size(), weight.size());
      ASSERT_EQ(fb.size(), size_t(out_c));

      const auto expect = conv_reference(x, c, h, w, weight, out_c, k);
      // The float results are widened back to double so the same reference convolution can be
      // reused; the 1e-5 relative tolerance absorbs the float rounding.
      const auto got =
          conv_reference(x, c, h, w, std::vector<double>(fw.begin(), fw.end()), out_c, k);
      for (int o = 0; o < out_c; ++o) {
        for (int p = 0; p < plane; ++p) {
          const double pre =
              expect[size_t(o * plane + p)] + (with_bias ? conv_bias[size_t(o)] : 0.0);
          const double ref =
              (pre - mean[size_t(o)]) / std::sqrt(var[size_t(o)] + eps) * gamma[size_t(o)] +
              beta[size_t(o)];
          // Folding must move all of the per-channel shift into fb, since the convolution itself
          // adds nothing.
          const double value = got[size_t(o * plane + p)] + fb[size_t(o)];
          EXPECT_NEAR(value, ref, 1e-5 * std::max(1.0, std::fabs(ref)))
              << "bias " << with_bias << " eps " << eps << " channel " << o << " pixel " << p;
        }
      }
    }
  }
}

class Yolov5nGraph : public ::testing::Test {
 protected:
  // Built once for the whole suite and shared read-only by its tests; the default options give a
  // 640 x 640 input with the input channels swapped.
  static void SetUpTestSuite() {
    checkpoint_ = new Checkpoint(yolov5n_path());
    graph_ = new Graph(build_yolov5(*checkpoint_, BuildOptions(), &info_));
  }
  static void TearDownTestSuite() {
    delete graph_;
    delete checkpoint_;
  }
  // Linear search by name; a missing name throws, which fails the calling test.
  static const Param& param(const std::string& name) {
    for (const Param& p : graph_->params)
      if (p.name == name) return p;
    throw std::runtime_error("no parameter " + name);
  }
  static Checkpoint* checkpoint_;
  static Graph* graph_;
  static NetworkInfo info_;
};
Checkpoint* Yolov5nGraph::checkpoint_ = nullptr;
Graph* Yolov5nGraph::graph_ = nullptr;
NetworkInfo Yolov5nGraph::info_;

TEST_F(Yolov5nGraph, HasTheNetworksKernelsAndOutput) {
  std::map<std::string, int> counts;
  for (const Node& n : graph_->nodes) counts[n.func]++;
  // 57 plus the 3 head convolutions make the 60 rows of the shape table.
  EXPECT_EQ(counts["conv2d_bias_silu"], 57);
  EXPECT_EQ(counts["conv2d_bias"], 3);  // the detection head
  EXPECT_EQ(counts["add"], 7);          // shortcuts of the backbone's bottlenecks
  EXPECT_EQ(counts["concat"], 13);
  EXPECT_EQ(counts["max_pool2d"], 3);
  EXPECT_EQ(counts["upsample_nearest"], 2);
  EXPECT_EQ(counts["yolo_detect"], 1);
  EXPECT_EQ(graph_->params.size(), 121u);

  EXPECT_EQ(graph_->input_name, "images");
  EXPECT_EQ(graph_->input_shape, (std::vector<int64_t>{1, 3, 640, 640}));
  ASSERT_EQ(graph_->output.kind, Ref::kNode);
  EXPECT_EQ(graph_->output.index, int(graph_->nodes.size()) - 1);
  // 25200 = 3 x (80 x 80 + 40 x 40 + 20 x 20): three anchors on each level of a 640 input at
  // strides 8, 16 and 32.
  EXPECT_EQ(graph_->shape(graph_->output), (std::vector<int64_t>{1, 25200, 85}));

  const Node& head = graph_->nodes.back();
  // 80 classes, then the three strides; 640 / 8 = 80 matches the first input's 80 x 80 below, and
  // 640 / 32 = 20 matches the third.
  EXPECT_EQ(head.int_args, (std::vector<int64_t>{80, 8, 16, 32}));
  ASSERT_EQ(head.inputs.size(), 4u);
  EXPECT_EQ(graph_->shape(head.inputs[0]), (std::vector<int64_t>{1, 255, 80, 80}));
  EXPECT_EQ(graph_->shape(head.inputs[2]), (std::vector<int64_t>{1, 255, 20, 20}));
  const Param& anchors = param("model.24.anchors");
  EXPECT_EQ(anchors.shape, (std::vector<int64_t>{3, 3, 2}));
  EXPECT_EQ(anchors.data, (std::vector<float>{10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116,
                                              90, 156, 198, 373, 326}));
  EXPECT_EQ(info_.source, "model");  // the release checkpoint keeps no EMA
  EXPECT_EQ(info_.num_classes, 80);
}

// Convolution nodes are taken in graph order and matched row by row against the table, so any
// reordering of them fails here.
TEST_F(Yolov5nGraph, ConvolutionsMatchTheShapeTable) {
  std::ifstream csv(data_dir() + "/yolov5n_convolutions.csv");
  ASSERT_TRUE(csv) << data_dir();
  std::vector<std::vector<int64_t>> rows;
  for (std::string line; std::getline(csv, line);) {
    // Skips blank lines, comment lines and the header row that begins with "index".
    if (line.empty() || line[0] == '#' || line.rfind("index", 0) == 0) continue;
    std::vector<int64_t> row;
    std::istringstream in(line);
    // Every cell goes through atoll, so only the integer columns are compared.
    for (std::string cell; std::getline(in, cell, ',');) row.push_back(std::atoll(cell.c_str()));
    row.pop_back();  // gflop
    rows.push_back(row);
  }
  size_t i = 0;
  for (const Node& n : graph_->nodes) {
    // Both conv2d_bias_silu and conv2d_bias count.
    if (n.func.rfind("conv2d", 0) != 0) continue;
    ASSERT_LT(i, rows.size());
    const auto& x = graph_->shape(n.inputs[0]);
    const auto& w = graph_->shape(n.inputs[1]);
    const auto& a = n.int_args;  // pad_h, pad_w, stride_h, stride_w, dilation_h, dilation_w, groups
    // Pads and strides must be equal in both directions, so the table keeps one of each.
    EXPECT_EQ(a[0], a[1]);
    EXPECT_EQ(a[2], a[3]);
    // Column order of the table: index, input channels, input height and width, output channels,
    // kernel height and width, stride, pad, dilation, groups, output height and width.
    const std::vector<int64_t> got{int64_t(i), x[1], x[2], x[3], w[0],       w[2],      w[3],
                                   a[2],       a[0], a[4], a[6], n.shape[2], n.shape[3]};
    EXPECT_EQ(got, rows[i]) << "convolution " << i << " (" << n.name << ")";
    ++i;
  }
  EXPECT_EQ(i, rows.size());
  EXPECT_EQ(i, 60u);
}

TEST_F(Yolov5nGraph, SwapsOnlyTheFirstConvolutionsInputChannels) {
  BuildOptions rgb;
  rgb.swap_input_channels = false;
  // The same checkpoint built without the swap, for comparison.
  const Graph plain = build_yolov5(*checkpoint_, rgb);
  ASSERT_EQ(plain.params.size(), graph_->params.size());
  const Param& swapped = graph_->params[0];
  ASSERT_EQ(swapped.name, "model.0.conv.weight");
  ASSERT_EQ(swapped.shape, (std::vector<int64_t>{16, 3, 6, 6}));
  for (int o = 0; o < 16; ++o)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 36; ++k)
        ASSERT_EQ(swapped.data[size_t((o * 3 + c) * 36 + k)],
                  plain.params[0].data[size_t((o * 3 + 2 - c) * 36 + k)]);
  // Every parameter after the first must be untouched by the swap.
  for (size_t i = 1; i < plain.params.size(); ++i) {
    EXPECT_EQ(plain.params[i].data, graph_->params[i].data) << plain.params[i].name;
  }
}

TEST_F(Yolov5nGraph, FollowsTheInputSize) {
  BuildOptions small;
  small.input_height = 320;
  small.input_width = 256;
  const Graph g = build_yolov5(*checkpoint_, small);
  // 3 anchors x (40 x 32 + 20 x 16 + 10 x 8) cells.
  EXPECT_EQ(g.shape(g.output), (std::vector<int64_t>{1, 5040, 85}));

  BuildOptions odd;
  odd.input_height = odd.input_width = 100;  // not a multiple of 32: the levels misalign
  // 100 / 32 is not whole, so the build throws instead of returning a graph.
  EXPECT_THROW(build_yolov5(*checkpoint_, odd), NetworkError);
}

TEST(BuildYolov5, RefusesNetworksItCannotBuild) {
  // Copies of yolov5n.pt whose pickle names something else (the same number of bytes, so the
  // stream stays well-formed), each refused with the module and attribute at fault.
  using namespace std::string_literals;
  struct Case {
    std::string from, to;
    const char* message;
  };
  // The `s` suffix keeps the embedded NUL bytes, which a C string would end at. These keys carry
  // the same 'X' opcode and 4-byte length that the pickle writes before a string, so only the
  // whole key matches.
  const Case cases[] = {
      {"SPPF", "SPPX", "architecture layer 9: module SPPX is not supported"},
      {"activation\nSiLU", "activation\nReLU",
       "model.0 has activation ReLU, which is not supported"},
      {"nearest", "bicubic", "model.11 mode is not 'nearest'"},
      {"running_var", "running_vax", "model.0.bn has no tensor 'running_var'"},
      {"X\x04\x00\x00\x00yaml"s, "X\x04\x00\x00\x00yamx"s, "the model has no attribute 'yaml'"},
      {"anchors", "anchorz", "model.24 has no tensor 'anchors'"},
      {"Bottleneck", "Bottlenick", "model.2.m.0 is a Bottlenick, expected Bottleneck"},
      {"X\x05\x00\x00\x00model"s, "X\x05\x00\x00\x00modex"s, "has neither 'ema' nor 'model'"},
  };
  TempDir dir;
  // Read once; each case edits its own copy of the entries.
  const auto original = read_zip(yolov5n_path());
  for (const Case& c : cases) {
    auto entries = original;
    // The pickle must be the first zip entry for this edit to reach it.
    std::string& pickle = entries[0].data;
    ASSERT_EQ(entries[0].name, "archive/data.pkl");
    const std::string edited = replace_all(pickle, c.from, c.to);
    // The pattern must occur in the pickle, or the case would test nothing.
    ASSERT_TRUE(edited != pickle) << c.from;
    pickle = edited;
    // Each case overwrites the same file.
    const std::string path = dir.file("edited.pt");
    write_zip(path, entries);
    try {
      Checkpoint ck(path);
      build_yolov5(ck, BuildOptions());
      ADD_FAILURE() << c.from << " -> " << c.to << ": accepted";
    } catch (const NetworkError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.from << " -> " << c.to << ": " << e.what();
      // The message must also name the checkpoint's path.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace model_compiler
