// The C interface: every function catches what the C++ layer throws and turns it into a
// status of -1 with the message kept for TVMGetLastError().
#include <tvm/runtime/c_runtime_api.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/packed_func.h>
#include <tvm/runtime/registry.h>

#include <string>

using namespace tvm::runtime;

namespace {

// Because the state is thread_local, an error recorded on one thread is never seen by
// TVMGetLastError on another.
struct ThreadErrorState {
  std::string last_error;
  // Storage of a string or byte array returned to a C caller (valid until the next call).
  std::string ret_str;
  // It points into ret_str when TVMFuncCall returns bytes, and the C caller receives the address
  // of this struct.
  TVMByteArray ret_bytes{nullptr, 0};
};

// The function-local thread_local is built on each thread's first call into the C interface and
// destroyed when that thread ends.
ThreadErrorState* ThreadState() {
  thread_local ThreadErrorState state;
  return &state;
}

// Maps the body's outcome to the C convention: 0 when it returns, and -1 when it throws.
// last_error is not cleared on success, so it only means something right after a -1.
template <typename F>
int Guarded(F&& body) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    ThreadState()->last_error = e.what();
  } catch (...) {
    // An exception that is not a std::exception has no what(), so a fixed message is recorded
    // instead.
    ThreadState()->last_error = "unknown error (an exception that is not a std::exception)";
  }
  return -1;
}

}  // namespace

// The pointer stays valid until a later failure on this thread, or TVMAPISetLastError, replaces
// the string.
const char* TVMGetLastError(void) { return ThreadState()->last_error.c_str(); }

// A null msg clears the message instead of being dereferenced.
void TVMAPISetLastError(const char* msg) { ThreadState()->last_error = msg ? msg : ""; }

int TVMArrayAlloc(const tvm_index_t* shape, int ndim, int dtype_code, int dtype_bits,
                  int dtype_lanes, int device_type, int device_id, TVMArrayHandle* out) {
  return Guarded([&] {
    ICHECK(out != nullptr) << "TVMArrayAlloc: null output handle";
    ICHECK(ndim >= 0) << "TVMArrayAlloc: negative ndim " << ndim;
    // With ndim 0 the array is a scalar, and a null shape is allowed because no element of it is
    // read.
    ICHECK(ndim == 0 || shape != nullptr) << "TVMArrayAlloc: null shape for ndim " << ndim;
    // The limits are the ranges of the narrow fields below: code and bits are uint8_t, lanes is
    // uint16_t. Without them, bits 256 would silently wrap to 0.
    ICHECK(dtype_code >= 0 && dtype_code <= 255 && dtype_bits > 0 && dtype_bits <= 255 &&
           dtype_lanes > 0 && dtype_lanes <= 65535)
        << "TVMArrayAlloc: invalid element type (code " << dtype_code << ", bits " << dtype_bits
        << ", lanes " << dtype_lanes << ")";
    DLDataType dtype;
    dtype.code = static_cast<uint8_t>(dtype_code);
    dtype.bits = static_cast<uint8_t>(dtype_bits);
    dtype.lanes = static_cast<uint16_t>(dtype_lanes);
    Device dev{static_cast<DLDeviceType>(device_type), device_id};
    ShapeTuple dims(shape, shape + ndim);
    *out = NDArray::Empty(dims, dtype, dev).MoveToDLTensorHandle();
  });
}

// A null handle is accepted and does nothing.
int TVMArrayFree(TVMArrayHandle handle) {
  return Guarded([&] {
    if (handle != nullptr) NDArray::ContainerOf(handle)->DecRef();
  });
}

int TVMArrayCopyFromBytes(TVMArrayHandle handle, void* data, size_t nbytes) {
  return Guarded([&] {
    ICHECK(handle != nullptr) << "TVMArrayCopyFromBytes: null array";
    // Null data is allowed only for a zero-byte copy.
    ICHECK(data != nullptr || nbytes == 0) << "TVMArrayCopyFromBytes: null data";
    size_t size = GetDataSize(*handle);
    // Only a whole-array copy is accepted. For example, 12 bytes given for a float32 array of
    // shape (4), which holds 16 bytes, returns -1.
    ICHECK_EQ(nbytes, size) << "TVMArrayCopyFromBytes: " << nbytes
                            << " bytes given for an array of " << size << " bytes";
    NDArray::FromDLTensorHandle(handle).CopyFromBytes(data, nbytes);
  });
}

