/*!
 * \file tvm/runtime/packed_func.h
 * \brief Type-erased functions (PackedFunc) and their argument and return values.
 *
 * A PackedFunc takes a list of values with type codes (TVMArgs) and may set a return
 * value (TVMRetValue). Calling one from C++, f("images", tensor, 0, dev) passes a string
 * as kTVMStr (11), a DLTensor* as kTVMDLTensorHandle (7), an integer as kTVMArgInt (0),
 * a DLDevice as kDLDevice (6) (see TVMArgsSetter for all kinds).
 *
 * Conversions of a value (TVMArgValue, TVMRetValue) accept these type codes:
 *
 *   int (32-bit, range-checked), int64_t, uint64_t, bool   kTVMArgInt
 *   double                                                 kTVMArgFloat, kTVMArgInt
 *   void*        kTVMOpaqueHandle, kTVMNullptr (null), kTVMDLTensorHandle, kTVMNDArrayHandle
 *   DLTensor*    kTVMDLTensorHandle, kTVMNDArrayHandle, kTVMNullptr (null)
 *   DLDevice     kDLDevice
 *   DLDataType   kTVMDataType, kTVMStr (parsed, e.g. "float32")
 *   std::string  kTVMStr, kTVMBytes, kTVMDataType (its text form)
 *   Module       kTVMModuleHandle, kTVMNullptr (empty Module)
 *   PackedFunc   kTVMPackedFuncHandle, kTVMNullptr (empty PackedFunc)
 *   NDArray      kTVMNDArrayHandle, kTVMNullptr (empty NDArray)
 *
 * Any other type code throws InternalError with the message
 * "expected <kind> but got <kind>", kinds named by ArgTypeCode2Str (e.g. "expected
 * ModuleHandle but got int"). An int outside the signed 32-bit range throws InternalError
 * "value <v> does not fit a 32-bit int".
 */
#ifndef TVM_RUNTIME_PACKED_FUNC_H_
#define TVM_RUNTIME_PACKED_FUNC_H_

#include <tvm/runtime/c_runtime_api.h>
#include <tvm/runtime/data_type.h>
#include <tvm/runtime/logging.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/object.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace tvm {
namespace runtime {

class TVMArgs;
class TVMArgValue;
class TVMRetValue;

/*!
 * \brief Name of a type code's kind: "int", "float", "handle", "nullptr", "DLDataType",
 *        "DLDevice", "ArrayHandle", "ObjectCell", "ModuleHandle", "FunctionHandle", "str",
 *        "bytes", "NDArrayContainer"; "type code <n>" for others.
 */
TVM_DLL const char* ArgTypeCode2Str(int type_code);

namespace detail {
/*! \brief Throws InternalError "expected <expected> but got <kind of actual_code>". */
[[noreturn]] TVM_DLL void ThrowTypeMismatch(const char* expected, int actual_code);
/*! \brief Throws InternalError "value <v> does not fit a 32-bit int". */
[[noreturn]] TVM_DLL void ThrowIntRange(int64_t v);
/*!
 * \brief What is wrong with a value handed over from C: "" when it can be taken, else
 *        "a null <kind> (type code <n>)" for a handle, string or bytes type with a null
 *        pointer, or "an unknown type code <n>".
 */
TVM_DLL std::string CHostValueProblem(TVMValue value, int type_code);
}  // namespace detail

/*! \brief The object behind a PackedFunc: holds its body. */
class TVM_DLL PackedFuncObj : public Object {
 public:
  using FType = std::function<void(TVMArgs args, TVMRetValue* rv)>;
  explicit PackedFuncObj(FType body) : body_(std::move(body)) {}
  /*! \brief Runs the body. */
  void CallPacked(TVMArgs args, TVMRetValue* rv) const;

 private:
  FType body_;
};

/*! \brief Reference-counted type-erased function; may be empty (== nullptr). */
class TVM_DLL PackedFunc : public ObjectRef {
 public:
  /*! \brief A body: reads its arguments from args and may set *rv. */
  using FType = std::function<void(TVMArgs args, TVMRetValue* rv)>;

  PackedFunc() = default;
  PackedFunc(std::nullptr_t) {}  // NOLINT(runtime/explicit)
  /*! \brief A function running body. */
  explicit PackedFunc(FType body);
  explicit PackedFunc(ObjectPtr<Object> data) : ObjectRef(std::move(data)) {}

