// "default": the graph executor factory of a network library (docs/model-library.md).
//
// The graph and the parameter blob are data symbols that the model compiler emits into the
// same shared object; this file only refers to them, so a program that links the kernel
// archive without them never pulls this object in.
#include <tvm/runtime/c_backend_api.h>

#include <cstdint>
#include <exception>
#include <string>

#include "ops_isa.h"

extern "C" {
extern const char detector_graph_json[];
extern const uint64_t detector_graph_json_size;
extern const unsigned char detector_params[];
extern const uint64_t detector_params_size;

// device (type code 6) -> the graph executor module (type code 9), parameters loaded.
TVM_DLL int detector_default(TVMValue* args, int* type_codes, int num_args, TVMValue* out_ret_value,
                             int* out_ret_tcode, void* resource_handle) __asm__("default");
}

namespace {

int fail(const std::string& message) {
  TVMAPISetLastError(("default: " + message).c_str());
  return -1;
}

// Calls a function handle, then releases it whatever the outcome.
int call_and_free(TVMFunctionHandle f, TVMValue* values, int* codes, int count, TVMValue* ret,
                  int* ret_code) {
  const int status = TVMFuncCall(f, values, codes, count, ret, ret_code);
  TVMFuncFree(f);
  return status;
}

}  // namespace

int detector_default(TVMValue* args, int* type_codes, int num_args, TVMValue* out_ret_value,
                     int* out_ret_tcode, void* resource_handle) {
  if (num_args != 1 || type_codes[0] != kDLDevice) {
    return fail("takes one argument, the device (type code 6), got " + std::to_string(num_args) +
                " argument(s)" +
                (num_args > 0 ? " of type code " + std::to_string(type_codes[0]) : ""));
  }
  const DLDevice device = args[0].v_device;
  // An unknown instruction-set cap is the user's typo: refused here, before anything is built,
  // rather than by the first kernel of the first run. Read afresh, as the environment is now.
  try {
    detector::kernels::isa::from_environment();
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  TVMFunctionHandle create = nullptr;
  if (TVMFuncGetGlobal("tvm.graph_executor.create", &create) != 0) return -1;
  if (create == nullptr) return fail("the global function tvm.graph_executor.create is missing");
  // The string argument must end in NUL; the embedded graph does not.
  const std::string graph(detector_graph_json, detector_graph_json_size);
  TVMValue values[4];
  int codes[4] = {kTVMStr, kTVMModuleHandle, kTVMArgInt, kTVMArgInt};
  values[0].v_str = graph.c_str();
  values[1].v_handle = resource_handle;
  values[2].v_int64 = device.device_type;
  values[3].v_int64 = device.device_id;
  TVMValue executor;
  int executor_code = kTVMNullptr;
  if (call_and_free(create, values, codes, 4, &executor, &executor_code) != 0) return -1;
  if (executor_code != kTVMModuleHandle) {
    return fail("tvm.graph_executor.create returned type code " + std::to_string(executor_code) +
                ", expected a module");
  }

  // The parameters are used in place: the blob is 64-byte aligned and lives as long as the
  // library, which the loader never unloads, so it outlives the executor.
  TVMFunctionHandle load_params = nullptr;
  const int found = TVMModGetFunction(executor.v_handle, "load_params_view", 0, &load_params);
  if (found != 0 || load_params == nullptr) {
    TVMModFree(executor.v_handle);
    return found != 0 ? -1 : fail("the graph executor has no load_params_view");
  }
  TVMByteArray blob{reinterpret_cast<const char*>(detector_params),
                    static_cast<size_t>(detector_params_size)};
  TVMValue blob_value;
  blob_value.v_handle = &blob;
  int blob_code = kTVMBytes;
  TVMValue ignored;
  int ignored_code = kTVMNullptr;
  if (call_and_free(load_params, &blob_value, &blob_code, 1, &ignored, &ignored_code) != 0) {
    TVMModFree(executor.v_handle);
    return -1;
  }
  // The caller takes over our one reference to the executor.
  *out_ret_value = executor;
  *out_ret_tcode = kTVMModuleHandle;
  return 0;
}
