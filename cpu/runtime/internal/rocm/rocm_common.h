/*!
 * \file rocm/rocm_common.h
 * \brief The runtime's per-thread ROCm state: the thread's stream and workspace pool.
 *
 * Not public API of the runtime: code built against the runtime's own tree includes it.
 * On this platform the "stream" is an opaque token (never dereferenced): work runs on the
 * calling thread.
 */
#ifndef TVM_RUNTIME_ROCM_ROCM_COMMON_H_
#define TVM_RUNTIME_ROCM_ROCM_COMMON_H_

#include <tvm/runtime/device_api.h>

#include <cstddef>
#include <vector>

/*! \brief A HIP stream: opaque, non-null, unique per thread. */
typedef struct ihipStream_t* hipStream_t;

namespace tvm {
namespace runtime {

/*!
 * \brief Host memory for a workspace pool's block: aligned and on huge pages as the host-served
 *        devices' arrays are, but not committed: a workspace is sized for the largest need of
 *        the algorithms its callers may choose, and only the pages a call touches get backed.
 *        Freed by the device's FreeDataSpace.
 */
void* AllocHostWorkspaceSpace(Device dev, size_t nbytes, size_t alignment);

/*!
 * \brief Per-thread pool of temporary workspaces of one device type, one sub-pool per
 *        device id. Freed blocks are kept for reuse; everything goes back to the device
 *        when the pool is destroyed. Not thread-safe: each thread has its own pool.
 */
class TVM_DLL WorkspacePool {
 public:
  /*! \brief A pool of host workspace space (AllocHostWorkspaceSpace), given back to device
   *         (not owned; must outlive the pool). */
  WorkspacePool(DLDeviceType device_type, DeviceAPI* device);
  ~WorkspacePool();
  WorkspacePool(const WorkspacePool&) = delete;
  WorkspacePool& operator=(const WorkspacePool&) = delete;

  /*!
   * \brief A workspace of at least size bytes (64-byte aligned) on dev; throws InternalError,
   *        naming the size, when no such block can be had (a size too large to round to whole
   *        pages included).
   */
  void* AllocWorkspace(Device dev, size_t size);
  /*!
   * \brief Gives back a workspace from AllocWorkspace on the same dev; throws InternalError
   *        for a pointer this pool did not hand out (or already took back).
   */
  void FreeWorkspace(Device dev, void* ptr);

 private:
  class Pool;
  std::vector<Pool*> array_;  // indexed by device id
  DLDeviceType device_type_;
  DeviceAPI* device_;
};

/*! \brief The calling thread's ROCm state. */
class TVM_DLL ROCMThreadEntry {
 public:
  /*! \brief The thread's stream: an opaque token, non-null and unique to this entry. */
  hipStream_t stream;
  /*! \brief The thread's workspace pool (used by the ROCm DeviceAPI's AllocWorkspace). */
  WorkspacePool pool;

  ROCMThreadEntry();
  /*!
   * \brief The calling thread's entry, created on first use and destroyed at thread end.
   *        Thread-local objects created after this first call on the same thread are
   *        destroyed before it.
   */
  static ROCMThreadEntry* ThreadLocal();
};

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_ROCM_ROCM_COMMON_H_
