// Device interfaces: lookup through the registry, and the host-served cpu and rocm devices.
#include <host_pages.h>
#include <omp.h>
#include <rocm/rocm_common.h>
#include <tvm/runtime/device_api.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/registry.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tvm {
namespace runtime {

const char* DeviceName(int type) {
  switch (type) {
    case kDLCPU:
      return "cpu";
    case kDLCUDA:
      return "cuda";
    case kDLCUDAHost:
      return "cuda_host";
    case kDLOpenCL:
      return "opencl";
    case kDLVulkan:
      return "vulkan";
    case kDLMetal:
      return "metal";
    case kDLVPI:
      return "vpi";
    case kDLROCM:
      return "rocm";
    case kDLExtDev:
      return "ext_dev";
    default:
      return "unknown";
  }
}

void* DeviceAPI::AllocWorkspace(Device dev, size_t nbytes, DLDataType type_hint) {
  return AllocDataSpace(dev, nbytes, kTempAllocaAlignment, type_hint);
}

void DeviceAPI::FreeWorkspace(Device dev, void* ptr) { FreeDataSpace(dev, ptr); }

DeviceAPI* DeviceAPI::Get(Device dev, bool allow_missing) {
  // Interfaces never go away, so a found one is remembered per device type.
  static std::array<std::atomic<DeviceAPI*>, 64> cache{};
  int type = static_cast<int>(dev.device_type);
  if (type >= 0 && type < static_cast<int>(cache.size())) {
    if (DeviceAPI* api = cache[type].load(std::memory_order_acquire)) return api;
  }
  std::string name = std::string("device_api.") + DeviceName(type);
  const PackedFunc* getter = Registry::Get(name);
  if (getter == nullptr) {
    if (allow_missing) return nullptr;
    LOG(FATAL) << "no device interface for device type " << type << " (\"" << name
               << "\" is not registered)";
  }
  void* handle = (*getter)();
  auto* api = static_cast<DeviceAPI*>(handle);
  if (type >= 0 && type < static_cast<int>(cache.size())) {
    cache[type].store(api, std::memory_order_release);
  }
  return api;
}

namespace {

using host_pages::kHugePageBytes;
// Arrays from this size on are placed on huge pages.
constexpr size_t kHugeArrayBytes = size_t(1) << 20;
// Arrays from this size on are backed by memory when allocated (a few pages: below it the
// system call costs about what the page faults it saves cost).
constexpr size_t kCommitArrayBytes = size_t(64) << 10;

// Copies from this size on are split across the OpenMP threads: one core does not reach the
// memory bandwidth (a pass copies its 4.9 MB input in and its 8.6 MB output out).
constexpr size_t kParallelCopyBytes = size_t(1) << 20;

// memmove, with disjoint copies of kParallelCopyBytes or more split into page-aligned pieces,
// one per OpenMP thread (none inside a parallel region: the caller's threads are busy).
void CopyBytes(char* to, const char* from, size_t size) {
  const bool overlap = to < from + size && from < to + size;
  const int threads = omp_get_max_threads();
  if (overlap || size < kParallelCopyBytes || threads < 2 || omp_in_parallel()) {
    std::memmove(to, from, size);
    return;
  }
#pragma omp parallel num_threads(threads)
  {
    // From the team actually given: it may have fewer threads than asked for.
    const size_t team = static_cast<size_t>(omp_get_num_threads());
    const size_t piece = (size / team + host_pages::kPageBytes - 1) & ~(host_pages::kPageBytes - 1);
    const size_t begin = std::min(size, piece * static_cast<size_t>(omp_get_thread_num()));
    const size_t end = std::min(size, begin + piece);
    if (end > begin) std::memcpy(to + begin, from + begin, end - begin);
  }
}

// Host memory of nbytes, at least 64-byte aligned. Large blocks (the executor's storage, the
// convolution workspace) start on a huge-page boundary and ask for huge pages: on a virtual
// machine whose hypervisor fills its own page tables at first touch, a 4 KB page is dear
// committed or not, and a 2 MB page far cheaper per byte (bench/README.md, "Around the first
// pass"). With commit, every page is backed now; without, each on its first touch.
void* AllocHostSpace(Device dev, size_t nbytes, size_t alignment, bool commit) {
  ICHECK_GE(dev.device_id, 0) << "invalid device id for " << DeviceName(dev.device_type);
  if (alignment < kAllocAlignment) alignment = kAllocAlignment;
  ICHECK_EQ(alignment & (alignment - 1), 0u) << "alignment is not a power of two";
  const bool huge = nbytes >= kHugeArrayBytes;
  if (huge && alignment < kHugePageBytes) alignment = kHugePageBytes;
  const size_t reserved = huge ? host_pages::huge_reservation(nbytes) : nbytes;
  void* ptr = nullptr;
  // posix_memalign may return null for 0 bytes; every allocation gets a distinct address.
  int err = posix_memalign(&ptr, alignment, reserved == 0 ? 1 : reserved);
  ICHECK(err == 0 && ptr != nullptr) << "cannot allocate " << nbytes << " bytes on "
                                     << DeviceName(dev.device_type) << ":" << dev.device_id;
  if (huge) host_pages::advise_huge_pages(ptr, reserved);
  if (commit) host_pages::commit_pages(ptr, nbytes);
  return ptr;
}

// Devices served from host memory: data lives in aligned host allocations and copies are
// memmove (CopyBytes).
class HostDeviceAPI : public DeviceAPI {
 public:
  void SetDevice(Device dev) override {
    ICHECK_GE(dev.device_id, 0) << "invalid device id for " << DeviceName(dev.device_type);
  }

