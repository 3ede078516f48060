// A model library of the application tests' own. It follows the model library contract
// (packed C functions, "default" through an assembler label, a module returned with type code 9)
// and stands in for a network: its "default" returns an executor with "set_input", "run" and
// "get_output" that checks the driver's calls and gives an output the test chooses.
//
// Settings, read from the environment of the process that loads the library:
//   DETECTOR_TESTLIB_OUTPUT      raw float32 file of 25200 x 85 values for output 0 (default: 0s)
//   DETECTOR_TESTLIB_INPUT_DUMP  file to write the "images" input to, as raw float32, at "run"
//   DETECTOR_TESTLIB_MODE        a fault to show: "null" ("default" returns null), "int"
//                                ("default" returns an integer), "null_module" ("default"
//                                returns type code 9 with a null handle), "no_run" (no "run"
//                                function), "fail_run" ("run" raises an error); unset: none
#include <tvm/runtime/c_backend_api.h>
#include <tvm/runtime/c_runtime_api.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/packed_func.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using tvm::runtime::Module;
using tvm::runtime::ModuleNode;
using tvm::runtime::Object;
using tvm::runtime::ObjectPtr;
using tvm::runtime::PackedFunc;
using tvm::runtime::String;
using tvm::runtime::TVMArgs;
using tvm::runtime::TVMRetValue;

namespace {

constexpr int64_t kInputShape[] = {1, 3, 640, 640};
constexpr int64_t kOutputShape[] = {1, 25200, 85};
constexpr size_t kInputCount = 1 * 3 * 640 * 640;
constexpr size_t kOutputCount = 1 * 25200 * 85;

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Refuses a tensor that is not float32 with exactly the given shape.
template <size_t N>
void check_tensor(const DLTensor* t, const int64_t (&shape)[N], const char* what,
                  const char* shape_text) {
  ICHECK(t != nullptr) << what << ": null tensor";
  bool same = t->ndim == static_cast<int>(N) && t->dtype.code == kDLFloat && t->dtype.bits == 32 &&
              t->dtype.lanes == 1;
  for (size_t i = 0; same && i < N; ++i) same = t->shape[i] == shape[i];
  ICHECK(same) << what << ": expected a float32 tensor of shape " << shape_text;
}

std::vector<float> read_output() {
  std::vector<float> output(kOutputCount, 0.0f);
  const std::string path = setting("DETECTOR_TESTLIB_OUTPUT");
  if (path.empty()) return output;
  std::ifstream in(path, std::ios::binary);
  ICHECK(in) << "cannot open " << path;
  in.read(reinterpret_cast<char*>(output.data()), output.size() * sizeof(float));
  ICHECK(in.gcount() == static_cast<std::streamsize>(output.size() * sizeof(float)))
      << path << " does not hold " << kOutputCount << " floats";
  return output;
}

class TestExecutorNode final : public ModuleNode {
 public:
  const char* type_key() const override { return "detector_app_test_executor"; }

  PackedFunc GetFunction(const String& name, const ObjectPtr<Object>& sptr_to_self) override {
    if (name == "set_input") {
      return PackedFunc([this, sptr_to_self](TVMArgs args, TVMRetValue*) {
        ICHECK_EQ(args.size(), 2) << "set_input takes a name and a tensor";
        std::string input_name = args[0];
        ICHECK(input_name == "images") << "set_input: unknown input \"" << input_name << "\"";
        DLTensor* t = args[1];
        check_tensor(t, kInputShape, "set_input", "{1, 3, 640, 640}");
        input_.resize(kInputCount);
        ICHECK_EQ(TVMArrayCopyToBytes(t, input_.data(), input_.size() * sizeof(float)), 0)
            << TVMGetLastError();
      });
    }
    if (name == "run" && mode_ != "no_run") {
      return PackedFunc([this, sptr_to_self](TVMArgs args, TVMRetValue*) {
        ICHECK_EQ(args.size(), 0) << "run takes no arguments";
        ICHECK(mode_ != "fail_run") << "test executor: run failed as asked";
        ICHECK(!input_.empty()) << "run before set_input";
        const std::string dump = setting("DETECTOR_TESTLIB_INPUT_DUMP");
        if (!dump.empty()) {
          std::ofstream out(dump, std::ios::binary);
          out.write(reinterpret_cast<const char*>(input_.data()), input_.size() * sizeof(float));
          ICHECK(out) << "cannot write " << dump;
        }
        output_ = read_output();
      });
    }
    if (name == "get_output") {
      return PackedFunc([this, sptr_to_self](TVMArgs args, TVMRetValue*) {
        ICHECK_EQ(args.size(), 2) << "get_output takes an index and a tensor";
        int index = args[0];
        ICHECK_EQ(index, 0) << "get_output: no output " << index;
        DLTensor* t = args[1];
        check_tensor(t, kOutputShape, "get_output", "{1, 25200, 85}");
        ICHECK(!output_.empty()) << "get_output before run";
        ICHECK_EQ(TVMArrayCopyFromBytes(t, output_.data(), output_.size() * sizeof(float)), 0)
            << TVMGetLastError();
      });
    }
    return PackedFunc();
  }

 private:
  std::string mode_ = setting("DETECTOR_TESTLIB_MODE");
  std::vector<float> input_;
  std::vector<float> output_;
};

}  // namespace

extern "C" {

// "default" is a keyword in C: exported through an assembler label.
int detector_app_test_default(TVMValue* args, int* type_codes, int num_args, TVMValue* ret,
                              int* ret_code, void* resource_handle) __asm__("default");

int detector_app_test_default(TVMValue* args, int* type_codes, int num_args, TVMValue* ret,
                              int* ret_code, void* resource_handle) {
  try {
    TVMArgs targs(args, type_codes, num_args);
    ICHECK_EQ(targs.size(), 1) << "default takes one device";
    DLDevice dev = targs[0];
    ICHECK(dev.device_type == 10 && dev.device_id == 0)
        << "default: expected device {10, 0}, got {" << dev.device_type << ", " << dev.device_id
        << "}";
    const std::string mode = setting("DETECTOR_TESTLIB_MODE");
    if (mode == "null_module") {
      ret->v_handle = nullptr;
      *ret_code = kTVMModuleHandle;
      return 0;
    }
    TVMRetValue rv;
    if (mode == "int") {
      rv = 1;
    } else if (mode != "null") {
      Module module(tvm::runtime::make_object<TestExecutorNode>());
      // Keeps this library (and the executor's code) loaded while the executor lives.
      module.Import(Module::FromHandle(resource_handle));
      rv = module;
    }
    rv.MoveToCHost(ret, ret_code);
    return 0;
  } catch (const std::exception& e) {
    TVMAPISetLastError(e.what());
    return -1;
  }
}

}  // extern "C"
