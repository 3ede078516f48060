// Per-thread workspace pools and the per-thread ROCm state.
#include <rocm/rocm_common.h>
#include <tvm/runtime/logging.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace tvm {
namespace runtime {

namespace {
constexpr size_t kWorkspacePageSize = 4096;
}  // namespace

// The blocks of one device: those handed out and those free for reuse (sorted by size).
class WorkspacePool::Pool {
 public:
  void* Alloc(Device dev, DeviceAPI* device, size_t nbytes) {
    // Round up to whole pages so that nearby sizes share blocks. A size within a page of the
    // address space cannot be rounded (it would wrap to a small block that the caller then
    // overruns), and no allocation could serve it anyway.
    ICHECK(nbytes <= SIZE_MAX - (kWorkspacePageSize - 1))
        << "cannot allocate " << nbytes << " bytes of workspace on " << DeviceName(dev.device_type)
        << ":" << dev.device_id << ": more than the address space holds";
    size_t size = std::max<size_t>(1, (nbytes + kWorkspacePageSize - 1) / kWorkspacePageSize) *
                  kWorkspacePageSize;
    auto fit = std::lower_bound(free_.begin(), free_.end(), size,
                                [](const Block& b, size_t s) { return b.size < s; });
    Block block;
    if (fit != free_.end()) {
      block = *fit;
      free_.erase(fit);
    } else {
      // Nothing fits: give back the largest free block (too small anyway) before growing.
      if (!free_.empty()) {
        device->FreeDataSpace(dev, free_.back().data);
        free_.pop_back();
      }
      block.data = AllocHostWorkspaceSpace(dev, size, kTempAllocaAlignment);
      block.size = size;
    }
    allocated_.push_back(block);
    return block.data;
  }

  void Free(Device dev, void* ptr) {
    // Workspaces usually come back in reverse order: search from the end.
    auto it = std::find_if(allocated_.rbegin(), allocated_.rend(),
                           [ptr](const Block& b) { return b.data == ptr; });
    ICHECK(it != allocated_.rend())
        << "FreeWorkspace: pointer " << ptr << " was not handed out by this thread's "
        << DeviceName(dev.device_type) << ":" << dev.device_id << " workspace pool";
    Block block = *it;
    allocated_.erase(std::next(it).base());
    auto pos = std::lower_bound(free_.begin(), free_.end(), block.size,
                                [](const Block& b, size_t s) { return b.size < s; });
    free_.insert(pos, block);
  }

  void Release(Device dev, DeviceAPI* device) {
    for (const Block& b : free_) device->FreeDataSpace(dev, b.data);
    for (const Block& b : allocated_) device->FreeDataSpace(dev, b.data);
    free_.clear();
    allocated_.clear();
  }

 private:
  struct Block {
    void* data = nullptr;
    size_t size = 0;  // bytes
  };
  std::vector<Block> free_;
  std::vector<Block> allocated_;
};

WorkspacePool::WorkspacePool(DLDeviceType device_type, DeviceAPI* device)
    : device_type_(device_type), device_(device) {
  ICHECK(device_ != nullptr) << "workspace pool without a device interface for "
                             << DeviceName(device_type);
}

WorkspacePool::~WorkspacePool() {
  for (size_t id = 0; id < array_.size(); ++id) {
    if (array_[id] == nullptr) continue;
    Device dev{device_type_, static_cast<int32_t>(id)};
    array_[id]->Release(dev, device_);
    delete array_[id];
  }
}

void* WorkspacePool::AllocWorkspace(Device dev, size_t size) {
  ICHECK_GE(dev.device_id, 0) << "invalid device id";
  size_t id = static_cast<size_t>(dev.device_id);
  if (id >= array_.size()) array_.resize(id + 1, nullptr);
  if (array_[id] == nullptr) array_[id] = new Pool();
  return array_[id]->Alloc(dev, device_, size);
}

void WorkspacePool::FreeWorkspace(Device dev, void* ptr) {
  size_t id = static_cast<size_t>(dev.device_id);
  ICHECK(dev.device_id >= 0 && id < array_.size() && array_[id] != nullptr)
      << "FreeWorkspace: pointer " << ptr << " was not handed out by this thread's "
      << DeviceName(dev.device_type) << ":" << dev.device_id << " workspace pool";
  array_[id]->Free(dev, ptr);
}

namespace {

// Streams are tokens 1, 2, 3, ...: non-null, never reused, never dereferenced.
hipStream_t NextStreamToken() {
  static std::atomic<uintptr_t> next{1};
  return reinterpret_cast<hipStream_t>(next.fetch_add(1));
}

}  // namespace

ROCMThreadEntry::ROCMThreadEntry()
    : stream(NextStreamToken()), pool(kDLROCM, DeviceAPI::Get(Device{kDLROCM, 0})) {}

ROCMThreadEntry* ROCMThreadEntry::ThreadLocal() {
  // Constructed on the thread's first call, so thread-locals that call this first and are
  // created afterwards are destroyed before it.
  thread_local ROCMThreadEntry entry;
  return &entry;
}

}  // namespace runtime
}  // namespace tvm
