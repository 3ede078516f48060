// Test support: a handle and descriptors set up for one ConvCase, with RAII at the C boundary.
#pragma once

#include <gtest/gtest.h>
#include <miopen/miopen.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "conv_reference.h"
#include "miopen_owners.h"

namespace miopen_test {

inline void check(miopenStatus_t s, const std::string& what) {
  if (s != miopenStatusSuccess)
    throw std::runtime_error(what + " failed: " + miopenGetErrorString(s));
}

inline UniqueHandle make_handle() {
  UniqueHandle h;
  check(create(h), "miopenCreate");
  return h;
}
inline UniqueTensor make_tensor() {
  UniqueTensor d;
  check(create(d), "miopenCreateTensorDescriptor");
  return d;
}
inline UniqueConv make_conv() {
  UniqueConv d;
  check(create(d), "miopenCreateConvolutionDescriptor");
  return d;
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

  // x, w and y hold elements of the type given to set().
  miopenStatus_t forward(miopenConvFwdAlgorithm_t algo, const ConvCase& t, const void* x,
                         const void* w, void* y, void* ws, size_t ws_size) const {
    return miopenConvolutionForward(handle, &t.alpha, x_desc.get(), x, w_desc.get(), w,
                                    conv_desc.get(), algo, &t.beta, y_desc.get(), y, ws, ws_size);
  }

  miopenStatus_t find(const void* x, const void* w, void* y, int request, int* returned,
                      miopenConvAlgoPerf_t* perf, void* ws, size_t ws_size) const {
    return miopenFindConvolutionForwardAlgorithm(handle, x_desc.get(), x, w_desc.get(), w,
                                                 conv_desc.get(), y_desc.get(), y, request,
                                                 returned, perf, ws, ws_size, false);
  }
};

// A table case's test name: its index and name, with every other character than letters and
// digits made '_' (gtest's rule for parameter names).
inline std::string case_name(const ::testing::TestParamInfo<ConvCase>& info) {
  std::string name = std::to_string(info.index) + "_" + info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

}  // namespace miopen_test