  /*! \brief Calls with the given arguments (see TVMArgsSetter); returns the result. */
  template <typename... Args>
  inline TVMRetValue operator()(Args&&... args) const;
  /*! \brief Calls with packed arguments; throws InternalError when empty. */
  void CallPacked(TVMArgs args, TVMRetValue* rv) const;

  bool operator==(std::nullptr_t) const { return !defined(); }
  bool operator!=(std::nullptr_t) const { return defined(); }
  explicit operator bool() const { return defined(); }

  /*! \brief The function for a C handle (adds a reference; null gives an empty one). */
  static PackedFunc FromHandle(TVMFunctionHandle handle);
  /*! \brief Gives up this reference as a C handle (release with TVMFuncFree). */
  TVMFunctionHandle MoveToHandle();
};

/*! \brief The arguments of a call: values and type codes, not owned. */
class TVM_DLL TVMArgs {
 public:
  const TVMValue* values;
  const int* type_codes;
  int num_args;

  TVMArgs(const TVMValue* values, const int* type_codes, int num_args)
      : values(values), type_codes(type_codes), num_args(num_args) {}
  /*! \brief Number of arguments. */
  int size() const { return num_args; }
  /*!
   * \brief Argument i; throws InternalError "not enough argument passed, <n> passed but
   *        request arg[<i>]." when i >= size().
   */
  inline TVMArgValue operator[](int i) const;
};

/*! \brief A value with its type code and the conversions shared by arguments and results. */
class TVM_DLL TVMPODValue_ {
 public:
  operator int64_t() const {
    if (type_code_ != kTVMArgInt) detail::ThrowTypeMismatch("int", type_code_);
    return value_.v_int64;
  }
  operator uint64_t() const {
    if (type_code_ != kTVMArgInt) detail::ThrowTypeMismatch("int", type_code_);
    return static_cast<uint64_t>(value_.v_int64);
  }
  operator int() const {
    if (type_code_ != kTVMArgInt) detail::ThrowTypeMismatch("int", type_code_);
    if (value_.v_int64 < std::numeric_limits<int>::min() ||
        value_.v_int64 > std::numeric_limits<int>::max()) {
      detail::ThrowIntRange(value_.v_int64);
    }
    return static_cast<int>(value_.v_int64);
  }
  operator bool() const {
    if (type_code_ != kTVMArgInt) detail::ThrowTypeMismatch("int", type_code_);
    return value_.v_int64 != 0;
  }
  operator double() const {
    if (type_code_ == kTVMArgInt) return static_cast<double>(value_.v_int64);
    if (type_code_ != kTVMArgFloat) detail::ThrowTypeMismatch("float", type_code_);
    return value_.v_float64;
  }
  operator void*() const {
    if (type_code_ == kTVMNullptr) return nullptr;
    if (type_code_ == kTVMOpaqueHandle || type_code_ == kTVMDLTensorHandle ||
        type_code_ == kTVMNDArrayHandle) {
      return value_.v_handle;
    }
    detail::ThrowTypeMismatch("handle", type_code_);
  }
  operator DLTensor*() const {
    if (type_code_ == kTVMNullptr) return nullptr;
    if (type_code_ == kTVMDLTensorHandle || type_code_ == kTVMNDArrayHandle) {
      return static_cast<DLTensor*>(value_.v_handle);
    }
    detail::ThrowTypeMismatch("ArrayHandle", type_code_);
  }
  operator DLDevice() const {
    if (type_code_ != kDLDevice) detail::ThrowTypeMismatch("DLDevice", type_code_);
    return value_.v_device;
  }
  operator NDArray() const;
  operator Module() const;
  operator PackedFunc() const;

  /*! \brief The type code (TVMArgTypeCode). */
  int type_code() const { return type_code_; }
  /*! \brief The raw value. */
  const TVMValue& value() const { return value_; }

