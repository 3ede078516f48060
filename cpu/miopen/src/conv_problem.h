// Internal types of the convolution library: the validated problem, the handle and the
// descriptor records behind the C API's opaque pointers, and the algorithm interface.
#pragma once

#include <miopen/miopen.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct miopenTensorDescriptor {
  bool set = false;
  miopenDataType_t type = miopenFloat;
  int n = 0, c = 0, h = 0, w = 0;  // dense NCHW sizes
};

struct miopenConvolutionDescriptor {
  miopenConvolutionMode_t mode = miopenConvolution;
  int pad_h = 0, pad_w = 0;
  int stride_h = 1, stride_w = 1;
  int dilation_h = 1, dilation_w = 1;
  int group_count = 1;
};

namespace miopen_cpu {

// One forward convolution, fully checked: y[n][k][oh][ow] = sum over the group's input channels
// and the kernel window of x * w, with zero padding. Sizes in elements.
struct ConvProblem {
  int n, c, h, w;  // input
  int k, kh, kw;   // filter: k output channels, c / groups input channels each
  int oh, ow;      // output height and width
  int pad_h, pad_w, stride_h, stride_w, dil_h, dil_w;
  int groups;
  int c_per_group() const { return c / groups; }
  int k_per_group() const { return k / groups; }
  bool is_pointwise() const {
    return kh == 1 && kw == 1 && stride_h == 1 && stride_w == 1 && pad_h == 0 && pad_w == 0;
  }
  double flops() const {  // multiply-adds counted as two
    return 2.0 * n * k * oh * ow * c_per_group() * kh * kw;
  }
  bool operator==(const ConvProblem& o) const;
};

struct ConvProblemHash {
  size_t operator()(const ConvProblem& p) const;
};

// What a handle keeps between calls. Used by one thread at a time, so unlocked. (The oneDNN
// plans are shared by all handles, see onednn_conv.h.)
struct HandleState {
  miopenAcceleratorQueue_t stream = nullptr;
};

// A forward algorithm. Applicability depends on the problem alone.
class ConvAlgorithm {
 public:
  virtual ~ConvAlgorithm() = default;
  virtual miopenConvFwdAlgorithm_t id() const = 0;
  virtual bool applies(const ConvProblem& p) const = 0;
  // Workspace the algorithm needs for p, bytes.
  virtual size_t workspace_size(const ConvProblem& p) const = 0;
  // y = alpha * conv(x, w) + beta * y. workspace holds at least workspace_size(p) bytes.
  // Throws std::bad_alloc or std::exception on failure.
  virtual void forward(HandleState& handle, const ConvProblem& p, const float* x, const float* w,
                       float* y, float alpha, float beta, void* workspace) const = 0;
};

// The candidates in order of preference; the search runs every one that applies.
const std::vector<const ConvAlgorithm*>& conv_algorithms();
const ConvAlgorithm* find_conv_algorithm(miopenConvFwdAlgorithm_t id);

const ConvAlgorithm& gemm_algorithm();
const ConvAlgorithm& direct_algorithm();
const ConvAlgorithm& winograd_algorithm();

}  // namespace miopen_cpu

struct miopenHandle {
  miopen_cpu::HandleState state;
};
