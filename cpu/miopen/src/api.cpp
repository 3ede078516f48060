// The C boundary: argument checks, descriptor records, problem validation and dispatch to the
// algorithms. Nothing thrown inside crosses it: every exception becomes a status.
// The library is built with hidden visibility; only the C API is exported.
#pragma GCC visibility push(default)
#include <miopen/miopen.h>
#pragma GCC visibility pop

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <oneapi/dnnl/dnnl.hpp>
#include <vector>

#include "conv_problem.h"
#include "search.h"

using miopen_cpu::ConvAlgorithm;
using miopen_cpu::ConvProblem;

namespace {

// Runs body, turning every exception into a status.
template <typename Body>
miopenStatus_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return miopenStatusAllocFailed;
  } catch (const dnnl::error& e) {
    return e.status == dnnl_out_of_memory ? miopenStatusAllocFailed : miopenStatusInternalError;
  } catch (...) {
    return miopenStatusInternalError;
  }
}

bool is_known_type(int type) {
  switch (type) {
    case miopenHalf:
    case miopenFloat:
    case miopenInt32:
    case miopenInt8:
    case miopenBFloat16:
    case miopenDouble:
      return true;
    default:
      return false;
  }
}

bool is_known_mode(int mode) { return mode >= miopenConvolution && mode <= miopenDepthwise; }

// Extent of a convolution along one axis; below 1 when the window does not fit.
int64_t conv_out_size(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dil) {
  const int64_t span = dil * (k - 1) + 1;
  const int64_t padded = in + 2 * pad;
  if (padded < span) return 0;
  return (padded - span) / stride + 1;
}

int64_t transpose_out_size(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dil) {
  return (in - 1) * stride - 2 * pad + dil * (k - 1) + 1;
}

struct OutputDims {
  int64_t n, c, h, w;
};

// Output dimensions of x convolved by w under conv; BadParm for a mismatch or empty output.
miopenStatus_t output_dims(const miopenConvolutionDescriptor& conv, const miopenTensorDescriptor& x,
                           const miopenTensorDescriptor& w, OutputDims* out) {
  if (!x.set || !w.set) return miopenStatusBadParm;
  const int64_t g = conv.group_count;
  if (conv.mode == miopenTranspose) {
    // Transposed filter: (input channels, output channels per group, kh, kw).
    if (w.n != x.c || w.n % g != 0) return miopenStatusBadParm;
    *out = {x.n, w.c * g, transpose_out_size(x.h, w.h, conv.pad_h, conv.stride_h, conv.dilation_h),
            transpose_out_size(x.w, w.w, conv.pad_w, conv.stride_w, conv.dilation_w)};
  } else {
    if (int64_t(w.c) * g != x.c || w.n % g != 0) return miopenStatusBadParm;
    *out = {x.n, w.n, conv_out_size(x.h, w.h, conv.pad_h, conv.stride_h, conv.dilation_h),
            conv_out_size(x.w, w.w, conv.pad_w, conv.stride_w, conv.dilation_w)};
  }
  if (out->h < 1 || out->w < 1 || out->h > INT_MAX || out->w > INT_MAX || out->c > INT_MAX)
    return miopenStatusBadParm;
  return miopenStatusSuccess;
}

// Checks a forward problem completely and fills p.
miopenStatus_t make_problem(miopenHandle_t handle, miopenTensorDescriptor_t xDesc,
                            miopenTensorDescriptor_t wDesc, miopenConvolutionDescriptor_t convDesc,
                            miopenTensorDescriptor_t yDesc, ConvProblem* p) {
  if (!handle || !xDesc || !wDesc || !convDesc || !yDesc) return miopenStatusBadParm;
  if (!xDesc->set || !wDesc->set || !yDesc->set) return miopenStatusBadParm;
  if (xDesc->type != miopenFloat || wDesc->type != miopenFloat || yDesc->type != miopenFloat)
    return miopenStatusNotImplemented;
  if (convDesc->mode == miopenTranspose) return miopenStatusNotImplemented;
  OutputDims o;
  if (miopenStatus_t s = output_dims(*convDesc, *xDesc, *wDesc, &o)) return s;
  if (o.n != yDesc->n || o.c != yDesc->c || o.h != yDesc->h || o.w != yDesc->w)
    return miopenStatusBadParm;
  p->n = xDesc->n;
  p->c = xDesc->c;
  p->h = xDesc->h;
  p->w = xDesc->w;
  p->k = wDesc->n;
  p->kh = wDesc->h;
  p->kw = wDesc->w;
  p->oh = yDesc->h;
  p->ow = yDesc->w;
  p->pad_h = convDesc->pad_h;
  p->pad_w = convDesc->pad_w;
  p->stride_h = convDesc->stride_h;
  p->stride_w = convDesc->stride_w;
  p->dil_h = convDesc->dilation_h;
  p->dil_w = convDesc->dilation_w;
  p->groups = convDesc->group_count;
  return miopenStatusSuccess;
}

}  // namespace