int TVMArrayCopyToBytes(TVMArrayHandle handle, void* data, size_t nbytes) {
  return Guarded([&] {
    ICHECK(handle != nullptr) << "TVMArrayCopyToBytes: null array";
    ICHECK(data != nullptr || nbytes == 0) << "TVMArrayCopyToBytes: null data";
    // The same exact-size rule as TVMArrayCopyFromBytes applies, in the other direction.
    size_t size = GetDataSize(*handle);
    ICHECK_EQ(nbytes, size) << "TVMArrayCopyToBytes: " << nbytes << " bytes given for an array of "
                            << size << " bytes";
    NDArray::FromDLTensorHandle(handle).CopyToBytes(data, nbytes);
  });
}

int TVMFuncGetGlobal(const char* name, TVMFunctionHandle* out) {
  return Guarded([&] {
    ICHECK(name != nullptr && out != nullptr) << "TVMFuncGetGlobal: null argument";
    // An unknown name, or an entry without a body, yields a null *out with status 0, so callers
    // must test *out as well as the return code.
    const PackedFunc* f = Registry::Get(name);
    *out = f != nullptr ? PackedFunc(*f).MoveToHandle() : nullptr;
  });
}

int TVMFuncCall(TVMFunctionHandle func, TVMValue* arg_values, int* type_codes, int num_args,
                TVMValue* ret_val, int* ret_type_code) {
  return Guarded([&] {
    ICHECK(func != nullptr) << "TVMFuncCall: null function";
    ICHECK(ret_val != nullptr && ret_type_code != nullptr) << "TVMFuncCall: null return slot";
    TVMRetValue rv;
    static_cast<const PackedFuncObj*>(static_cast<Object*>(func))
        ->CallPacked(TVMArgs(arg_values, type_codes, num_args), &rv);
    ThreadErrorState* state = ThreadState();
    // rv is destroyed when the lambda returns, so string and byte results are copied into this
    // thread's ret_str. The caller's pointer refers there until the next string or bytes result on
    // this thread.
    if (rv.type_code() == kTVMStr) {
      state->ret_str = std::string(rv);
      ret_val->v_str = state->ret_str.c_str();
      *ret_type_code = kTVMStr;
    } else if (rv.type_code() == kTVMBytes) {
      state->ret_str = std::string(rv);
      // ret_bytes refers to ret_str's buffer, so both are replaced together by the next such
      // result.
      state->ret_bytes = {state->ret_str.data(), state->ret_str.size()};
      ret_val->v_handle = &state->ret_bytes;
      *ret_type_code = kTVMBytes;
    } else {
      // Any other kind of result is moved into the caller's value and type-code slots.
      rv.MoveToCHost(ret_val, ret_type_code);
    }
  });
}

// A null handle is ignored, as in the other Free functions.
int TVMFuncFree(TVMFunctionHandle func) {
  return Guarded([&] {
    if (func != nullptr) static_cast<Object*>(func)->DecRef();
  });
}

// A null format is passed on as an empty string.
int TVMModLoadFromFile(const char* file_name, const char* format, TVMModuleHandle* out) {
  return Guarded([&] {
    ICHECK(file_name != nullptr && out != nullptr) << "TVMModLoadFromFile: null argument";
    *out = Module::LoadFromFile(file_name, format ? format : "").MoveToHandle();
  });
}

// Any nonzero query_imports means true. A function that is not found gives a null *out with status
// 0, not an error.
int TVMModGetFunction(TVMModuleHandle mod, const char* func_name, int query_imports,
                      TVMFunctionHandle* out) {
  return Guarded([&] {
    ICHECK(mod != nullptr && func_name != nullptr && out != nullptr)
        << "TVMModGetFunction: null argument";
    PackedFunc f = static_cast<ModuleNode*>(static_cast<Object*>(mod))
                       ->GetFunction(func_name, query_imports != 0);
    *out = f.defined() ? f.MoveToHandle() : nullptr;
  });
}

int TVMModFree(TVMModuleHandle mod) {
  return Guarded([&] {
    if (mod != nullptr) static_cast<Object*>(mod)->DecRef();
  });
}
