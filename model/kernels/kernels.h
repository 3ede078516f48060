// The kernels that every network library exports (docs/model-library.md, "Kernels").
//
// Each is a packed C function (TVMBackendPackedCFunc): its arguments are the node's input
// tensors, then its output tensors (DLTensor handles, type code 7, or array handles, 13),
// then its integer attributes (type code 0). All tensors are contiguous, NCHW. Feature maps
// are float32 or bfloat16, the same type for every feature map of one call; biases, anchors,
// the detection head's output and the cast's input are always float32. A bfloat16 kernel
// computes in float32 and rounds its output once (to nearest even).
// A kernel checks its arguments before touching memory; on a bad argument or a failed
// convolution it sets the runtime's last error (TVMAPISetLastError) to a message naming the
// kernel and the bad value, and returns -1. It returns no value.
#pragma once

#include <tvm/runtime/c_backend_api.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DETECTOR_KERNEL(name)                                                              \
  TVM_DLL int name(TVMValue* args, int* type_codes, int num_args, TVMValue* out_ret_value, \
                   int* out_ret_tcode, void* resource_handle)

// x [N, C, H, W], w [K, C / groups, R, S], b [K]; y [N, K, P, Q];
// pad_h, pad_w, stride_h, stride_w, dilation_h, dilation_w, groups.
// y = silu(conv(x, w) + b). The convolution is "tvm.contrib.miopen.conv2d.forward", with data
// type 1 (float) or 5 (bfloat16) as x, w and y are; b is float32.
DETECTOR_KERNEL(conv2d_bias_silu);
// Same arguments; y = conv(x, w) + b.
DETECTOR_KERNEL(conv2d_bias);
// a, b; y, all of one shape: y = a + b.
DETECTOR_KERNEL(add);
// x0 ... x(n-1) [N, C_i, H, W]; y [N, sum C_i, H, W]: concatenation along the channels.
DETECTOR_KERNEL(concat);
// x [N, C, H, W]; y [N, C, P, Q]; kernel, stride, pad (2 pad <= kernel): max pooling in
// which padded positions never win.
DETECTOR_KERNEL(max_pool2d);
// x [N, C, H, W]; y [N, C, H scale, W scale]; scale: nearest-neighbour upsampling.
DETECTOR_KERNEL(upsample_nearest);
// p0 ... p(L-1) [N, A (5 + classes), H_l, W_l], anchors [L, A, 2] (pixels); y [N, R, 5 + classes];
// num_classes, stride0 ... stride(L-1): the detection head (rows level, anchor, y, x). The
// heads share one type; anchors and y are float32.
DETECTOR_KERNEL(yolo_detect);
// x float32, any shape; y bfloat16, the same shape: y = x rounded to nearest even (a NaN stays
// a NaN, infinities stay infinities).
DETECTOR_KERNEL(cast_bfloat16);
// x bfloat16, any shape; y float32, the same shape: y = x widened (exact).
DETECTOR_KERNEL(cast_float32);

#undef DETECTOR_KERNEL

#ifdef __cplusplus
}  // extern "C"
#endif
