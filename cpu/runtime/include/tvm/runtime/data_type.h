/*!
 * \file tvm/runtime/data_type.h
 * \brief Element types: a small value class over DLDataType and its text form ("float32").
 */
#ifndef TVM_RUNTIME_DATA_TYPE_H_
#define TVM_RUNTIME_DATA_TYPE_H_

#include <tvm/runtime/c_runtime_api.h>

#include <cstdint>
#include <string>

namespace tvm {
namespace runtime {

/*! \brief An element type: type code, bits per lane and lane count. */
class DataType {
 public:
  enum TypeCode {
    kInt = kDLInt,
    kUInt = kDLUInt,
    kFloat = kDLFloat,
    kHandle = kTVMOpaqueHandle,
    kBFloat = kDLBfloat,
  };
  DataType() { data_ = {kDLFloat, 32, 1}; }
  explicit DataType(DLDataType dtype) : data_(dtype) {}
  DataType(int code, int bits, int lanes) {
    data_.code = static_cast<uint8_t>(code);
    data_.bits = static_cast<uint8_t>(bits);
    data_.lanes = static_cast<uint16_t>(lanes);
  }
  int code() const { return data_.code; }
  int bits() const { return data_.bits; }
  int lanes() const { return data_.lanes; }
  /*! \brief Bytes of one element (all lanes), rounded up to whole bytes. */
  int bytes() const { return (bits() * lanes() + 7) / 8; }
  bool is_float() const { return code() == kDLFloat; }
  bool is_int() const { return code() == kDLInt; }
  bool is_uint() const { return code() == kDLUInt; }
  bool operator==(const DataType& o) const {
    return data_.code == o.data_.code && data_.bits == o.data_.bits && data_.lanes == o.data_.lanes;
  }
  bool operator!=(const DataType& o) const { return !(*this == o); }
  operator DLDataType() const { return data_; }  // NOLINT(runtime/explicit)

  static DataType Int(int bits, int lanes = 1) { return DataType(kDLInt, bits, lanes); }
  static DataType UInt(int bits, int lanes = 1) { return DataType(kDLUInt, bits, lanes); }
  static DataType Float(int bits, int lanes = 1) { return DataType(kDLFloat, bits, lanes); }

 private:
  DLDataType data_;
};

/*! \brief True when the two types have the same code, bits and lanes. */
inline bool TypeEqual(DLDataType a, DLDataType b) {
  return a.code == b.code && a.bits == b.bits && a.lanes == b.lanes;
}

/*! \brief Text form: "int32", "uint8", "float32", "bfloat16", "handle", "float32x4". */
TVM_DLL std::string DLDataType2String(DLDataType t);

/*! \brief Parses the text form of DLDataType2String; throws InternalError on unknown text. */
TVM_DLL DLDataType String2DLDataType(const std::string& s);

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_DATA_TYPE_H_
