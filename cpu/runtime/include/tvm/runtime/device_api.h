/*!
 * \file tvm/runtime/device_api.h
 * \brief Device interface: memory, copies, streams and workspaces of one device type.
 *
 * Device interfaces are registered globals named "device_api.<name>" (e.g. "device_api.cpu",
 * "device_api.rocm") that take no argument and return the DeviceAPI* as an opaque handle
 * (type code 3). On this platform kDLCPU (1) and kDLROCM (10) are served from host memory;
 * the ROCm interface takes workspaces from the calling thread's pool (ROCMThreadEntry).
 */
#ifndef TVM_RUNTIME_DEVICE_API_H_
#define TVM_RUNTIME_DEVICE_API_H_

#include <tvm/runtime/c_runtime_api.h>

#include <cstddef>

namespace tvm {

/*! \brief A device: DLPack's device type and id. */
using Device = DLDevice;

namespace runtime {

using ::tvm::Device;

/*! \brief Alignment in bytes of temporary workspaces. */
constexpr size_t kTempAllocaAlignment = 64;
/*! \brief Alignment in bytes of arrays. */
constexpr size_t kAllocAlignment = TVM_RUNTIME_ALLOC_ALIGNMENT;

/*! \brief Interface to one type of device; one instance per device type, never destroyed. */
class TVM_DLL DeviceAPI {
 public:
  virtual ~DeviceAPI() = default;
  /*! \brief Makes dev the calling thread's current device. */
  virtual void SetDevice(Device dev) = 0;
  /*! \brief Allocates nbytes aligned to alignment (a power of two); throws on failure. */
  virtual void* AllocDataSpace(Device dev, size_t nbytes, size_t alignment,
                               DLDataType type_hint) = 0;
  /*! \brief Frees memory from AllocDataSpace (null is ignored). */
  virtual void FreeDataSpace(Device dev, void* ptr) = 0;
  /*!
   * \brief Copies a compact tensor into another of the same byte size (either may be on this
   *        device or on the host); throws when the sizes differ or a tensor is not compact.
   */
  virtual void CopyDataFromTo(const DLTensor* from, DLTensor* to, TVMStreamHandle stream) = 0;
  /*! \brief Waits until the work queued on stream is done. */
  virtual void StreamSync(Device dev, TVMStreamHandle stream) = 0;
  /*!
   * \brief Takes a temporary workspace of nbytes (64-byte aligned). Default: AllocDataSpace.
   *        Give it back with FreeWorkspace on the same thread.
   */
  virtual void* AllocWorkspace(Device dev, size_t nbytes, DLDataType type_hint = {});
  /*! \brief Gives back a workspace from AllocWorkspace. Default: FreeDataSpace. */
  virtual void FreeWorkspace(Device dev, void* ptr);

  /*!
   * \brief The interface of dev's device type, from the registry ("device_api.<name>").
   *        Throws InternalError for a device type without one unless allow_missing, which
   *        gives null instead.
   */
  static DeviceAPI* Get(Device dev, bool allow_missing = false);
};

/*! \brief Short name of a device type ("cpu", "rocm", ...); "unknown" for others. */
TVM_DLL const char* DeviceName(int type);

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_DEVICE_API_H_
