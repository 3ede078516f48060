// run_model: runs a network library once on a raw input file and writes its first output.
//
//   run_model LIBRARY INPUT OUTPUT [--shape N,C,H,W]
//
// Loads LIBRARY through the runtime, calls its "default" with the device {10, 0}, feeds
// INPUT (raw little-endian float32, shape N,C,H,W, default 1,3,640,640) as "images", runs,
// and writes output 0 as raw float32 to OUTPUT. Prints the output's shape on standard
// output. The convolution routine the library calls by name is registered by the
// extension's objects linked into this program.
#include <tvm/runtime/module.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/packed_func.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kDeviceType = 10;  // kDLROCM: what the detector asks for

std::vector<int64_t> ParseShape(const std::string& text) {
  std::vector<int64_t> shape;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    long long v = std::strtoll(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v <= 0) {
      throw std::invalid_argument("bad shape '" + text + "': expected positive integers N,C,H,W");
    }
    shape.push_back(v);
  }
  if (shape.size() != 4) throw std::invalid_argument("bad shape '" + text + "': expected N,C,H,W");
  return shape;
}

std::vector<char> ReadFile(const std::string& path, size_t expected_bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open input " + path);
  const auto size = static_cast<size_t>(in.tellg());
  if (size != expected_bytes) {
    throw std::runtime_error("input " + path + " has " + std::to_string(size) +
                             " bytes; the shape needs " + std::to_string(expected_bytes));
  }
  std::vector<char> bytes(size);
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

int Usage(std::ostream& out, const char* argv0) {
  out << "usage: " << argv0 << " LIBRARY INPUT OUTPUT [--shape N,C,H,W]\n"
      << "Runs the network library LIBRARY once on INPUT (raw float32, default shape\n"
      << "1,3,640,640) fed as \"images\", and writes output 0 as raw float32 to OUTPUT.\n";
  return 2;
}

int Run(const std::string& library, const std::string& input, const std::string& output,
        const std::vector<int64_t>& shape) {
  using tvm::runtime::Module;
  using tvm::runtime::NDArray;
  using tvm::runtime::PackedFunc;

  const DLDevice dev{static_cast<DLDeviceType>(kDeviceType), 0};
  const DLDataType f32{kDLFloat, 32, 1};
  size_t count = 1;
  for (int64_t d : shape) count *= static_cast<size_t>(d);
  const std::vector<char> bytes = ReadFile(input, count * sizeof(float));

  // dlopen searches the library path for a name without a slash; the file is meant here.
  Module lib = Module::LoadFromFile(std::filesystem::absolute(library).string(), "");
  PackedFunc create = lib.GetFunction("default");
  if (create == nullptr) throw std::runtime_error(library + " has no function \"default\"");
  Module executor = create(dev);
  PackedFunc set_input = executor.GetFunction("set_input");
  PackedFunc run = executor.GetFunction("run");
  PackedFunc get_output = executor.GetFunction("get_output");
  if (set_input == nullptr || run == nullptr || get_output == nullptr) {
    throw std::runtime_error("the executor of " + library + " lacks set_input, run or get_output");
  }

  NDArray in = NDArray::Empty(tvm::runtime::ShapeTuple(shape.begin(), shape.end()), f32, dev);
  in.CopyFromBytes(bytes.data(), bytes.size());
  set_input("images", in);
  run();
  NDArray out = get_output(0);

  std::vector<int64_t> out_shape(out->shape, out->shape + out->ndim);
  size_t out_count = 1;
  std::cout << "output 0: [";
  for (size_t i = 0; i < out_shape.size(); ++i) {
    out_count *= static_cast<size_t>(out_shape[i]);
    std::cout << (i ? ", " : "") << out_shape[i];
  }
  std::cout << "] " << tvm::runtime::DLDataType2String(out->dtype) << "\n";
  if (out->dtype.code != kDLFloat || out->dtype.bits != 32 || out->dtype.lanes != 1) {
    throw std::runtime_error("output 0 is not float32");
  }

  std::vector<float> values(out_count);
  out.CopyToBytes(values.data(), values.size() * sizeof(float));
  std::ofstream file(output, std::ios::binary);
  file.write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!file.flush()) throw std::runtime_error("cannot write " + output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string shape_text = "1,3,640,640";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout, argv[0]);
      return 0;
    }
    if (arg == "--shape" && i + 1 < argc) {
      shape_text = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      std::cerr << "run_model: unknown option " << arg << "\n";
      return Usage(std::cerr, argv[0]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3) return Usage(std::cerr, argv[0]);
  try {
    return Run(positional[0], positional[1], positional[2], ParseShape(shape_text));
  } catch (const std::exception& e) {
    std::cerr << "run_model: " << e.what() << "\n";
    return 1;
  }
}
