// Compiled libraries, run through the runtime: the input-channel swap makes a library fed
// (blue, green, red) planes compute what the network computes on (red, green, blue).
#include <gtest/gtest.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/packed_func.h>

#include <cmath>
#include <random>

#include "test_util.h"

namespace {

using model_compiler_test::TempDir;
using model_compiler_test::yolov5n_path;
using tvm::runtime::Module;
using tvm::runtime::NDArray;
using tvm::runtime::PackedFunc;

// The input side used for both libraries; run() sizes its input and output buffers from it.
constexpr int64_t kSize = 128;
// Output rows for a kSize input: the levels at strides 8, 16 and 32 give 16 x 16, 8 x 8 and 4 x 4
// cells with three anchors each, so 3 x 336 = 1008 rows.
constexpr int64_t kRows = 3 * (16 * 16 + 8 * 8 + 4 * 4);

// Runs the compiler on the checkpoint through the shell, with the paths single-quoted and `extra`
// holding further flags such as --rgb.
void compile(const TempDir& dir, const std::string& name, const std::string& extra) {
  const std::string command = std::string(YOLO_COMPILE_DEFAULT) + " -q '" + yolov5n_path() +
                              "' -o '" + dir.file(name) + "' --size " + std::to_string(kSize) +
                              " " + extra;
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Output 0 of `library` on `input` ([1, 3, kSize, kSize]).
std::vector<float> run(const std::string& library, const std::vector<float>& input) {
  const DLDevice dev{static_cast<DLDeviceType>(10), 0};
  const DLDataType f32{kDLFloat, 32, 1};
  Module lib = Module::LoadFromFile(library, "");
  // The library's "default" function makes the executor module on `dev`.
  PackedFunc create = lib.GetFunction("default");
  Module executor = create(dev);
  NDArray in = NDArray::Empty(tvm::runtime::ShapeTuple({1, 3, kSize, kSize}), f32, dev);
  in.CopyFromBytes(input.data(), input.size() * sizeof(float));
  // The input is set by the graph's input name, "images".
  executor.GetFunction("set_input")("images", in);
  executor.GetFunction("run")();
  // The buffer must have output 0's shape, [1, kRows, 85], for get_output to fill it.
  NDArray out = NDArray::Empty(tvm::runtime::ShapeTuple({1, kRows, 85}), f32, dev);
  executor.GetFunction("get_output")(0, out);
  std::vector<float> values(size_t(kRows * 85));
  out.CopyToBytes(values.data(), values.size() * sizeof(float));
  return values;
}

TEST(ModelLibrary, TakesPlanesInStoredOrder) {
  TempDir dir;
  compile(dir, "bgr.so", "");
  compile(dir, "rgb.so", "--rgb");

  // A fixed seed keeps the random image, and so any failure, reproducible.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  const size_t plane = size_t(kSize * kSize);
  std::vector<float> bgr(3 * plane);
  for (float& v : bgr) v = u(rng);
  // `rgb` starts as a copy of `bgr`, so plane 1 is already in place; only planes 0 and 2 are
  // exchanged below.
  std::vector<float> rgb(bgr);
  std::copy(bgr.begin(), bgr.begin() + plane, rgb.begin() + 2 * plane);
  std::copy(bgr.begin() + 2 * plane, bgr.end(), rgb.begin());

  // `expect` is the --rgb build on RGB planes, and `got` is the default build on the same image as
  // BGR planes. `crossed` is the default build on the RGB planes, which must differ.
  const std::vector<float> expect = run(dir.file("rgb.so"), rgb);
  const std::vector<float> got = run(dir.file("bgr.so"), bgr);
  const std::vector<float> crossed = run(dir.file("bgr.so"), rgb);
  ASSERT_EQ(got.size(), expect.size());
  double crossed_diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(std::isfinite(got[i])) << "value " << i;
    // Relative tolerance with a floor of 1: an expected 500 allows 0.1, and an expected 0.3 allows
    // 2e-4.
    EXPECT_NEAR(got[i], expect[i], 2e-4 * std::max(1.0f, std::fabs(expect[i]))) << "value " << i;
    crossed_diff = std::max(crossed_diff, double(std::fabs(crossed[i] - expect[i])));
  }
  // The planes' order matters, so the agreement above is not a coincidence.
  EXPECT_GT(crossed_diff, 1e-2);
}

}  // namespace
