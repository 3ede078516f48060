// Internal types of the convolution library: the validated problem, the handle and the
// descriptor records behind the C API's opaque pointers, and the algorithm interface.
#pragma once

#include <miopen/miopen.h>

#include <algorithm>
#include <chrono>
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

// The clock of one timed trial run that is made of pieces of known size (e.g. output columns),
// so that a run already slower than a bound can stop part-way. A stopped run's time is
// estimated as the elapsed time scaled to the whole work: never below the time it ran, so
// always above the bound, and (the first pieces being the coldest) rarely below the time the
// whole run would take.
class TrialClock {
 public:
  using clock = std::chrono::steady_clock;

  // Starts the clock for a run of total_work units that may stop once past bound_ms.
  TrialClock(double total_work, double bound_ms)
      : total_work_(total_work), bound_ms_(bound_ms), start_(clock::now()) {}

  // Records a finished piece of `work` units; true when the run should stop here: it has taken
  // longer than the bound and work remains.
  bool piece_done(double work) {
    done_work_ += work;
    elapsed_ms_ = std::chrono::duration<double, std::milli>(clock::now() - start_).count();
    stopped_ = elapsed_ms_ > bound_ms_ && done_work_ < total_work_;
    return stopped_;
  }
  // Milliseconds of the whole run, measured or (after a stop) estimated; call after the last
  // piece.
  double time_ms() const {
    if (!stopped_ || done_work_ <= 0) return elapsed_ms_;
    return std::max(elapsed_ms_, elapsed_ms_ * (total_work_ / done_work_));
  }
  bool stopped() const { return stopped_; }

 private:
  double total_work_, bound_ms_;
  clock::time_point start_;
  double done_work_ = 0, elapsed_ms_ = 0;
  bool stopped_ = false;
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
  // Runs y = conv(x, w) for the search and returns its time in milliseconds. An algorithm that
  // works in pieces may stop once it has taken longer than bound_ms (y then holds its result
  // only in part) and returns its estimate of the whole call (see TrialClock). The default runs
  // and times one whole forward call.
  virtual double time_forward(HandleState& handle, const ConvProblem& p, const float* x,
                              const float* w, float* y, void* workspace, double bound_ms) const;
};

// The candidates in order of preference; the search runs every one that applies.
const std::vector<const ConvAlgorithm*>& conv_algorithms();
// The same candidates in the order in which the search times them: the ones that cannot stop
// part-way first, so that one that can is bounded by the best time already measured.
const std::vector<const ConvAlgorithm*>& conv_algorithms_trial_order();
const ConvAlgorithm* find_conv_algorithm(miopenConvFwdAlgorithm_t id);

const ConvAlgorithm& gemm_algorithm();

// Returns once oneDNN's matrix-product kernels exist: generated by a thread that loading the
// library starts, or else here. The search calls it first, so that generating them is neither
// timed as part of GEMM nor competes with a timed run.
void prepare_gemm_kernels();
const ConvAlgorithm& direct_algorithm();
const ConvAlgorithm& winograd_algorithm();

}  // namespace miopen_cpu

struct miopenHandle {
  miopen_cpu::HandleState state;
};