 protected:
  TVMPODValue_() : type_code_(kTVMNullptr) { value_.v_handle = nullptr; }
  TVMPODValue_(TVMValue value, int type_code) : value_(value), type_code_(type_code) {}
  TVMValue value_;
  int type_code_;
};

/*! \brief One argument of a call (borrowed: valid during the call). */
class TVM_DLL TVMArgValue : public TVMPODValue_ {
 public:
  TVMArgValue() = default;
  TVMArgValue(TVMValue value, int type_code) : TVMPODValue_(value, type_code) {}
  using TVMPODValue_::operator int64_t;
  using TVMPODValue_::operator uint64_t;
  using TVMPODValue_::operator int;
  using TVMPODValue_::operator bool;
  using TVMPODValue_::operator double;
  using TVMPODValue_::operator void*;
  using TVMPODValue_::operator DLTensor*;
  using TVMPODValue_::operator DLDevice;
  using TVMPODValue_::operator NDArray;
  using TVMPODValue_::operator Module;
  using TVMPODValue_::operator PackedFunc;
  operator std::string() const;
  operator DLDataType() const;
};

/*! \brief A return value; owns what it holds (strings, modules, functions, arrays). */
class TVM_DLL TVMRetValue : public TVMPODValue_ {
 public:
  TVMRetValue() = default;
  TVMRetValue(const TVMRetValue& other) : TVMPODValue_() { Assign(other); }
  TVMRetValue(TVMRetValue&& other) noexcept : TVMPODValue_(other.value_, other.type_code_) {
    bytes_ = other.bytes_;
    other.type_code_ = kTVMNullptr;
    other.value_.v_handle = nullptr;
  }
  ~TVMRetValue() { Clear(); }

  using TVMPODValue_::operator int64_t;
  using TVMPODValue_::operator uint64_t;
  using TVMPODValue_::operator int;
  using TVMPODValue_::operator bool;
  using TVMPODValue_::operator double;
  using TVMPODValue_::operator void*;
  using TVMPODValue_::operator DLTensor*;
  using TVMPODValue_::operator DLDevice;
  using TVMPODValue_::operator NDArray;
  using TVMPODValue_::operator Module;
  using TVMPODValue_::operator PackedFunc;
  operator std::string() const;
  operator DLDataType() const;

