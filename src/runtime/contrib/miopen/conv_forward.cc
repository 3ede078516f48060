/*
 * The two routines that compiled models call by name:
 *   "tvm.contrib.miopen.conv2d.forward"       y = conv(x, w), with a cached algorithm search
 *   "tvm.contrib.miopen.conv2d.output_shape"  the four output dimensions of a convolution
 * Both are registered before main and work on the calling thread's MIOpen context.
 */
#include <tvm/runtime/data_type.h>
#include <tvm/runtime/packed_func.h>
#include <tvm/runtime/registry.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "miopen_utils.h"

namespace tvm {
namespace contrib {
namespace miopen {

using runtime::TVMArgs;
using runtime::TVMRetValue;

namespace {

// Results the forward-algorithm search is asked for.
constexpr int kRequestedAlgoCount = 4;

// Name of a forward algorithm for the search report; numbers outside the table get a
// placeholder that still shows the number.
std::string FwdAlgoName(miopenConvFwdAlgorithm_t algo) {
  static const char* const kNames[] = {
      "miopenConvolutionFwdAlgoGEMM",
      "miopenConvolutionFwdAlgoDirect",
      "miopenConvolutionFwdAlgoFFT",
      "miopenConvolutionFwdAlgoWinograd",
  };
  const int number = static_cast<int>(algo);
  if (number >= 0 && number < static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    return kNames[number];
  }
  return "<unknown algorithm " + std::to_string(number) + ">";
}

// Names a tensor argument in an error message; written out only when a check fails, so the
// checks cost no string building on the routine's every call.
struct ArgName {
  int index;
  const char* name;
};
std::ostream& operator<<(std::ostream& os, const ArgName& arg) {
  return os << "tvm.contrib.miopen.conv2d.forward: argument " << arg.index << " (" << arg.name
            << ")";
}

// Reads tensor argument `index`; refuses a null or non-four-dimensional tensor by name.
DLTensor* GetTensor4d(const TVMArgs& args, int index, const char* name) {
  DLTensor* tensor = args[index];
  ICHECK(tensor != nullptr) << ArgName{index, name} << " is a null tensor";
  ICHECK_EQ(tensor->ndim, 4) << ArgName{index, name} << " must have four dimensions";
  return tensor;
}

// The element type that a MIOpen data type describes; false for a value outside MIOpen's
// enumeration and for miopenInt8x4.
bool ElementTypeOf(int data_type, DLDataType* type) {
  switch (data_type) {
    case miopenHalf:
      *type = DLDataType{kDLFloat, 16, 1};
      return true;
    case miopenFloat:
      *type = DLDataType{kDLFloat, 32, 1};
      return true;
    case miopenInt32:
      *type = DLDataType{kDLInt, 32, 1};
      return true;
    case miopenInt8:
      *type = DLDataType{kDLInt, 8, 1};
      return true;
    case miopenBFloat16:
      *type = DLDataType{kDLBfloat, 16, 1};
      return true;
    default:
      return false;
  }
}

// Why the routine refuses a data type that ElementTypeOf does not describe.
std::string DataTypeRefusal(int data_type) {
  const std::string value = "argument 1 (data_type) is " + std::to_string(data_type);
  // Four int8 values packed in one element: not a type whose tensors the routine can check.
  if (data_type == miopenInt8x4) return value + " (miopenInt8x4), a packed type it does not take";
  return value + ", not a MIOpen data type";
}

// The library reads and writes each tensor as compact row-major memory of `data_type` elements
// with the described shape. A tensor that says otherwise (another element type, gaps between
// rows, no shape, a dimension the 32-bit descriptors cannot hold) would have it read or write
// past the caller's buffer, so it is refused by name before anything is touched.
void CheckTensorMatchesCall(const DLTensor* tensor, int index, const char* name,
                            DLDataType element_type) {
  const ArgName arg{index, name};
  ICHECK(tensor->shape != nullptr) << arg << " has a null shape";
  for (int i = 0; i < 4; ++i) {
    const int64_t dim = tensor->shape[i];
    ICHECK(dim >= std::numeric_limits<int32_t>::min() && dim <= std::numeric_limits<int32_t>::max())
        << arg << " dimension " << i << " is " << dim << ", outside the 32-bit range";
  }
  ICHECK(runtime::TypeEqual(tensor->dtype, element_type))
      << arg << " has element type " << runtime::DLDataType2String(tensor->dtype)
      << " but data_type describes " << runtime::DLDataType2String(element_type);
  if (tensor->strides == nullptr) return;
  // Compact row-major: each stride is the product of the later dimensions. A dimension of size
  // 1 is never stepped over, so its stride is free. A product beyond 64 bits matches no stride.
  int64_t compact = 1;
  bool beyond_64_bits = false;
  for (int i = 3; i >= 0; --i) {
    const int64_t dim = tensor->shape[i];
    ICHECK(dim == 1 || (!beyond_64_bits && tensor->strides[i] == compact))
        << arg << " is not compact: stride " << i << " is " << tensor->strides[i] << ", expected "
        << (beyond_64_bits ? std::string("more than 64 bits") : std::to_string(compact));
    beyond_64_bits = beyond_64_bits || __builtin_mul_overflow(compact, dim, &compact);
  }
}

// The tensor's first element: its data pointer plus its byte offset.
void* DataOf(const DLTensor* tensor) {
  return static_cast<char*>(tensor->data) + tensor->byte_offset;
}

// A shape entry as the descriptors and the cache key take it (CheckTensorMatchesCall has
// refused any outside the 32-bit range).
int Dim(const DLTensor* tensor, int i) { return static_cast<int>(tensor->shape[i]); }

// Both routines refuse a group count below 1 before any MIOpen call.
void CheckGroups(int n_group) { ICHECK(n_group > 0) << "Group Size > 0 is expected"; }

// Arguments 0-7, the same in both routines.
struct ConvSettings {
  int mode;          // miopenConvolutionMode_t
  int data_type;     // miopenDataType_t
  int pad_h, pad_w;  // zero padding on each side, in pixels
  int stride_h, stride_w;
  int dilation_h, dilation_w;
};

ConvSettings ReadConvSettings(const TVMArgs& args) {
  ConvSettings s;
  s.mode = args[0];
  s.data_type = args[1];
  s.pad_h = args[2];
  s.pad_w = args[3];
  s.stride_h = args[4];
  s.stride_w = args[5];
  s.dilation_h = args[6];
  s.dilation_w = args[7];
  return s;
}

// Sets mode, padding, stride and dilation of the descriptor; the group count is left to the
// caller.
void InitConvDescriptor(miopenConvolutionDescriptor_t desc, const ConvSettings& s) {
  MIOPEN_CALL(miopenInitConvolutionDescriptor(desc, static_cast<miopenConvolutionMode_t>(s.mode),
                                              s.pad_h, s.pad_w, s.stride_h, s.stride_w,
                                              s.dilation_h, s.dilation_w));
}

// Searches the forward algorithms of the described convolution, stores the best under `key`
// and reports the results. Returns the workspace size queried for the convolution.
size_t SearchForward(ConvEntry* entry, miopenHandle_t handle, const std::vector<int>& key,
                     const DLTensor* x, const DLTensor* w, DLTensor* y) {
  size_t workspace_size = 0;
  MIOPEN_CALL(miopenConvolutionForwardGetWorkSpaceSize(handle, entry->filter_desc,
                                                       entry->input_desc, entry->conv_desc,
                                                       entry->output_desc, &workspace_size));
  entry->UpdateWorkspace(workspace_size);

  int returned_algo_count = 0;
  miopenConvAlgoPerf_t perfs[kRequestedAlgoCount] = {};
  MIOPEN_CALL(miopenFindConvolutionForwardAlgorithm(
      handle, entry->input_desc, DataOf(x), entry->filter_desc, DataOf(w), entry->conv_desc,
      entry->output_desc, DataOf(y), kRequestedAlgoCount, &returned_algo_count, perfs,
      entry->workspace, workspace_size, false));
  // A search that succeeds without a result has nothing to choose; storing it would make every
  // later call run an unset algorithm.
  ICHECK_GT(returned_algo_count, 0)
      << "miopenFindConvolutionForwardAlgorithm returned no forward algorithm";
  ICHECK_LE(returned_algo_count, kRequestedAlgoCount)
      << "miopenFindConvolutionForwardAlgorithm returned more results than requested";

  entry->perf_cache.put(key, ConvEntry::PerfFwdResultParams{perfs[0].fwd_algo, perfs[0].memory});

  LOG(INFO) << "\tMIOpen Found " << returned_algo_count << " fwd algorithms, choosing "
            << static_cast<int>(perfs[0].fwd_algo);
  for (int i = 0; i < returned_algo_count; ++i) {
    LOG(INFO) << "\t\t" << i << ") " << FwdAlgoName(perfs[i].fwd_algo)
              << " - time: " << static_cast<double>(perfs[i].time)
              << ", Memory: " << static_cast<uint64_t>(perfs[i].memory);
  }
  entry->fwd_algo = perfs[0].fwd_algo;
  return workspace_size;
}

void ConvolutionForward(TVMArgs args, TVMRetValue* ret) {
  const ConvSettings conv = ReadConvSettings(args);
  const int n_group = args[8];
  DLTensor* x = GetTensor4d(args, 9, "x");
  DLTensor* w = GetTensor4d(args, 10, "w");
  DLTensor* y = GetTensor4d(args, 11, "y");
  CheckGroups(n_group);
  // Refused before the thread's context is fetched, so that a refused call changes nothing in it.
  DLDataType element_type;
  ICHECK(ElementTypeOf(conv.data_type, &element_type))
      << "tvm.contrib.miopen.conv2d.forward: " << DataTypeRefusal(conv.data_type);
  CheckTensorMatchesCall(x, 9, "x", element_type);
  CheckTensorMatchesCall(w, 10, "w", element_type);
  CheckTensorMatchesCall(y, 11, "y", element_type);

  MIOpenThreadEntry* thread = MIOpenThreadEntry::ThreadLocal();
  ConvEntry* entry = &thread->conv_entry;
  entry->mode = static_cast<miopenConvolutionMode_t>(conv.mode);
  entry->device = DLDevice{kDLROCM, 0};
  entry->data_type = static_cast<miopenDataType_t>(conv.data_type);

  InitConvDescriptor(entry->conv_desc, conv);
  if (n_group > 1) MIOPEN_CALL(miopenSetConvolutionGroupCount(entry->conv_desc, n_group));
  // The filter's shape entry 1 holds the total input channels; MIOpen wants them per group.
  MIOPEN_CALL(miopenSet4dTensorDescriptor(entry->filter_desc, entry->data_type, Dim(w, 0),
                                          Dim(w, 1) / n_group, Dim(w, 2), Dim(w, 3)));
  MIOPEN_CALL(miopenSet4dTensorDescriptor(entry->input_desc, entry->data_type, Dim(x, 0), Dim(x, 1),
                                          Dim(x, 2), Dim(x, 3)));
  MIOPEN_CALL(miopenSet4dTensorDescriptor(entry->output_desc, entry->data_type, Dim(y, 0),
                                          Dim(y, 1), Dim(y, 2), Dim(y, 3)));

  // Mode and data type are left out of the key: calls that differ only there share an entry.
  const std::vector<int> key = {Dim(x, 0),       Dim(x, 1),       Dim(x, 2),     Dim(x, 3),
                                Dim(w, 0),       Dim(w, 1),       Dim(w, 2),     Dim(w, 3),
                                Dim(y, 0),       Dim(y, 1),       Dim(y, 2),     Dim(y, 3),
                                conv.pad_h,      conv.pad_w,      conv.stride_h, conv.stride_w,
                                conv.dilation_h, conv.dilation_w, n_group};

  size_t workspace_size = 0;
  if (entry->perf_cache.contains(key)) {
    const ConvEntry::PerfFwdResultParams best = entry->perf_cache.get(key);
    entry->fwd_algo = best.fwd_algo;
    workspace_size = best.memory;
    // Normally a no-op: the workspace already grew when the entry was stored. After a failed
    // reservation it may be smaller, and the convolution must not run on too little memory.
    entry->UpdateWorkspace(workspace_size);
  } else {
    workspace_size = SearchForward(entry, thread->handle, key, x, w, y);
  }

  const float alpha = 1.0f;
  const float beta = 0.0f;
  MIOPEN_CALL(miopenConvolutionForward(thread->handle, &alpha, entry->input_desc, DataOf(x),
                                       entry->filter_desc, DataOf(w), entry->conv_desc,
                                       entry->fwd_algo, &beta, entry->output_desc, DataOf(y),
                                       entry->workspace, workspace_size));
  (void)ret;
}

void ConvolutionOutputShape(TVMArgs args, TVMRetValue* ret) {
  MIOpenThreadEntry* thread = MIOpenThreadEntry::ThreadLocal();
  ConvEntry* entry = &thread->conv_entry;
  const ConvSettings conv = ReadConvSettings(args);
  const int x_dim0 = args[8];
  const int x_dim1 = args[9];
  const int x_dim2 = args[10];
  const int x_dim3 = args[11];
  const int w_dim0 = args[12];
  const int w_dim1 = args[13];
  const int w_dim2 = args[14];
  const int w_dim3 = args[15];
  const int n_group = args[16];
  void* out_shape = args[17];
  entry->data_type = static_cast<miopenDataType_t>(conv.data_type);

  CheckGroups(n_group);
  if (n_group > 1) {
    const int conv_mode = conv.mode;  // the check's message names it so
    ICHECK(conv_mode > 1) << "Group /Depthwise Conv mode when num of groups > 1";
  }
  ICHECK(out_shape != nullptr)
      << "tvm.contrib.miopen.conv2d.output_shape: argument 17 (out_shape) is a null address";

  InitConvDescriptor(entry->conv_desc, conv);
  MIOPEN_CALL(miopenSet4dTensorDescriptor(entry->input_desc, entry->data_type, x_dim0, x_dim1,
                                          x_dim2, x_dim3));
  if (n_group != 1) MIOPEN_CALL(miopenSetConvolutionGroupCount(entry->conv_desc, n_group));
  MIOPEN_CALL(miopenSet4dTensorDescriptor(entry->filter_desc, entry->data_type, w_dim0,
                                          w_dim1 / n_group, w_dim2, w_dim3));
  int32_t* dims = static_cast<int32_t*>(out_shape);
  MIOPEN_CALL(miopenGetConvolutionForwardOutputDim(entry->conv_desc, entry->input_desc,
                                                   entry->filter_desc, dims + 0, dims + 1, dims + 2,
                                                   dims + 3));
  (void)ret;
}

}  // namespace

TVM_REGISTER_GLOBAL("tvm.contrib.miopen.conv2d.forward").set_body(ConvolutionForward);

TVM_REGISTER_GLOBAL("tvm.contrib.miopen.conv2d.output_shape").set_body(ConvolutionOutputShape);

}  // namespace miopen
}  // namespace contrib
}  // namespace tvm
