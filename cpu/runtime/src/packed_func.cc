// Packed functions, their arguments and return values.
#include <tvm/runtime/packed_func.h>

namespace tvm {
namespace runtime {

// Gives readable names for error messages; a code not listed here reads "unknown type code".
const char* ArgTypeCode2Str(int type_code) {
  switch (type_code) {
    case kTVMArgInt:
      return "int";
    case kTVMArgFloat:
      return "float";
    case kTVMOpaqueHandle:
      return "handle";
    case kTVMNullptr:
      return "nullptr";
    case kTVMDataType:
      return "DLDataType";
    case kDLDevice:
      return "DLDevice";
    case kTVMDLTensorHandle:
      return "ArrayHandle";
    case kTVMObjectHandle:
      return "ObjectCell";
    case kTVMModuleHandle:
      return "ModuleHandle";
    case kTVMPackedFuncHandle:
      return "FunctionHandle";
    case kTVMStr:
      return "str";
    case kTVMBytes:
      return "bytes";
    case kTVMNDArrayHandle:
      return "NDArrayContainer";
    default:
      return "unknown type code";
  }
}

namespace detail {

// LOG(FATAL) throws InternalError from LogFatal's destructor, so this never returns; callers such
// as the string conversions below need no return after it.
void ThrowTypeMismatch(const char* expected, int actual_code) {
  LOG(FATAL) << "expected " << expected << " but got " << ArgTypeCode2Str(actual_code);
  __builtin_unreachable();
}

void ThrowIntRange(int64_t v) {
  LOG(FATAL) << "value " << v << " does not fit a 32-bit int";
  __builtin_unreachable();
}

// Returns "" when a value from C code can be taken. Plain values always pass, codes that carry a
// handle need a non-null one, and bytes need a non-null array whose data is non-null unless its
// size is 0. For example, kTVMStr with a null pointer gives "a null str (type code …)", and an
// unknown code gets its own message.
std::string CHostValueProblem(TVMValue value, int type_code) {
  switch (type_code) {
    case kTVMArgInt:
    case kTVMArgFloat:
    case kTVMOpaqueHandle:
    case kTVMNullptr:
    case kTVMDataType:
    case kDLDevice:
      return "";
    case kTVMDLTensorHandle:
    case kTVMObjectHandle:
    case kTVMModuleHandle:
    case kTVMPackedFuncHandle:
    case kTVMStr:
    case kTVMNDArrayHandle:
      if (value.v_handle != nullptr) return "";
      break;
    case kTVMBytes: {
      // Bytes with no data are fine when there are none.
      const auto* bytes = static_cast<const TVMByteArray*>(value.v_handle);
      if (bytes != nullptr && (bytes->data != nullptr || bytes->size == 0)) return "";
      break;
    }
    default:
      return "an unknown type code " + std::to_string(type_code);
  }
  return std::string("a null ") + ArgTypeCode2Str(type_code) + " (type code " +
         std::to_string(type_code) + ")";
}

}  // namespace detail

// ---- PackedFunc ----------------------------------------------------------------

PackedFunc::PackedFunc(FType body) : ObjectRef(make_object<PackedFuncObj>(std::move(body))) {}

// Calling an empty function throws instead of dereferencing null.
void PackedFunc::CallPacked(TVMArgs args, TVMRetValue* rv) const {
  ICHECK(defined()) << "call of an empty PackedFunc";
  static_cast<const PackedFuncObj*>(get())->CallPacked(args, rv);
}

PackedFunc PackedFunc::FromHandle(TVMFunctionHandle handle) {
  return PackedFunc(ObjectPtr<Object>(static_cast<Object*>(handle)));
}

TVMFunctionHandle PackedFunc::MoveToHandle() { return data_.release(); }

// ---- conversions ---------------------------------------------------------------

TVMPODValue_::operator NDArray() const {
  // These conversions map the null code to an empty reference and throw on any other mismatched
  // code.
  if (type_code_ == kTVMNullptr) return NDArray();
  if (type_code_ != kTVMNDArrayHandle) detail::ThrowTypeMismatch("NDArrayContainer", type_code_);
  return NDArray::FromDLTensorHandle(static_cast<DLTensor*>(value_.v_handle));
}

TVMPODValue_::operator Module() const {
  if (type_code_ == kTVMNullptr) return Module();
  if (type_code_ != kTVMModuleHandle) detail::ThrowTypeMismatch("ModuleHandle", type_code_);
  return Module::FromHandle(value_.v_handle);
}

TVMPODValue_::operator PackedFunc() const {
  if (type_code_ == kTVMNullptr) return PackedFunc();
  if (type_code_ != kTVMPackedFuncHandle) {
    detail::ThrowTypeMismatch("FunctionHandle", type_code_);
  }
  return PackedFunc::FromHandle(value_.v_handle);
}

// Bytes keep their size, so embedded zero bytes survive; a data type is printed, e.g. "float32".
TVMArgValue::operator std::string() const {
  switch (type_code_) {
    case kTVMStr:
      return value_.v_str;
    case kTVMBytes: {
      const auto* bytes = static_cast<const TVMByteArray*>(value_.v_handle);
      return std::string(bytes->data, bytes->size);
    }
    case kTVMDataType:
      return DLDataType2String(value_.v_type);
    default:
      detail::ThrowTypeMismatch("str", type_code_);
  }
}

// A string argument is parsed, so "int8x4" gives {kDLInt, 8, 4}.
TVMArgValue::operator DLDataType() const {
  if (type_code_ == kTVMStr) return String2DLDataType(value_.v_str);
  if (type_code_ != kTVMDataType) detail::ThrowTypeMismatch("DLDataType", type_code_);
  return value_.v_type;
}

// A return value holds a heap std::string for both str and bytes, unlike an argument.
TVMRetValue::operator std::string() const {
  if (type_code_ == kTVMStr || type_code_ == kTVMBytes) {
    return *static_cast<const std::string*>(value_.v_handle);
  }
  if (type_code_ == kTVMDataType) return DLDataType2String(value_.v_type);
  detail::ThrowTypeMismatch("str", type_code_);
}

TVMRetValue::operator DLDataType() const {
  if (type_code_ == kTVMStr) {
    return String2DLDataType(*static_cast<const std::string*>(value_.v_handle));
  }
  if (type_code_ != kTVMDataType) detail::ThrowTypeMismatch("DLDataType", type_code_);
  return value_.v_type;
}

// ---- TVMRetValue ownership -------------------------------------------------------

void TVMRetValue::Clear() {
  // Releases only what this value owns: the heap string for str and bytes, or one reference for
  // object, module, function and array handles. Plain codes own nothing. The value then reads as
  // null.
  switch (type_code_) {
    case kTVMStr:
    case kTVMBytes:
      delete static_cast<std::string*>(value_.v_handle);
      break;
    case kTVMObjectHandle:
    case kTVMModuleHandle:
    case kTVMPackedFuncHandle:
      static_cast<Object*>(value_.v_handle)->DecRef();
      break;
    case kTVMNDArrayHandle:
      NDArray::ContainerOf(static_cast<DLTensor*>(value_.v_handle))->DecRef();
      break;
    default:
      break;
  }
  type_code_ = kTVMNullptr;
  value_.v_handle = nullptr;
  bytes_ = {nullptr, 0};
}

// A string is deep-copied, and bytes are copied through the bytes_ view. Every other code goes
// through operator=(TVMArgValue), which takes a new reference.
void TVMRetValue::Assign(const TVMRetValue& other) {
  switch (other.type_code_) {
    case kTVMStr:
      *this = *static_cast<const std::string*>(other.value_.v_handle);
      break;
    case kTVMBytes:
      *this = other.bytes_;
      break;
    default:
      *this = other.AsArgValue();
      break;
  }
}

// The other value is left null so its destructor frees nothing. The copied bytes_ stays valid
// because it points into the heap string that moved along with it.
TVMRetValue& TVMRetValue::operator=(TVMRetValue&& other) noexcept {
  if (this != &other) {
    Clear();
    value_ = other.value_;
    type_code_ = other.type_code_;
    bytes_ = other.bytes_;
    other.type_code_ = kTVMNullptr;
    other.value_.v_handle = nullptr;
  }
  return *this;
}

TVMRetValue& TVMRetValue::operator=(double v) {
  Clear();
  type_code_ = kTVMArgFloat;
  value_.v_float64 = v;
  return *this;
}

TVMRetValue& TVMRetValue::operator=(std::nullptr_t) {
  Clear();
  return *this;
}

// A null pointer is stored as kTVMNullptr, not as a handle.
TVMRetValue& TVMRetValue::operator=(void* v) {
  Clear();
  if (v != nullptr) {
    type_code_ = kTVMOpaqueHandle;
    value_.v_handle = v;
  }
  return *this;
}

TVMRetValue& TVMRetValue::operator=(DLDevice v) {
  Clear();
  type_code_ = kDLDevice;
  value_.v_device = v;
  return *this;
}

TVMRetValue& TVMRetValue::operator=(DLDataType v) {
  Clear();
  type_code_ = kTVMDataType;
  value_.v_type = v;
  return *this;
}

// The copy is made before Clear, so a failed allocation leaves the old value intact.
TVMRetValue& TVMRetValue::operator=(std::string v) {
  auto* held = new std::string(std::move(v));
  Clear();
  type_code_ = kTVMStr;
  value_.v_handle = held;
  return *this;
}

TVMRetValue& TVMRetValue::operator=(const TVMByteArray& v) {
  // v may view this value's own bytes, as when Assign is called with *this, so the copy must be
  // made before Clear frees them.
  auto* held = new std::string(v.data, v.size);
  Clear();
  type_code_ = kTVMBytes;
  value_.v_handle = held;
  // bytes_ points into the held string so AsArgValue can hand out a TVMByteArray*.
  bytes_ = {held->data(), held->size()};
  return *this;
}

// m is a by-value copy, so moving its reference into the handle leaves the caller's Module
// untouched.
TVMRetValue& TVMRetValue::operator=(Module m) {
  Clear();
  if (m.defined()) {
    type_code_ = kTVMModuleHandle;
    value_.v_handle = m.MoveToHandle();
  }
  return *this;
}

TVMRetValue& TVMRetValue::operator=(PackedFunc f) {
  Clear();
  if (f.defined()) {
    type_code_ = kTVMPackedFuncHandle;
    value_.v_handle = f.MoveToHandle();
  }
  return *this;
}

TVMRetValue& TVMRetValue::operator=(NDArray a) {
  Clear();
  if (a.defined()) {
    type_code_ = kTVMNDArrayHandle;
    value_.v_handle = a.MoveToDLTensorHandle();
  }
  return *this;
}

// The reference is taken before Clear, so assigning a value to itself survives. For example, rv =
// rv.AsArgValue() with a count of 1 goes up to 2, and Clear brings it back to 1. Strings and bytes
// are copied instead.
TVMRetValue& TVMRetValue::operator=(const TVMArgValue& arg) {
  switch (arg.type_code()) {
    case kTVMStr:
    case kTVMBytes:
      // Bytes stay bytes: a string copy of them would change their kind.
      if (arg.type_code() == kTVMStr) return *this = std::string(arg.value().v_str);
      return *this = *static_cast<const TVMByteArray*>(arg.value().v_handle);
    case kTVMObjectHandle:
    case kTVMModuleHandle:
    case kTVMPackedFuncHandle:
      static_cast<Object*>(arg.value().v_handle)->IncRef();
      break;
    case kTVMNDArrayHandle:
      NDArray::ContainerOf(static_cast<DLTensor*>(arg.value().v_handle))->IncRef();
      break;
    default:
      break;
  }
  Clear();
  value_ = arg.value();
  type_code_ = arg.type_code();
  return *this;
}

// Handles pass to the C caller with their reference, and this value is left null. A held
// std::string* is not a C value, so str and bytes are refused.
void TVMRetValue::MoveToCHost(TVMValue* ret_value, int* ret_type_code) {
  ICHECK(type_code_ != kTVMStr && type_code_ != kTVMBytes)
      << "a returned " << ArgTypeCode2Str(type_code_) << " cannot be moved to a C caller";
  *ret_value = value_;
  *ret_type_code = type_code_;
  type_code_ = kTVMNullptr;
  value_.v_handle = nullptr;
}

// Takes ownership. Handle codes are adopted without a new reference, strings and bytes are copied
// into owned strings, and a null opaque handle becomes a null value.
TVMRetValue TVMRetValue::MoveFromCHost(TVMValue value, int type_code) {
  // Clearing a null handle, or copying a null string, would crash: refuse them here.
  const std::string problem = detail::CHostValueProblem(value, type_code);
  if (!problem.empty()) LOG(FATAL) << "cannot take a returned value: " << problem;
  TVMRetValue rv;
  switch (type_code) {
    case kTVMOpaqueHandle:
      if (value.v_handle == nullptr) break;
      rv.value_ = value;
      rv.type_code_ = type_code;
      break;
    case kTVMStr:
      rv = std::string(value.v_str);
      break;
    case kTVMBytes:
      rv = *static_cast<const TVMByteArray*>(value.v_handle);
      break;
    default:
      // Object handles bring their reference along.
      rv.value_ = value;
      rv.type_code_ = type_code;
      break;
  }
  return rv;
}

// The result does not own anything. Its string pointer points into the held string, and its bytes
// pointer points to bytes_, so both are valid only while this value lives unchanged.
TVMArgValue TVMRetValue::AsArgValue() const {
  TVMValue v = value_;
  if (type_code_ == kTVMStr) {
    v.v_str = static_cast<const std::string*>(value_.v_handle)->c_str();
  } else if (type_code_ == kTVMBytes) {
    v.v_handle = const_cast<TVMByteArray*>(&bytes_);
  }
  return TVMArgValue(v, type_code_);
}

// ---- TVMArgsSetter -----------------------------------------------------------------

void TVMArgsSetter::operator()(size_t i, const Module& v) const {
  // Borrows: no reference is taken, so v must outlive the call that uses these arguments. An empty
  // reference is passed as kTVMNullptr.
  values_[i].v_handle = const_cast<Object*>(v.get());
  type_codes_[i] = v.defined() ? kTVMModuleHandle : kTVMNullptr;
}

void TVMArgsSetter::operator()(size_t i, const PackedFunc& v) const {
  values_[i].v_handle = const_cast<Object*>(v.get());
  type_codes_[i] = v.defined() ? kTVMPackedFuncHandle : kTVMNullptr;
}

void TVMArgsSetter::operator()(size_t i, const NDArray& v) const {
  values_[i].v_handle = v.defined() ? v.dltensor() : nullptr;
  type_codes_[i] = v.defined() ? kTVMNDArrayHandle : kTVMNullptr;
}

}  // namespace runtime
}  // namespace tvm
