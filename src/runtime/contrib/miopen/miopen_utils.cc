#include "miopen_utils.h"

#include <rocm/rocm_common.h>
#include <tvm/runtime/packed_func.h>
#include <tvm/runtime/registry.h>

namespace tvm {
namespace contrib {
namespace miopen {

namespace {

// Destructors run where no caller can receive an error (at thread end, or while a failed
// creation unwinds), and throwing there would end the process: report the failure and go on.
void LogIfFailed(miopenStatus_t e, const char* call) {
  if (e != miopenStatusSuccess) {
    LOG(WARNING) << call << " failed while releasing a MIOpen context: miopen error: "
                 << miopenGetErrorString(e);
  }
}

}  // namespace

ConvEntry::ConvEntry() {
  try {
    MIOPEN_CALL(miopenCreateConvolutionDescriptor(&conv_desc));
    MIOPEN_CALL(miopenCreateTensorDescriptor(&filter_desc));
    MIOPEN_CALL(miopenCreateTensorDescriptor(&input_desc));
    MIOPEN_CALL(miopenCreateTensorDescriptor(&output_desc));
  } catch (...) {
    // The destructor does not run for a half-built entry: release what was created.
    if (output_desc)
      LogIfFailed(miopenDestroyTensorDescriptor(output_desc), "miopenDestroyTensorDescriptor");
    if (input_desc)
      LogIfFailed(miopenDestroyTensorDescriptor(input_desc), "miopenDestroyTensorDescriptor");
    if (filter_desc)
      LogIfFailed(miopenDestroyTensorDescriptor(filter_desc), "miopenDestroyTensorDescriptor");
    if (conv_desc)
      LogIfFailed(miopenDestroyConvolutionDescriptor(conv_desc),
                  "miopenDestroyConvolutionDescriptor");
    throw;
  }
}

ConvEntry::~ConvEntry() {
  LogIfFailed(miopenDestroyConvolutionDescriptor(conv_desc), "miopenDestroyConvolutionDescriptor");
  LogIfFailed(miopenDestroyTensorDescriptor(filter_desc), "miopenDestroyTensorDescriptor");
  LogIfFailed(miopenDestroyTensorDescriptor(input_desc), "miopenDestroyTensorDescriptor");
  LogIfFailed(miopenDestroyTensorDescriptor(output_desc), "miopenDestroyTensorDescriptor");
  CleanWorkspace();
  // perf_cache is freed after this body, as the last member.
}

void ConvEntry::UpdateWorkspace(const size_t wsize) {
  if (workspace_size >= wsize) return;
  // The contents are not needed any more; giving the old block back first keeps the peak low.
  CleanWorkspace();
  workspace = rocm_api->AllocWorkspace(device, wsize, DLDataType{0, 0, 0});
  workspace_size = wsize;
}

void ConvEntry::CleanWorkspace() {
  if (workspace) rocm_api->FreeWorkspace(device, workspace);
  workspace = nullptr;
  workspace_size = 0;
}

SoftmaxEntry::SoftmaxEntry() { MIOPEN_CALL(miopenCreateTensorDescriptor(&shape_desc)); }

SoftmaxEntry::~SoftmaxEntry() {
  LogIfFailed(miopenDestroyTensorDescriptor(shape_desc), "miopenDestroyTensorDescriptor");
}

MIOpenThreadEntry::MIOpenThreadEntry() {
  // Touching the runtime's per-thread state here creates it before this context is registered
  // for destruction, so at thread end it outlives the context whose workspace goes back to it.
  auto stream = runtime::ROCMThreadEntry::ThreadLocal()->stream;
  const runtime::PackedFunc* get_rocm_api = runtime::Registry::Get("device_api.rocm");
  ICHECK(get_rocm_api != nullptr)
      << "the inference runtime has no \"device_api.rocm\" function: it was built without ROCm";
  void* api = (*get_rocm_api)();
  rocm_api = static_cast<runtime::DeviceAPI*>(api);
  MIOPEN_CALL(miopenCreate(&handle));
  try {
    MIOPEN_CALL(miopenSetStream(handle, stream));
  } catch (...) {
    LogIfFailed(miopenDestroy(handle), "miopenDestroy");
    throw;
  }
  conv_entry.rocm_api = rocm_api;
}

MIOpenThreadEntry::~MIOpenThreadEntry() { LogIfFailed(miopenDestroy(handle), "miopenDestroy"); }

MIOpenThreadEntry* MIOpenThreadEntry::ThreadLocal() {
  // Registered for destruction at thread end once construction completes; a throwing
  // construction leaves nothing behind and is retried on the next call.
  static thread_local MIOpenThreadEntry entry;
  return &entry;
}

}  // namespace miopen
}  // namespace contrib
}  // namespace tvm
