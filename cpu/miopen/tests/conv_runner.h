// Test support: a handle and descriptors set up for one ConvCase, with RAII at the C boundary.
#pragma once

#include <miopen/miopen.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "conv_reference.h"

namespace miopen_test {

struct HandleDeleter {
  void operator()(miopenHandle_t h) const { miopenDestroy(h); }
};
struct TensorDeleter {
  void operator()(miopenTensorDescriptor_t d) const { miopenDestroyTensorDescriptor(d); }
};
struct ConvDeleter {
  void operator()(miopenConvolutionDescriptor_t d) const { miopenDestroyConvolutionDescriptor(d); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<miopenHandle_t>, HandleDeleter>;
using UniqueTensor =
    std::unique_ptr<std::remove_pointer_t<miopenTensorDescriptor_t>, TensorDeleter>;
using UniqueConv =
    std::unique_ptr<std::remove_pointer_t<miopenConvolutionDescriptor_t>, ConvDeleter>;

inline void check(miopenStatus_t s, const std::string& what) {
  if (s != miopenStatusSuccess)
    throw std::runtime_error(what + " failed: " + miopenGetErrorString(s));
}

inline UniqueHandle make_handle() {
  miopenHandle_t h = nullptr;
  check(miopenCreate(&h), "miopenCreate");
  return UniqueHandle(h);
}
inline UniqueTensor make_tensor() {
  miopenTensorDescriptor_t d = nullptr;
  check(miopenCreateTensorDescriptor(&d), "miopenCreateTensorDescriptor");
  return UniqueTensor(d);
}
inline UniqueConv make_conv() {
  miopenConvolutionDescriptor_t d = nullptr;
  check(miopenCreateConvolutionDescriptor(&d), "miopenCreateConvolutionDescriptor");
  return UniqueConv(d);
}

// Descriptors for one case on a handle of the caller's (descriptors are reusable: set() may be
// called again with another case).
struct ConvRunner {
  miopenHandle_t handle;
  UniqueTensor x_desc = make_tensor(), w_desc = make_tensor(), y_desc = make_tensor();
  UniqueConv conv_desc = make_conv();

  explicit ConvRunner(miopenHandle_t h) : handle(h) {}

  void set(const ConvCase& t, miopenDataType_t type = miopenFloat) {
    check(miopenInitConvolutionDescriptor(conv_desc.get(), t.mode, t.pad, t.pad, t.stride, t.stride,
                                          t.dil, t.dil),
          "miopenInitConvolutionDescriptor");
    if (t.groups > 1)
      check(miopenSetConvolutionGroupCount(conv_desc.get(), t.groups), "group count");
    check(miopenSet4dTensorDescriptor(x_desc.get(), type, t.n, t.c, t.h, t.w), "x descriptor");
    check(miopenSet4dTensorDescriptor(w_desc.get(), type, t.k, t.c / t.groups, t.kh, t.kw),
          "w descriptor");
    check(miopenSet4dTensorDescriptor(y_desc.get(), type, t.n, t.k, t.oh(), t.ow()),
          "y descriptor");
  }

  miopenStatus_t workspace_size(size_t* size) const {
    return miopenConvolutionForwardGetWorkSpaceSize(handle, w_desc.get(), x_desc.get(),
                                                    conv_desc.get(), y_desc.get(), size);
  }

  miopenStatus_t forward(miopenConvFwdAlgorithm_t algo, const ConvCase& t, const float* x,
                         const float* w, float* y, void* ws, size_t ws_size) const {
    return miopenConvolutionForward(handle, &t.alpha, x_desc.get(), x, w_desc.get(), w,
                                    conv_desc.get(), algo, &t.beta, y_desc.get(), y, ws, ws_size);
  }

  miopenStatus_t find(const float* x, const float* w, float* y, int request, int* returned,
                      miopenConvAlgoPerf_t* perf, void* ws, size_t ws_size) const {
    return miopenFindConvolutionForwardAlgorithm(handle, x_desc.get(), x, w_desc.get(), w,
                                                 conv_desc.get(), y_desc.get(), y, request,
                                                 returned, perf, ws, ws_size, false);
  }
};

}  // namespace miopen_test
