/*!
 * \file tvm/runtime/ndarray.h
 * \brief NDArray: a reference-counted, compact DLTensor that owns its data (or views the
 *        data of another NDArray).
 *
 * In the C interface an NDArray travels as the DLTensor* of its container (type code
 * kTVMNDArrayHandle, or TVMArrayHandle from TVMArrayAlloc), which holds one reference.
 */
#ifndef TVM_RUNTIME_NDARRAY_H_
#define TVM_RUNTIME_NDARRAY_H_

#include <tvm/runtime/c_runtime_api.h>
#include <tvm/runtime/data_type.h>
#include <tvm/runtime/device_api.h>
#include <tvm/runtime/object.h>

#include <cstdint>
#include <vector>

namespace tvm {
namespace runtime {

/*! \brief A shape: one extent per dimension. */
using ShapeTuple = std::vector<int64_t>;

/*! \brief Bytes of a tensor's data: product of the extents times the element size. */
TVM_DLL size_t GetDataSize(const DLTensor& arr);

/*! \brief True when the tensor has no strides or row-major compact strides. */
TVM_DLL bool IsContiguous(const DLTensor& arr);

/*! \brief Reference to an n-dimensional array; may be empty. */
class TVM_DLL NDArray : public ObjectRef {
 public:
  /*! \brief The object behind an NDArray; dl_tensor describes it. */
  class TVM_DLL Container : public Object {
   public:
    Container() = default;
    ~Container() override;
    /*! \brief The tensor; shape points into shape_, strides is null (compact). */
    DLTensor dl_tensor{};
    /*! \brief Storage of dl_tensor.shape. */
    ShapeTuple shape_;
    /*! \brief The array whose data a view shares (kept alive); null for an owner. */
    ObjectPtr<Object> base_;
  };

  NDArray() = default;
  explicit NDArray(ObjectPtr<Object> data) : ObjectRef(std::move(data)) {}

  /*! \brief Allocates a compact array (64-byte aligned data, content undefined). */
  static NDArray Empty(const ShapeTuple& shape, DLDataType dtype, Device dev);

  /*! \brief The tensor (undefined on an empty NDArray). */
  const DLTensor* operator->() const { return &container()->dl_tensor; }
  /*! \brief The tensor, writable, e.g. to pass as a DLTensor* argument (type code 7). */
  DLTensor* dltensor() const { return &container()->dl_tensor; }
  /*! \brief The shape. */
  ShapeTuple Shape() const { return container()->shape_; }
  /*! \brief The element type. */
  runtime::DataType DataType() const { return runtime::DataType(container()->dl_tensor.dtype); }
  /*! \brief True when the data is compact row-major (always, for arrays made here). */
  bool IsContiguous() const { return runtime::IsContiguous(container()->dl_tensor); }

  /*! \brief Copies from another tensor of the same byte size. */
  void CopyFrom(const DLTensor* other);
  void CopyFrom(const NDArray& other);
  /*! \brief Copies into another tensor of the same byte size. */
  void CopyTo(DLTensor* other) const;
  void CopyTo(const NDArray& other) const;
  /*! \brief Copies nbytes of host memory in; nbytes must equal the array's byte size. */
  void CopyFromBytes(const void* data, size_t nbytes);
  /*! \brief Copies the array into nbytes of host memory; nbytes must equal its byte size. */
  void CopyToBytes(void* data, size_t nbytes) const;
  /*!
   * \brief A view of this array's data with another shape and type; its byte size must not
   *        exceed this array's. The view keeps this array alive.
   */
  NDArray CreateView(const ShapeTuple& shape, DLDataType dtype) const;

  /*! \brief Copies between two compact tensors of the same byte size, on any devices. */
  static void CopyFromTo(const DLTensor* from, DLTensor* to, TVMStreamHandle stream = nullptr);

  /*! \brief The NDArray whose container holds handle (adds a reference). */
  static NDArray FromDLTensorHandle(DLTensor* handle);
  /*! \brief Gives up this reference as the container's DLTensor* (for C callers). */
  DLTensor* MoveToDLTensorHandle();
  /*! \brief The container of a DLTensor* that came from an NDArray. */
  static Container* ContainerOf(DLTensor* handle);

 private:
  Container* container() const { return static_cast<Container*>(const_cast<Object*>(get())); }
};

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_NDARRAY_H_
