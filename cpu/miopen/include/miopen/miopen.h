/* The convolution library's C API on the cpu platform.
 *
 * A subset of the public C API of MIOpen 2.19 (ROCm 5.4, the MIOpen that the rocm platform's
 * TVM 0.11 builds against), with its names and enumeration values and nothing it lacks, so that
 * code written against this header builds unchanged on the rocm platform. Tensors are dense NCHW
 * float32 or bfloat16 (the same type in the three tensors of a call; sums in float32 either way) in
 * host memory; the "stream" bound to a handle is an opaque token, and every call runs on the
 * calling thread (it may use worker threads inside the call and has finished when it returns).
 *
 * Lifecycle: describe the problem (tensor and convolution descriptors), ask the workspace size,
 * provide a workspace of that size, search (optional) and run the forward convolution, destroy.
 * The caller owns every buffer. Every function returns a status and never throws.
 *
 * Threads: a handle is used by one thread at a time; different handles may be used by different
 * threads concurrently. Descriptors are plain values owned by the caller.
 */
#ifndef MIOPEN_MIOPEN_H_
#define MIOPEN_MIOPEN_H_

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every call. */
typedef enum {
  miopenStatusSuccess = 0,
  miopenStatusNotInitialized = 1,
  miopenStatusInvalidValue = 2,
  miopenStatusBadParm = 3,     /* a null pointer, an invalid descriptor or shape mismatch */
  miopenStatusAllocFailed = 4, /* out of host memory */
  miopenStatusInternalError = 5,
  miopenStatusNotImplemented = 6, /* a valid request this library does not compute */
  miopenStatusUnknownError = 7,
  miopenStatusUnsupportedOp = 8,
} miopenStatus_t;

/* Element types, exactly those of the MIOpen the rocm platform targets (2.19, ROCm 5.4): no
 * miopenDouble, which later versions add. Descriptors accept all of them; convolutions compute
 * miopenFloat and miopenBFloat16 (the upper 16 bits of a float32; a result rounded to nearest
 * even, once). miopenInt8x4 packs four int8 values in one element. */
typedef enum {
  miopenHalf = 0,
  miopenFloat = 1,
  miopenInt32 = 2,
  miopenInt8 = 3,
  miopenInt8x4 = 4,
  miopenBFloat16 = 5,
} miopenDataType_t;

/* Convolution modes. Group and depthwise compute a grouped convolution with the descriptor's
 * group count; transpose is described but not computed (miopenStatusNotImplemented). */
typedef enum {
  miopenConvolution = 0,
  miopenTranspose = 1,
  miopenGroupConv = 2,
  miopenDepthwise = 3,
} miopenConvolutionMode_t;

/* Forward algorithms. An algorithm this library does not implement is never returned by the
 * search, and the forward call refuses it with miopenStatusNotImplemented. */
typedef enum {
  miopenConvolutionFwdAlgoGEMM = 0,
  miopenConvolutionFwdAlgoDirect = 1,
  miopenConvolutionFwdAlgoFFT = 2,
  miopenConvolutionFwdAlgoWinograd = 3,
  miopenConvolutionFwdAlgoImplicitGEMM = 5,
} miopenConvFwdAlgorithm_t;

/* One result of the forward-algorithm search. */
typedef struct {
  union {
    miopenConvFwdAlgorithm_t fwd_algo; /* the algorithm measured */
  };
  float time;    /* measured time of one forward call, milliseconds */
  size_t memory; /* workspace the algorithm needs, bytes */
} miopenConvAlgoPerf_t;

typedef struct miopenHandle* miopenHandle_t;
typedef struct miopenTensorDescriptor* miopenTensorDescriptor_t;
typedef struct miopenConvolutionDescriptor* miopenConvolutionDescriptor_t;
/* The stream token bound to a handle; never dereferenced by this library. */
typedef void* miopenAcceleratorQueue_t;

/* A static text for status; unknown values give "Unknown miopenStatus_t value". Never null. */
const char* miopenGetErrorString(miopenStatus_t error);

/* Creates a handle with a null stream. BadParm when handle is null. */
miopenStatus_t miopenCreate(miopenHandle_t* handle);
/* Destroys a handle and everything it caches. BadParm when handle is null. */
miopenStatus_t miopenDestroy(miopenHandle_t handle);
/* Binds the stream token streamID (may be null) to handle. */
miopenStatus_t miopenSetStream(miopenHandle_t handle, miopenAcceleratorQueue_t streamID);
/* Reads the stream token bound to handle. */
miopenStatus_t miopenGetStream(miopenHandle_t handle, miopenAcceleratorQueue_t* streamID);

/* Creates an unset tensor descriptor (unusable until set). */
miopenStatus_t miopenCreateTensorDescriptor(miopenTensorDescriptor_t* tensorDesc);
/* Sets a dense NCHW tensor: strides are (c*h*w, h*w, w, 1) elements. BadParm unless all four
 * sizes are positive (and their product fits in memory), or for an unknown dataType. */
miopenStatus_t miopenSet4dTensorDescriptor(miopenTensorDescriptor_t tensorDesc,
                                           miopenDataType_t dataType, int n, int c, int h, int w);
