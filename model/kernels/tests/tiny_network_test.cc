// A network library built like the compiler builds one (the kernel archive linked whole, the
// graph and parameters as data symbols), loaded and run the way the detector runs it:
// LoadFromFile, "default" with the device {10, 0}, "set_input", "run", "get_output". The
// convolutions go through the real extension and convolution library.
#include "tiny_network.h"

#include <gtest/gtest.h>
#include <test_support/scoped_env.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/packed_func.h>

#include <string>

namespace detector::kernels {
namespace {

using tvm::runtime::Module;
using tvm::runtime::NDArray;
using tvm::runtime::PackedFunc;

constexpr DLDevice kDevice{static_cast<DLDeviceType>(10), 0};

TEST(TinyNetwork, DefaultBuildsAnExecutorThatMatchesTheReference) {
  Module lib = Module::LoadFromFile(TINY_NETWORK_PATH, "");
  PackedFunc factory = lib.GetFunction("default");
  ASSERT_TRUE(factory != nullptr);
  Module executor = factory(kDevice);
  ASSERT_TRUE(executor.defined());

  const std::vector<float> x = tiny::images();
  NDArray input = NDArray::Empty({1, 3, 8, 8}, {kDLFloat, 32, 1}, kDevice);
  input.CopyFromBytes(x.data(), x.size() * sizeof(float));
  NDArray output = NDArray::Empty({1, 192, 7}, {kDLFloat, 32, 1}, kDevice);
  executor.GetFunction("set_input")("images", input);
  for (int pass = 0; pass < 2; ++pass) {  // a second run starts from the same state
    executor.GetFunction("run")();
    executor.GetFunction("get_output")(0, output);
    std::vector<float> y(192 * 7);
    output.CopyToBytes(y.data(), y.size() * sizeof(float));
    EXPECT_EQ(test_support::check_close("kernel output", "pass " + std::to_string(pass), y.data(),
                                        tiny::expected_output(x), {1e-4, 1e-4}),
              "");
  }
}

// The bfloat16 library: a float32 input and output around bfloat16 feature maps and weights.
TEST(TinyNetwork, Bfloat16LibraryMatchesTheReference) {
  Module lib = Module::LoadFromFile(TINY_NETWORK_BF16_PATH, "");
  Module executor = lib.GetFunction("default")(kDevice);
  const std::vector<float> x = tiny::images();
  NDArray input = NDArray::Empty({1, 3, 8, 8}, {kDLFloat, 32, 1}, kDevice);
  input.CopyFromBytes(x.data(), x.size() * sizeof(float));
  NDArray output = NDArray::Empty({1, 192, 7}, {kDLFloat, 32, 1}, kDevice);
  executor.GetFunction("set_input")("images", input);
  executor.GetFunction("run")();
  executor.GetFunction("get_output")(0, output);
  std::vector<float> y(192 * 7);
  output.CopyToBytes(y.data(), y.size() * sizeof(float));
  // The convolution library sums in another order than the reference: a bfloat16 rounding
  // may go the other way (2^-8 relative) and carry through the next layers; the head scales
  // boxes by the stride and anchors.
  EXPECT_EQ(test_support::check_close("kernel output", "bfloat16 network", y.data(),
                                      tiny::expected_output_bf16(x), {2e-2, 2e-2}),
            "");
}

TEST(TinyNetwork, DefaultRefusesAnythingButADevice) {
  Module lib = Module::LoadFromFile(TINY_NETWORK_PATH, "");
  PackedFunc factory = lib.GetFunction("default");
  try {
    factory(5);
    ADD_FAILURE() << "default accepted an integer";
  } catch (const tvm::runtime::InternalError& e) {
    EXPECT_NE(e.message().find("default: takes one argument, the device"), std::string::npos)
        << e.message();
  }
}

// An unknown instruction-set cap is a typo: the library's "default" refuses it with the
// runtime's error, naming the value and the allowed ones, before it builds anything.
TEST(TinyNetwork, DefaultRefusesAnUnknownInstructionSetCap) {
  std::string message;
  {
    const test_support::ScopedEnv isa("DETECTOR_KERNELS_ISA", "avx3");
    Module lib = Module::LoadFromFile(TINY_NETWORK_PATH, "");
    PackedFunc factory = lib.GetFunction("default");
    try {
      factory(kDevice);
    } catch (const tvm::runtime::InternalError& e) {
      message = e.message();
    }
  }
  EXPECT_NE(message.find("default: DETECTOR_KERNELS_ISA is \"avx3\"; the allowed values are "
                         "\"baseline\", \"avx2\" and \"avx512\""),
            std::string::npos)
      << "message: " << message;
}

}  // namespace
}  // namespace detector::kernels
