/*!
 * \file tvm/runtime/c_backend_api.h
 * \brief The packed C calling convention of functions exported by model libraries.
 */
#ifndef TVM_RUNTIME_C_BACKEND_API_H_
#define TVM_RUNTIME_C_BACKEND_API_H_

#include <tvm/runtime/c_runtime_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/*!
 * \brief A function exported by a model library.
 * \param args argument values, num_args of them
 * \param type_codes type code of each argument (TVMArgTypeCode)
 * \param num_args number of arguments
 * \param out_ret_value the return value (set with *out_ret_tcode; leave untouched for none)
 * \param out_ret_tcode the return value's type code; kTVMNullptr on entry
 * \param resource_handle the library's own module handle (TVMModuleHandle, borrowed)
 * \return 0 on success; non-zero after TVMAPISetLastError() on failure
 */
typedef int (*TVMBackendPackedCFunc)(TVMValue* args, int* type_codes, int num_args,
                                     TVMValue* out_ret_value, int* out_ret_tcode,
                                     void* resource_handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TVM_RUNTIME_C_BACKEND_API_H_
