// Loading a model library, creating its executor and running passes.
#include "model_library.h"

#include <tvm/runtime/c_runtime_api.h>

#include <sstream>
#include <stdexcept>

namespace {

// Bounding both sides keeps the casts of the input sides to int lossless and 3 x width x height
// within size_t.
constexpr int kMaxInputSide = 65536;     // pixels: far above any network's input
// At least one class and at most 100,000 keeps row_size_ in an int.
constexpr int kMaxRowSize = 5 + 100000;  // values per output row: 100,000 classes at most

// lanes == 1 rules out vector element types, so each element is one plain float of 4 bytes.
bool is_float32(const tvm::runtime::NDArray& a) {
  const DLDataType t = a->dtype;
  return t.code == kDLFloat && t.bits == 32 && t.lanes == 1;
}

// Formats a shape for error messages, such as "[1, 3, 640, 640]" for the detector's input.
std::string shape_text(const tvm::runtime::NDArray& a) {
  std::ostringstream s;
  s << "[";
  for (int i = 0; i < a->ndim; ++i) s << (i ? ", " : "") << a->shape[i];
  s << "]";
  return s.str();
}

}  // namespace

tvm::runtime::PackedFunc require_function(tvm::runtime::Module& mod, const char* name,
                                          const char* owner) {
  tvm::runtime::PackedFunc f = mod->GetFunction(name, false);
  if (f == nullptr) {
    throw std::runtime_error(std::string(owner) + " has no function \"" + name + "\"");
  }
  return f;
}

tvm::runtime::Module create_executor(tvm::runtime::Module& lib, const std::string& library_path,
                                     DLDevice dev) {
  const std::string owner = "model library " + library_path;
  // The "default" factory is called on dev, and its return value is taken as the executor module.
  tvm::runtime::Module executor = require_function(lib, "default", owner.c_str())(dev);
  if (!executor.defined()) {
    throw std::runtime_error(owner + ": \"default\" returned no executor module");
  }
  return executor;
}

void check_status(int status, const char* what) {
  if (status != 0) {
    throw std::runtime_error(std::string(what) + " failed: " + TVMGetLastError());
  }
}

Network::Network(const std::string& library_path) {
  library_ = tvm::runtime::Module::LoadFromFile(library_path, "");
  const DLDevice dev{static_cast<DLDeviceType>(kDeviceTypeRocm), kDeviceId};
  executor_ = create_executor(library_, library_path, dev);
  get_output_ = require_function(executor_, "get_output", "graph executor");
  run_ = require_function(executor_, "run", "graph executor");
  // get_input is needed only here, to learn the input's geometry, so it is not kept as a member.
  tvm::runtime::PackedFunc get_input = require_function(executor_, "get_input", "graph executor");

  const std::string owner = "model library " + library_path;
  tvm::runtime::NDArray in = get_input("images");
  // Any failed check names the actual shape, or "none" when there is no array.
  if (!in.defined() || !is_float32(in) || in->ndim != 4 || in->shape[0] != 1 || in->shape[1] != 3 ||
      in->shape[2] < 1 || in->shape[2] > kMaxInputSide || in->shape[3] < 1 ||
      in->shape[3] > kMaxInputSide) {
    throw std::runtime_error(owner + ": input \"images\" is not float32 [1, 3, H, W] (" +
                             (in.defined() ? shape_text(in) : std::string("none")) + ")");
  }
  input_height_ = static_cast<int>(in->shape[2]);
  input_width_ = static_cast<int>(in->shape[3]);
  // Output 0 is read before any run only for its shape and element type.
  tvm::runtime::NDArray out = get_output_(0);
  // At least 6 values per row means the 5 box values plus one class; a count of 0 rows is
  // accepted.
  if (!out.defined() || !is_float32(out) || out->ndim != 3 || out->shape[0] != 1 ||
      out->shape[1] < 0 || out->shape[2] < 6 || out->shape[2] > kMaxRowSize) {
    throw std::runtime_error(owner + ": output 0 is not float32 [1, rows, 5 + classes] (" +
                             (out.defined() ? shape_text(out) : std::string("none")) + ")");
  }
  rows_ = out->shape[1];
  row_size_ = static_cast<int>(out->shape[2]);
  // The executor's own input: the picture is copied straight into it, and the output straight
  // out of the executor's, one copy each way.
  input_ = in;

  // The names come from the library module, not the executor, and are optional.
  tvm::runtime::PackedFunc names = library_->GetFunction("class_names", false);
  if (names != nullptr) {
    const std::string text = names();
    std::istringstream lines(text);
    // getline splits on '\n', so a final newline adds no empty name, but empty lines in between
    // are kept.
    for (std::string line; std::getline(lines, line);) class_names_.push_back(line);
  }
}

// The byte counts come from the geometry checked in the constructor, so input and output must hold
// input_floats() and output_floats() floats.
void Network::infer(const float* input, float* output) {
  input_.CopyFromBytes(input, input_floats() * sizeof(float));
  run_();
  tvm::runtime::NDArray out = get_output_(0);
  out.CopyToBytes(output, output_floats() * sizeof(float));
}