/* Reads a set descriptor; strides in elements. Any output pointer may be null. BadParm when the
 * descriptor was never set. */
miopenStatus_t miopenGet4dTensorDescriptor(miopenTensorDescriptor_t tensorDesc,
                                           miopenDataType_t* dataType, int* n, int* c, int* h,
                                           int* w, int* nStride, int* cStride, int* hStride,
                                           int* wStride);
miopenStatus_t miopenDestroyTensorDescriptor(miopenTensorDescriptor_t tensorDesc);

/* Creates a convolution descriptor (plain convolution, no padding, stride and dilation 1,
 * group count 1). */
miopenStatus_t miopenCreateConvolutionDescriptor(miopenConvolutionDescriptor_t* convDesc);
/* Sets mode, zero padding (>= 0), strides (>= 1) and dilations (>= 1), and resets the group
 * count to 1. BadParm for a value out of range or an unknown mode; the descriptor is then left
 * unchanged. */
miopenStatus_t miopenInitConvolutionDescriptor(miopenConvolutionDescriptor_t convDesc,
                                               miopenConvolutionMode_t c_mode, int pad_h, int pad_w,
                                               int stride_h, int stride_w, int dilation_h,
                                               int dilation_w);
/* Sets the group count (>= 1, else BadParm). */
miopenStatus_t miopenSetConvolutionGroupCount(miopenConvolutionDescriptor_t convDesc,
                                              int groupCount);
/* Output dimensions of a forward convolution of inputTensorDesc (N, C, H, W) by filterDesc
 * (K, C / groups, kh, kw): (N, K, (H + 2 pad - dil (kh - 1) - 1) / stride + 1, likewise W).
 * For the transpose mode: (N, filter C * groups, (H - 1) stride - 2 pad + dil (kh - 1) + 1, ...).
 * BadParm when a descriptor is unset, channels do not match, K is not a multiple of the group
 * count, or an output size would be below 1. Null output pointers are skipped. */
miopenStatus_t miopenGetConvolutionForwardOutputDim(miopenConvolutionDescriptor_t convDesc,
                                                    const miopenTensorDescriptor_t inputTensorDesc,
                                                    const miopenTensorDescriptor_t filterDesc,
                                                    int* n, int* c, int* h, int* w);
miopenStatus_t miopenDestroyConvolutionDescriptor(miopenConvolutionDescriptor_t convDesc);

/* Largest workspace, in bytes, of the algorithms that apply to the problem (0 when none needs
 * one). Note the order: filter descriptor first. An algorithm's need is the same for
 * miopenFloat and miopenBFloat16 problems of one shape (the larger of the two), as is whether it
 * applies. BadParm for an invalid problem (yDesc must equal the output dimensions) and for
 * descriptors of different types among miopenFloat and miopenBFloat16; NotImplemented for any
 * other type or the transpose mode.
 */
miopenStatus_t miopenConvolutionForwardGetWorkSpaceSize(
    miopenHandle_t handle, const miopenTensorDescriptor_t wDesc,
    const miopenTensorDescriptor_t xDesc, const miopenConvolutionDescriptor_t convDesc,
    const miopenTensorDescriptor_t yDesc, size_t* workSpaceSize);

/* Runs and times every algorithm that applies, on the caller's buffers (y is overwritten with a
 * result), and writes up to requestAlgoCount results to perfResults, fastest first, their number
 * to returnedAlgoCount. An algorithm whose workspace need exceeds workSpaceSize is skipped.
 * exhaustiveSearch is accepted and ignored. Statuses as for the workspace query; BadParm also for
 * null buffers, requestAlgoCount < 1, or no algorithm fitting the workspace. */
miopenStatus_t miopenFindConvolutionForwardAlgorithm(
    miopenHandle_t handle, const miopenTensorDescriptor_t xDesc, const void* x,
    const miopenTensorDescriptor_t wDesc, const void* w,
    const miopenConvolutionDescriptor_t convDesc, const miopenTensorDescriptor_t yDesc, void* y,
    const int requestAlgoCount, int* returnedAlgoCount, miopenConvAlgoPerf_t* perfResults,
    void* workSpace, size_t workSpaceSize, bool exhaustiveSearch);

/* y = alpha * conv(x, w) + beta * y, alpha and beta pointing to floats (beta 0 ignores the old
 * contents of y, NaN included), computed in float32 and, for bfloat16, rounded once. Statuses as
 * for the workspace query; also BadParm for null buffers or scalars, and BadParm when workSpaceSize
 * is below the algorithm's need (workSpace may be null only when that need is 0); NotImplemented
 * for an algorithm this library does not implement or that does not apply to the problem. */
miopenStatus_t miopenConvolutionForward(miopenHandle_t handle, const void* alpha,
                                        const miopenTensorDescriptor_t xDesc, const void* x,
                                        const miopenTensorDescriptor_t wDesc, const void* w,
                                        const miopenConvolutionDescriptor_t convDesc,
                                        miopenConvFwdAlgorithm_t algo, const void* beta,
                                        const miopenTensorDescriptor_t yDesc, void* y,
                                        void* workSpace, size_t workSpaceSize);

#ifdef __cplusplus
}
#endif

#endif /* MIOPEN_MIOPEN_H_ */