extern "C" {

const char* miopenGetErrorString(miopenStatus_t error) {
  switch (error) {
    case miopenStatusSuccess:
      return "miopenStatusSuccess";
    case miopenStatusNotInitialized:
      return "miopenStatusNotInitialized";
    case miopenStatusInvalidValue:
      return "miopenStatusInvalidValue";
    case miopenStatusBadParm:
      return "miopenStatusBadParm";
    case miopenStatusAllocFailed:
      return "miopenStatusAllocFailed";
    case miopenStatusInternalError:
      return "miopenStatusInternalError";
    case miopenStatusNotImplemented:
      return "miopenStatusNotImplemented";
    case miopenStatusUnknownError:
      return "miopenStatusUnknownError";
    case miopenStatusUnsupportedOp:
      return "miopenStatusUnsupportedOp";
  }
  return "Unknown miopenStatus_t value";
}

miopenStatus_t miopenCreate(miopenHandle_t* handle) {
  if (!handle) return miopenStatusBadParm;
  return guarded([&] {
    *handle = new miopenHandle();
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenDestroy(miopenHandle_t handle) {
  if (!handle) return miopenStatusBadParm;
  delete handle;
  return miopenStatusSuccess;
}

miopenStatus_t miopenSetStream(miopenHandle_t handle, miopenAcceleratorQueue_t streamID) {
  if (!handle) return miopenStatusBadParm;
  handle->state.stream = streamID;
  return miopenStatusSuccess;
}

miopenStatus_t miopenGetStream(miopenHandle_t handle, miopenAcceleratorQueue_t* streamID) {
  if (!handle || !streamID) return miopenStatusBadParm;
  *streamID = handle->state.stream;
  return miopenStatusSuccess;
}

miopenStatus_t miopenCreateTensorDescriptor(miopenTensorDescriptor_t* tensorDesc) {
  if (!tensorDesc) return miopenStatusBadParm;
  return guarded([&] {
    *tensorDesc = new miopenTensorDescriptor();
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenSet4dTensorDescriptor(miopenTensorDescriptor_t tensorDesc,
                                           miopenDataType_t dataType, int n, int c, int h, int w) {
  if (!tensorDesc || !is_known_type(dataType)) return miopenStatusBadParm;
  if (n < 1 || c < 1 || h < 1 || w < 1) return miopenStatusBadParm;
  // Strides are reported as int, so the whole tensor must be indexable by one (checked step by
  // step so that the products cannot overflow).
  int64_t elements = int64_t(h) * w;
  for (int64_t size : {int64_t(c), int64_t(n)}) {
    if (elements > INT_MAX) return miopenStatusBadParm;
    elements *= size;
  }
  if (elements > INT_MAX) return miopenStatusBadParm;
  *tensorDesc = {true, dataType, n, c, h, w};
  return miopenStatusSuccess;
}

miopenStatus_t miopenGet4dTensorDescriptor(miopenTensorDescriptor_t tensorDesc,
                                           miopenDataType_t* dataType, int* n, int* c, int* h,
                                           int* w, int* nStride, int* cStride, int* hStride,
                                           int* wStride) {
  if (!tensorDesc || !tensorDesc->set) return miopenStatusBadParm;
  const miopenTensorDescriptor& d = *tensorDesc;
  if (dataType) *dataType = d.type;
  if (n) *n = d.n;
  if (c) *c = d.c;
  if (h) *h = d.h;
  if (w) *w = d.w;
  if (nStride) *nStride = d.c * d.h * d.w;
  if (cStride) *cStride = d.h * d.w;
  if (hStride) *hStride = d.w;
  if (wStride) *wStride = 1;
  return miopenStatusSuccess;
}

miopenStatus_t miopenDestroyTensorDescriptor(miopenTensorDescriptor_t tensorDesc) {
  if (!tensorDesc) return miopenStatusBadParm;
  delete tensorDesc;
  return miopenStatusSuccess;
}

miopenStatus_t miopenCreateConvolutionDescriptor(miopenConvolutionDescriptor_t* convDesc) {
  if (!convDesc) return miopenStatusBadParm;
  return guarded([&] {
    *convDesc = new miopenConvolutionDescriptor();
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenInitConvolutionDescriptor(miopenConvolutionDescriptor_t convDesc,
                                               miopenConvolutionMode_t c_mode, int pad_h, int pad_w,
                                               int stride_h, int stride_w, int dilation_h,
                                               int dilation_w) {
  if (!convDesc || !is_known_mode(c_mode)) return miopenStatusBadParm;
  if (pad_h < 0 || pad_w < 0 || stride_h < 1 || stride_w < 1 || dilation_h < 1 || dilation_w < 1)
    return miopenStatusBadParm;
  // The group count goes back to 1: descriptors are reused, and a grouped call must not leak
  // into the next one.
  *convDesc = {c_mode, pad_h, pad_w, stride_h, stride_w, dilation_h, dilation_w, 1};
  return miopenStatusSuccess;
}

miopenStatus_t miopenSetConvolutionGroupCount(miopenConvolutionDescriptor_t convDesc,
                                              int groupCount) {
  if (!convDesc || groupCount < 1) return miopenStatusBadParm;
  convDesc->group_count = groupCount;
  return miopenStatusSuccess;
}

miopenStatus_t miopenGetConvolutionForwardOutputDim(miopenConvolutionDescriptor_t convDesc,
                                                    const miopenTensorDescriptor_t inputTensorDesc,
                                                    const miopenTensorDescriptor_t filterDesc,
                                                    int* n, int* c, int* h, int* w) {
  if (!convDesc || !inputTensorDesc || !filterDesc) return miopenStatusBadParm;
  OutputDims o;
  if (miopenStatus_t s = output_dims(*convDesc, *inputTensorDesc, *filterDesc, &o)) return s;
  if (n) *n = static_cast<int>(o.n);
  if (c) *c = static_cast<int>(o.c);
  if (h) *h = static_cast<int>(o.h);
  if (w) *w = static_cast<int>(o.w);
  return miopenStatusSuccess;
}

miopenStatus_t miopenDestroyConvolutionDescriptor(miopenConvolutionDescriptor_t convDesc) {
  if (!convDesc) return miopenStatusBadParm;
  delete convDesc;
  return miopenStatusSuccess;
}

miopenStatus_t miopenConvolutionForwardGetWorkSpaceSize(
    miopenHandle_t handle, const miopenTensorDescriptor_t wDesc,
    const miopenTensorDescriptor_t xDesc, const miopenConvolutionDescriptor_t convDesc,
    const miopenTensorDescriptor_t yDesc, size_t* workSpaceSize) {
  if (!workSpaceSize) return miopenStatusBadParm;
  ConvProblem p;
  if (miopenStatus_t s = make_problem(handle, xDesc, wDesc, convDesc, yDesc, &p)) return s;
  return guarded([&] {  // plans may be built here
    *workSpaceSize = miopen_cpu::forward_workspace_size(p, {xDesc->type, convDesc->mode});
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenFindConvolutionForwardAlgorithm(
    miopenHandle_t handle, const miopenTensorDescriptor_t xDesc, const void* x,
    const miopenTensorDescriptor_t wDesc, const void* w,
    const miopenConvolutionDescriptor_t convDesc, const miopenTensorDescriptor_t yDesc, void* y,
    const int requestAlgoCount, int* returnedAlgoCount, miopenConvAlgoPerf_t* perfResults,
    void* workSpace, size_t workSpaceSize, bool exhaustiveSearch) {
  (void)exhaustiveSearch;  // every applicable algorithm is always timed
  if (!x || !w || !y || requestAlgoCount < 1 || !returnedAlgoCount || !perfResults)
    return miopenStatusBadParm;
  ConvProblem p;
  if (miopenStatus_t s = make_problem(handle, xDesc, wDesc, convDesc, yDesc, &p)) return s;
  return guarded([&] {
    const std::vector<miopenConvAlgoPerf_t> ranked =
        miopen_cpu::search_forward(handle->state, p, {xDesc->type, convDesc->mode},
                                   {static_cast<const float*>(x), static_cast<const float*>(w),
                                    static_cast<float*>(y), workSpace, workSpaceSize});
    if (ranked.empty()) return miopenStatusBadParm;
    const int count = std::min<int>(requestAlgoCount, static_cast<int>(ranked.size()));
    std::copy(ranked.begin(), ranked.begin() + count, perfResults);
    *returnedAlgoCount = count;
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenConvolutionForward(miopenHandle_t handle, const void* alpha,
                                        const miopenTensorDescriptor_t xDesc, const void* x,
                                        const miopenTensorDescriptor_t wDesc, const void* w,
                                        const miopenConvolutionDescriptor_t convDesc,
                                        miopenConvFwdAlgorithm_t algo, const void* beta,
                                        const miopenTensorDescriptor_t yDesc, void* y,
                                        void* workSpace, size_t workSpaceSize) {
  if (!alpha || !beta || !x || !w || !y) return miopenStatusBadParm;
  ConvProblem p;
  if (miopenStatus_t s = make_problem(handle, xDesc, wDesc, convDesc, yDesc, &p)) return s;
  const ConvAlgorithm* impl = miopen_cpu::find_conv_algorithm(algo);
  if (!impl) return miopenStatusNotImplemented;
  return guarded([&] {
    if (!impl->applies(p)) return miopenStatusNotImplemented;
    const size_t need = impl->workspace_size(p);
    // A workspace smaller than the algorithm needs is a bad argument, like a wrong shape.
    if (workSpaceSize < need || (need > 0 && !workSpace)) return miopenStatusBadParm;
    impl->forward(handle->state, p, static_cast<const float*>(x), static_cast<const float*>(w),
                  static_cast<float*>(y), *static_cast<const float*>(alpha),
                  *static_cast<const float*>(beta), workSpace);
    return miopenStatusSuccess;
  });
}

}  // extern "C"