  TVMRetValue& operator=(TVMRetValue&& other) noexcept;
  TVMRetValue& operator=(const TVMRetValue& other) {
    if (this != &other) {
      TVMRetValue copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  /*! \brief Integers, bool and enumerations become kTVMArgInt. */
  template <typename T,
            typename = std::enable_if_t<std::is_integral<T>::value || std::is_enum<T>::value>>
  TVMRetValue& operator=(T v) {
    Clear();
    type_code_ = kTVMArgInt;
    value_.v_int64 = static_cast<int64_t>(v);
    return *this;
  }
  TVMRetValue& operator=(double v);
  TVMRetValue& operator=(std::nullptr_t);
  /*! \brief An opaque handle (kTVMOpaqueHandle); null becomes kTVMNullptr. */
  TVMRetValue& operator=(void* v);
  TVMRetValue& operator=(DLDevice v);
  TVMRetValue& operator=(DLDataType v);
  /*! \brief A string, copied (kTVMStr). */
  TVMRetValue& operator=(std::string v);
  TVMRetValue& operator=(const char* v) { return *this = std::string(v); }
  /*! \brief Bytes, copied (kTVMBytes). */
  TVMRetValue& operator=(const TVMByteArray& v);
  /*! \brief A module (kTVMModuleHandle); an empty one becomes kTVMNullptr. */
  TVMRetValue& operator=(Module m);
  /*! \brief A function (kTVMPackedFuncHandle); an empty one becomes kTVMNullptr. */
  TVMRetValue& operator=(PackedFunc f);
  /*! \brief An array (kTVMNDArrayHandle); an empty one becomes kTVMNullptr. */
  TVMRetValue& operator=(NDArray a);
  /*! \brief A copy of an argument (strings and bytes copied, objects referenced). */
  TVMRetValue& operator=(const TVMArgValue& arg);

  /*!
   * \brief Hands the value to a C caller and leaves this one empty (kTVMNullptr): a module,
   *        function or array gives the caller one reference. Strings and bytes cannot be
   *        moved out (InternalError).
   */
  void MoveToCHost(TVMValue* ret_value, int* ret_type_code);
  /*!
   * \brief Takes over a value from C: a module, function, object or array handle brings one
   *        reference; a string (kTVMStr) or bytes (TVMByteArray*) is copied; a null opaque
   *        handle becomes kTVMNullptr. A value that detail::CHostValueProblem refuses raises
   *        InternalError "cannot take a returned value: <problem>", taking nothing over.
   */
  static TVMRetValue MoveFromCHost(TVMValue value, int type_code);

  /*!
   * \brief The value as an argument (borrowed from this one): strings as kTVMStr, bytes as
   *        kTVMBytes pointing at a TVMByteArray held here.
   */
  TVMArgValue AsArgValue() const;

 private:
  void Clear();
  void Assign(const TVMRetValue& other);
  // View of held bytes for AsArgValue (data points into the held std::string).
  TVMByteArray bytes_{nullptr, 0};
};

/*! \brief Fills the value and type code arrays of a call, one argument at a time. */
class TVM_DLL TVMArgsSetter {
 public:
  TVMArgsSetter(TVMValue* values, int* type_codes) : values_(values), type_codes_(type_codes) {}
  /*! \brief Integers, bool and enumerations: kTVMArgInt. */
  template <typename T,
            typename = std::enable_if_t<std::is_integral<T>::value || std::is_enum<T>::value>>
  void operator()(size_t i, T v) const {
    values_[i].v_int64 = static_cast<int64_t>(v);
    type_codes_[i] = kTVMArgInt;
  }
  /*! \brief kTVMArgFloat. */
  void operator()(size_t i, double v) const {
    values_[i].v_float64 = v;
    type_codes_[i] = kTVMArgFloat;
  }
  /*! \brief kTVMNullptr. */
  void operator()(size_t i, std::nullptr_t) const {
    values_[i].v_handle = nullptr;
    type_codes_[i] = kTVMNullptr;
  }
  /*! \brief kTVMOpaqueHandle (null: kTVMNullptr). */
  void operator()(size_t i, void* v) const {
    values_[i].v_handle = v;
    type_codes_[i] = v ? kTVMOpaqueHandle : kTVMNullptr;
  }
  /*! \brief kTVMDLTensorHandle (null: kTVMNullptr). */
  void operator()(size_t i, DLTensor* v) const {
    values_[i].v_handle = v;
    type_codes_[i] = v ? kTVMDLTensorHandle : kTVMNullptr;
  }
  /*! \brief kTVMStr (borrowed: the string must outlive the call). */
  void operator()(size_t i, const char* v) const {
    values_[i].v_str = v;
    type_codes_[i] = kTVMStr;
  }
  void operator()(size_t i, const std::string& v) const { (*this)(i, v.c_str()); }
  /*! \brief kTVMBytes (borrowed). */
  void operator()(size_t i, const TVMByteArray& v) const {
    values_[i].v_handle = const_cast<TVMByteArray*>(&v);
    type_codes_[i] = kTVMBytes;
  }
  /*! \brief kDLDevice. */
  void operator()(size_t i, DLDevice v) const {
    values_[i].v_device = v;
    type_codes_[i] = kDLDevice;
  }
  /*! \brief kTVMDataType. */
  void operator()(size_t i, DLDataType v) const {
    values_[i].v_type = v;
    type_codes_[i] = kTVMDataType;
  }
  /*! \brief kTVMModuleHandle (empty: kTVMNullptr); borrowed. */
  void operator()(size_t i, const Module& v) const;
  /*! \brief kTVMPackedFuncHandle (empty: kTVMNullptr); borrowed. */
  void operator()(size_t i, const PackedFunc& v) const;
  /*! \brief kTVMNDArrayHandle (empty: kTVMNullptr); borrowed. */
  void operator()(size_t i, const NDArray& v) const;
  /*! \brief Passes an argument on unchanged. */
  void operator()(size_t i, const TVMArgValue& v) const {
    values_[i] = v.value();
    type_codes_[i] = v.type_code();
  }
  /*! \brief Passes a held value on (borrowed from the TVMRetValue). */
  void operator()(size_t i, const TVMRetValue& v) const { (*this)(i, v.AsArgValue()); }

 private:
  TVMValue* values_;
  int* type_codes_;
};

// ---- inline definitions ------------------------------------------------------

inline TVMArgValue TVMArgs::operator[](int i) const {
  if (i < 0 || i >= num_args) {
    LOG(FATAL) << "not enough argument passed, " << num_args << " passed but request arg[" << i
               << "].";
  }
  return TVMArgValue(values[i], type_codes[i]);
}

inline void PackedFuncObj::CallPacked(TVMArgs args, TVMRetValue* rv) const { body_(args, rv); }

template <typename... Args>
inline TVMRetValue PackedFunc::operator()(Args&&... args) const {
  constexpr size_t kNumArgs = sizeof...(Args);
  constexpr size_t kArraySize = kNumArgs > 0 ? kNumArgs : 1;
  TVMValue values[kArraySize];
  int type_codes[kArraySize];
  TVMArgsSetter setter(values, type_codes);
  size_t i = 0;
  (setter(i++, std::forward<Args>(args)), ...);
  (void)setter;
  (void)i;
  TVMRetValue rv;
  CallPacked(TVMArgs(values, type_codes, static_cast<int>(kNumArgs)), &rv);
  return rv;
}

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_PACKED_FUNC_H_
