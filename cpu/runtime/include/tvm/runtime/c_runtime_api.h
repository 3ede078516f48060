/*!
 * \file tvm/runtime/c_runtime_api.h
 * \brief C interface of the runtime layer: values and type codes, arrays, global
 *        functions and modules. Usable from C and C++.
 *
 * Every function returns 0 on success and -1 on failure; after a failure,
 * TVMGetLastError() gives the message of the calling thread's last error.
 * No function of this interface throws.
 */
#ifndef TVM_RUNTIME_C_RUNTIME_API_H_
#define TVM_RUNTIME_C_RUNTIME_API_H_

#include <dlpack/dlpack.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TVM_EXTERN_C extern "C"
#else
#define TVM_EXTERN_C
#endif

/*! \brief Marks a symbol exported by the runtime library. */
#ifndef TVM_DLL
#define TVM_DLL __attribute__((visibility("default")))
#endif

/*! \brief Alignment in bytes of every array and workspace the runtime allocates. */
#define TVM_RUNTIME_ALLOC_ALIGNMENT 64

#ifdef __cplusplus
extern "C" {
#endif

/*! \brief Index type of array shapes. */
typedef int64_t tvm_index_t;

/*! \brief Type code of a TVMValue: says which union member is valid. */
typedef enum {
  kTVMArgInt = kDLInt,        /*!< v_int64 */
  kTVMArgFloat = kDLFloat,    /*!< v_float64 */
  kTVMOpaqueHandle = 3U,      /*!< v_handle: any pointer */
  kTVMNullptr = 4U,           /*!< no value (v_handle is null) */
  kTVMDataType = 5U,          /*!< v_type */
  kDLDevice = 6U,             /*!< v_device */
  kTVMDLTensorHandle = 7U,    /*!< v_handle: DLTensor* */
  kTVMObjectHandle = 8U,      /*!< v_handle: runtime object (reference-counted) */
  kTVMModuleHandle = 9U,      /*!< v_handle: TVMModuleHandle */
  kTVMPackedFuncHandle = 10U, /*!< v_handle: TVMFunctionHandle */
  kTVMStr = 11U,              /*!< v_str: NUL-terminated string */
  kTVMBytes = 12U,            /*!< v_handle: TVMByteArray* */
  kTVMNDArrayHandle = 13U     /*!< v_handle: DLTensor* inside a runtime-owned array */
} TVMArgTypeCode;

/*! \brief One argument or return value; the type code says which member holds it. */
typedef union {
  int64_t v_int64;
  double v_float64;
  void* v_handle;
  const char* v_str;
  DLDataType v_type;
  DLDevice v_device;
} TVMValue;

/*! \brief A byte string that is not NUL-terminated (type code kTVMBytes). */
typedef struct {
  const char* data;
  size_t size; /*!< bytes */
} TVMByteArray;

/*! \brief A loaded module (reference-counted; release with TVMModFree). */
typedef void* TVMModuleHandle;
/*! \brief A callable function (reference-counted; release with TVMFuncFree). */
typedef void* TVMFunctionHandle;
/*! \brief An array allocated by TVMArrayAlloc (release with TVMArrayFree). */
typedef DLTensor* TVMArrayHandle;
/*! \brief A device stream; on host-served devices an opaque token. */
typedef void* TVMStreamHandle;

/*! \brief Message of the calling thread's last error (valid until the next failing call). */
TVM_DLL const char* TVMGetLastError(void);

/*! \brief Sets the calling thread's last error message (used by packed C functions). */
TVM_DLL void TVMAPISetLastError(const char* msg);

/*!
 * \brief Allocates a compact array of the given shape and element type on a device.
 *        Devices kDLCPU (1) and kDLROCM (10) are served from 64-byte aligned host memory.
 *        The content is undefined. Fails on a negative ndim or extent, zero bits or lanes,
 *        or a device without a device interface.
 */
TVM_DLL int TVMArrayAlloc(const tvm_index_t* shape, int ndim, int dtype_code, int dtype_bits,
                          int dtype_lanes, int device_type, int device_id, TVMArrayHandle* out);

/*! \brief Releases an array from TVMArrayAlloc (null is accepted and ignored). */
TVM_DLL int TVMArrayFree(TVMArrayHandle handle);

/*! \brief Copies nbytes from host memory into the array; nbytes must equal the array's size. */
TVM_DLL int TVMArrayCopyFromBytes(TVMArrayHandle handle, void* data, size_t nbytes);

/*! \brief Copies the array into nbytes of host memory; nbytes must equal the array's size. */
TVM_DLL int TVMArrayCopyToBytes(TVMArrayHandle handle, void* data, size_t nbytes);

/*! \brief Looks up a global function; *out is null when the name is unknown (not an error). */
TVM_DLL int TVMFuncGetGlobal(const char* name, TVMFunctionHandle* out);

/*!
 * \brief Calls a function. A returned string (kTVMStr) or byte array (kTVMBytes) stays valid
 *        until the thread's next call; a returned module, function or array hands the caller
 *        one reference (release with TVMModFree, TVMFuncFree or TVMArrayFree).
 */
TVM_DLL int TVMFuncCall(TVMFunctionHandle func, TVMValue* arg_values, int* type_codes, int num_args,
                        TVMValue* ret_val, int* ret_type_code);

/*! \brief Releases one reference to a function (null is accepted and ignored). */
TVM_DLL int TVMFuncFree(TVMFunctionHandle func);

/*!
 * \brief Loads a module from a file. format "" picks the loader from the file name's
 *        extension ("so": shared-object loader). *out holds one reference.
 */
TVM_DLL int TVMModLoadFromFile(const char* file_name, const char* format, TVMModuleHandle* out);

/*!
 * \brief Looks up a function of a module (and of its imports when query_imports is non-zero);
 *        *out is null when the module has no such function (not an error).
 */
TVM_DLL int TVMModGetFunction(TVMModuleHandle mod, const char* func_name, int query_imports,
                              TVMFunctionHandle* out);

/*! \brief Releases one reference to a module (null is accepted and ignored). */
TVM_DLL int TVMModFree(TVMModuleHandle mod);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TVM_RUNTIME_C_RUNTIME_API_H_
