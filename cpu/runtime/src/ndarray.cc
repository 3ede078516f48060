// Arrays (NDArray) and element types.
#include <tvm/runtime/data_type.h>
#include <tvm/runtime/logging.h>
#include <tvm/runtime/ndarray.h>

#include <cstddef>
#include <cstdlib>
#include <sstream>

namespace tvm {
namespace runtime {

// ---- element types -------------------------------------------------------------

std::string DLDataType2String(DLDataType t) {
  // The name is built as kind, then bits, then lanes when not 1. For example {kDLFloat, 32, 4}
  // gives "float32x4", an unknown code 7 with 16 bits gives "type7_16", and an opaque handle
  // returns "handle" with no bits at all.
  std::ostringstream os;
  switch (t.code) {
    case kDLInt:
      os << "int";
      break;
    case kDLUInt:
      os << (t.bits == 1 ? "bool" : "uint");
      break;
    case kDLFloat:
      os << "float";
      break;
    case kDLBfloat:
      os << "bfloat";
      break;
    case kTVMOpaqueHandle:
      return "handle";
    default:
      os << "type" << static_cast<int>(t.code) << "_";
      break;
  }
  // The 1-bit unsigned type is spelled "bool" alone, so its bit count is not added; four bool
  // lanes give "boolx4".
  if (!(t.code == kDLUInt && t.bits == 1)) os << static_cast<int>(t.bits);
  if (t.lanes != 1) os << "x" << t.lanes;
  return os.str();
}

// Parses the names built above. "handle" and "bool" match only as whole strings; any other name
// needs a known kind prefix followed by digits. LOG(FATAL) throws InternalError (its destructor
// throws), so an unknown prefix never reaches the parse below.
DLDataType String2DLDataType(const std::string& s) {
  DLDataType t{kDLFloat, 32, 1};
  if (s == "handle") return {kTVMOpaqueHandle, 64, 1};
  if (s == "bool") return {kDLUInt, 1, 1};
  size_t pos = 0;
  if (s.compare(0, 4, "uint") == 0) {
    t.code = kDLUInt;
    pos = 4;
  } else if (s.compare(0, 3, "int") == 0) {
    t.code = kDLInt;
    pos = 3;
  } else if (s.compare(0, 6, "bfloat") == 0) {
    t.code = kDLBfloat;
    pos = 6;
  } else if (s.compare(0, 5, "float") == 0) {
    t.code = kDLFloat;
    pos = 5;
  } else {
    LOG(FATAL) << "unknown data type '" << s << "'";
  }
  // For example, "float32x4" has pos 5, bits 32 with end at 'x', then lanes 4 with end at the
  // terminator. "int" alone converts no digits, so end stays at s+pos and the check rejects it.
  // "int8x" gives lanes 0, which is also rejected.
  char* end = nullptr;
  long bits = std::strtol(s.c_str() + pos, &end, 10);
  long lanes = 1;
  if (*end == 'x') lanes = std::strtol(end + 1, &end, 10);
  // The ranges 1..255 and 1..65535 are exactly what uint8_t and uint16_t hold, so the narrowing
  // casts below keep the parsed values.
  ICHECK(end != s.c_str() + pos && *end == '\0' && bits > 0 && bits <= 255 && lanes > 0 &&
         lanes <= 65535)
      << "unknown data type '" << s << "'";
  t.bits = static_cast<uint8_t>(bits);
  t.lanes = static_cast<uint16_t>(lanes);
  return t;
}

// ---- tensors -------------------------------------------------------------------

size_t GetDataSize(const DLTensor& arr) {
  // The byte size is the product of the extents times the bytes per element, with bits*lanes
  // rounded up to whole bytes. Shape {2,3} of float16 gives 6*2 = 12 bytes, shape {10} of bool
  // gives 10*1 = 10 bytes, ndim 0 counts as one element, and any extent of 0 gives 0 bytes.
  size_t size = 1;
  for (int i = 0; i < arr.ndim; ++i) size *= static_cast<size_t>(arr.shape[i]);
  return size * ((static_cast<size_t>(arr.dtype.bits) * arr.dtype.lanes + 7) / 8);
}

// Null strides mean compact row-major. Otherwise the walk goes from the last dimension, and each
// stride must equal the product of the later extents. Shape {2,3} with strides {3,1} passes; with
// strides {1,2} it fails.
bool IsContiguous(const DLTensor& arr) {
  if (arr.strides == nullptr) return true;
  int64_t expected = 1;
  for (int i = arr.ndim - 1; i >= 0; --i) {
    // A dimension of extent 1 may carry any stride.
    if (arr.shape[i] != 1 && arr.strides[i] != expected) return false;
    expected *= arr.shape[i];
  }
  return true;
}

// A view (base_ set) never frees: the bytes belong to the owner it references. Only an owning
// container hands its data back to its device's interface.
NDArray::Container::~Container() {
  if (!base_ && dl_tensor.data != nullptr) {
    DeviceAPI::Get(dl_tensor.device)->FreeDataSpace(dl_tensor.device, dl_tensor.data);
  }
}

namespace {

// Extent 0 is allowed and gives an empty array; a negative extent throws.
void CheckShape(const ShapeTuple& shape) {
  for (size_t i = 0; i < shape.size(); ++i) {
    ICHECK_GE(shape[i], 0) << "negative extent " << shape[i] << " in dimension " << i;
  }
}

// Builds a compact container with no data. The caller must set data, and base_ for a view.
ObjectPtr<NDArray::Container> MakeContainer(const ShapeTuple& shape, DLDataType dtype, Device dev) {
  CheckShape(shape);
  ICHECK(dtype.bits > 0 && dtype.lanes > 0)
      << "invalid element type " << DLDataType2String(dtype) << " (bits "
      << static_cast<int>(dtype.bits) << ", lanes " << dtype.lanes << ")";
  auto c = make_object<NDArray::Container>();
  c->shape_ = shape;
  c->dl_tensor.data = nullptr;
  c->dl_tensor.device = dev;
  c->dl_tensor.ndim = static_cast<int>(shape.size());
  c->dl_tensor.dtype = dtype;
  // The shape pointer points into the container's own shape_, so it lives exactly as long as the
  // container; a scalar (ndim 0) gets a null pointer.
  c->dl_tensor.shape = c->shape_.empty() ? nullptr : c->shape_.data();
  c->dl_tensor.strides = nullptr;
  c->dl_tensor.byte_offset = 0;
  return c;
}

}  // namespace

NDArray NDArray::Empty(const ShapeTuple& shape, DLDataType dtype, Device dev) {
  ObjectPtr<Container> c = MakeContainer(shape, dtype, dev);
  DeviceAPI* api = DeviceAPI::Get(dev);
  c->dl_tensor.data = api->AllocDataSpace(dev, GetDataSize(c->dl_tensor), kAllocAlignment, dtype);
  return NDArray(ObjectPtr<Object>(std::move(c)));
}

// Reinterprets the same bytes with a new shape and type, which must fit. For example, a float32
// {4,4} array (64 bytes) may be viewed as uint8 {64}, but not as float32 {5,4} (80 bytes).
NDArray NDArray::CreateView(const ShapeTuple& shape, DLDataType dtype) const {
  ICHECK(defined()) << "CreateView of an empty NDArray";
  ObjectPtr<Container> c = MakeContainer(shape, dtype, (*this)->device);
  size_t view_size = GetDataSize(c->dl_tensor);
  size_t own_size = GetDataSize(*operator->());
  ICHECK_LE(view_size, own_size) << "a view of " << view_size << " bytes does not fit an array of "
                                 << own_size << " bytes";
  c->dl_tensor.data = (*this)->data;
  c->dl_tensor.byte_offset = (*this)->byte_offset;
  // Views of views share the owner directly.
  c->base_ = container()->base_ ? container()->base_ : data_;
  return NDArray(ObjectPtr<Object>(std::move(c)));
}

// Only byte sizes must match, so float32 {4} may be copied to uint8 {16}. When the source is not
// on the CPU its device does the copy; otherwise the destination's device does, even when that is
// also the CPU.
void NDArray::CopyFromTo(const DLTensor* from, DLTensor* to, TVMStreamHandle stream) {
  ICHECK(from != nullptr && to != nullptr) << "copy with a null tensor";
  size_t from_size = GetDataSize(*from);
  size_t to_size = GetDataSize(*to);
  ICHECK_EQ(from_size, to_size) << "copy between arrays of different byte sizes";
  // Host-served devices copy alike; the interface of the non-cpu side does the work.
  Device dev = from->device.device_type != kDLCPU ? from->device : to->device;
  DeviceAPI::Get(dev)->CopyDataFromTo(from, to, stream);
}

void NDArray::CopyFrom(const DLTensor* other) {
  ICHECK(defined()) << "CopyFrom into an empty NDArray";
  CopyFromTo(other, dltensor());
}

void NDArray::CopyFrom(const NDArray& other) {
  ICHECK(other.defined()) << "CopyFrom an empty NDArray";
  CopyFrom(other.operator->());
}

void NDArray::CopyTo(DLTensor* other) const {
  ICHECK(defined()) << "CopyTo from an empty NDArray";
  CopyFromTo(operator->(), other);
}

void NDArray::CopyTo(const NDArray& other) const {
  ICHECK(other.defined()) << "CopyTo an empty NDArray";
  CopyTo(other.dltensor());
}

namespace {

// Describes a raw host buffer as a 1-D uint8 tensor of nbytes, so CopyFromTo's byte-size check
// compares it with the array directly. The extent lives in the caller's int64_t, which must
// outlive the returned tensor.
DLTensor HostView(void* data, size_t nbytes, int64_t* shape) {
  DLTensor t{};
  t.data = data;
  t.device = {kDLCPU, 0};
  t.ndim = 1;
  t.dtype = {kDLUInt, 8, 1};
  *shape = static_cast<int64_t>(nbytes);
  t.shape = shape;
  return t;
}

}  // namespace

// The byte count must equal the array's size exactly: a partial copy is refused.
void NDArray::CopyFromBytes(const void* data, size_t nbytes) {
  ICHECK(defined()) << "CopyFromBytes into an empty NDArray";
  size_t size = GetDataSize(*operator->());
  ICHECK_EQ(nbytes, size) << "CopyFromBytes: " << nbytes << " bytes given for an array of " << size
                          << " bytes";
  int64_t shape;
  DLTensor src = HostView(const_cast<void*>(data), nbytes, &shape);
  CopyFromTo(&src, dltensor());
}

void NDArray::CopyToBytes(void* data, size_t nbytes) const {
  ICHECK(defined()) << "CopyToBytes from an empty NDArray";
  size_t size = GetDataSize(*operator->());
  ICHECK_EQ(nbytes, size) << "CopyToBytes: " << nbytes << " bytes given for an array of " << size
                          << " bytes";
  int64_t shape;
  DLTensor dst = HostView(data, nbytes, &shape);
  CopyFromTo(operator->(), &dst);
}

// The C interface passes an NDArray as the DLTensor* inside its container.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
NDArray::Container* NDArray::ContainerOf(DLTensor* handle) {
  // Steps back from the DLTensor to the start of its Container. This is only valid for pointers
  // that came from a Container, as MoveToDLTensorHandle and dltensor() give.
  return reinterpret_cast<Container*>(reinterpret_cast<char*>(handle) -
                                      offsetof(Container, dl_tensor));
}
#pragma GCC diagnostic pop

NDArray NDArray::FromDLTensorHandle(DLTensor* handle) {
  ICHECK(handle != nullptr) << "null array handle";
  return NDArray(ObjectPtr<Object>(ContainerOf(handle)));
}

// release() leaves the reference count as it was, so the returned handle carries this array's
// reference. TVMRetValue::Clear drops it through ContainerOf.
DLTensor* NDArray::MoveToDLTensorHandle() {
  if (!defined()) return nullptr;
  DLTensor* handle = dltensor();
  data_.release();
  return handle;
}

}  // namespace runtime
}  // namespace tvm
