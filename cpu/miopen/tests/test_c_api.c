/* The header is plain C: one convolution through the C API, checked by hand. */
#include <miopen/miopen.h>
#include <stdio.h>
#include <stdlib.h>

/* Evaluates the call once and, on any status but success, prints the call's source text with the
   library's message and returns 1 from the enclosing function, so it fits only in a function
   returning int. */
#define CHECK(call)                                                             \
  do {                                                                          \
    miopenStatus_t status_ = (call);                                            \
    if (status_ != miopenStatusSuccess) {                                       \
      fprintf(stderr, "%s failed: %s\n", #call, miopenGetErrorString(status_)); \
      return 1;                                                                 \
    }                                                                           \
  } while (0)

int main(void) {
  /* A 3x3 input of ones convolved with a 3x3 filter of ones, padding 1: each output counts
   * the input values under the window (4 at the corners, 6 on the edges, 9 in the middle). */
  static const float expected[9] = {4, 6, 4, 6, 9, 6, 4, 6, 4};
  float x[9], w[9], y[9];
  float alpha = 1.0f, beta = 0.0f;
  void* workspace;
  size_t workspace_size = 0;
  miopenHandle_t handle;
  miopenTensorDescriptor_t x_desc, w_desc, y_desc;
  miopenConvolutionDescriptor_t conv_desc;
  int i, n, c, h, width;

  for (i = 0; i < 9; ++i) x[i] = w[i] = 1.0f;
  CHECK(miopenCreate(&handle));
  CHECK(miopenCreateTensorDescriptor(&x_desc));
  CHECK(miopenCreateTensorDescriptor(&w_desc));
  CHECK(miopenCreateTensorDescriptor(&y_desc));
  CHECK(miopenCreateConvolutionDescriptor(&conv_desc));
  /* Padding 1 on both axes, stride 1, dilation 1. */
  CHECK(miopenInitConvolutionDescriptor(conv_desc, miopenConvolution, 1, 1, 1, 1, 1, 1));
  CHECK(miopenSet4dTensorDescriptor(x_desc, miopenFloat, 1, 1, 3, 3));
  CHECK(miopenSet4dTensorDescriptor(w_desc, miopenFloat, 1, 1, 3, 3));
  /* The output shape comes from the descriptors: (3 + 2*1 - 3)/1 + 1 = 3 per axis, giving 1x1x3x3,
     which matches the nine floats of y. */
  CHECK(miopenGetConvolutionForwardOutputDim(conv_desc, x_desc, w_desc, &n, &c, &h, &width));
  CHECK(miopenSet4dTensorDescriptor(y_desc, miopenFloat, n, c, h, width));
  /* The size query needs all four descriptors, so it comes after y_desc is set. */
  CHECK(miopenConvolutionForwardGetWorkSpaceSize(handle, w_desc, x_desc, conv_desc, y_desc,
                                                 &workspace_size));
  /* malloc(0) may return null, which the check below would treat as failure; asking for at least
     one byte avoids that. */
  workspace = malloc(workspace_size ? workspace_size : 1);
  if (!workspace) return 1;
  /* With alpha 1 and beta 0 the output is overwritten, so y needs no initial values. */
  CHECK(miopenConvolutionForward(handle, &alpha, x_desc, x, w_desc, w, conv_desc,
                                 miopenConvolutionFwdAlgoGEMM, &beta, y_desc, y, workspace,
                                 workspace_size));
  /* Exact comparison holds because sums of up to nine ones are exact in float. */
  for (i = 0; i < 9; ++i) {
    if (y[i] != expected[i]) {
      fprintf(stderr, "y[%d] = %g, expected %g\n", i, y[i], expected[i]);
      return 1;
    }
  }
  free(workspace);
  CHECK(miopenDestroyConvolutionDescriptor(conv_desc));
  CHECK(miopenDestroyTensorDescriptor(y_desc));
  CHECK(miopenDestroyTensorDescriptor(w_desc));
  CHECK(miopenDestroyTensorDescriptor(x_desc));
  CHECK(miopenDestroy(handle));
  printf("one convolution through the C API: ok\n");
  return 0;
}