  void* AllocDataSpace(Device dev, size_t nbytes, size_t alignment, DLDataType) override {
    // Committed now, as device memory is when allocated: otherwise the first pass over a
    // fresh executor pays for its storage's page faults in the middle of inference.
    return AllocHostSpace(dev, nbytes, alignment, nbytes >= kCommitArrayBytes);
  }

  void FreeDataSpace(Device, void* ptr) override { std::free(ptr); }

  void CopyDataFromTo(const DLTensor* from, DLTensor* to, TVMStreamHandle) override {
    ICHECK(IsContiguous(*from) && IsContiguous(*to)) << "copy of a non-contiguous array";
    size_t size = GetDataSize(*from);
    ICHECK_EQ(size, GetDataSize(*to)) << "copy between arrays of different byte sizes";
    if (size == 0) return;
    CopyBytes(static_cast<char*>(to->data) + to->byte_offset,
              static_cast<const char*>(from->data) + from->byte_offset, size);
  }

  void StreamSync(Device, TVMStreamHandle) override {}
};

// cpu: workspaces from the calling thread's cpu pool.
class CPUDeviceAPI final : public HostDeviceAPI {
 public:
  void* AllocWorkspace(Device dev, size_t nbytes, DLDataType) override {
    return Pool()->AllocWorkspace(dev, nbytes);
  }
  void FreeWorkspace(Device dev, void* ptr) override { Pool()->FreeWorkspace(dev, ptr); }

  static CPUDeviceAPI* Global() {
    static CPUDeviceAPI* api = new CPUDeviceAPI();  // never destroyed: pools outlive statics
    return api;
  }

 private:
  static WorkspacePool* Pool() {
    thread_local WorkspacePool pool(kDLCPU, Global());
    return &pool;
  }
};

// rocm: served from host memory; workspaces from the calling thread's ROCMThreadEntry.
class ROCMDeviceAPI final : public HostDeviceAPI {
 public:
  void* AllocWorkspace(Device dev, size_t nbytes, DLDataType) override {
    return ROCMThreadEntry::ThreadLocal()->pool.AllocWorkspace(dev, nbytes);
  }
  void FreeWorkspace(Device dev, void* ptr) override {
    ROCMThreadEntry::ThreadLocal()->pool.FreeWorkspace(dev, ptr);
  }

  static ROCMDeviceAPI* Global() {
    static ROCMDeviceAPI* api = new ROCMDeviceAPI();  // never destroyed: pools outlive statics
    return api;
  }
};

}  // namespace

void* AllocHostWorkspaceSpace(Device dev, size_t nbytes, size_t alignment) {
  return AllocHostSpace(dev, nbytes, alignment, false);
}

TVM_REGISTER_GLOBAL("device_api.cpu").set_body([](TVMArgs, TVMRetValue* rv) {
  *rv = static_cast<void*>(static_cast<DeviceAPI*>(CPUDeviceAPI::Global()));
});

TVM_REGISTER_GLOBAL("device_api.rocm").set_body([](TVMArgs, TVMRetValue* rv) {
  *rv = static_cast<void*>(static_cast<DeviceAPI*>(ROCMDeviceAPI::Global()));
});

}  // namespace runtime
}  // namespace tvm
