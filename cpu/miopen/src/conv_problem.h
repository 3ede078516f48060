// Internal types of the convolution library: the validated problem, the handle and the
// descriptor records behind the C API's opaque pointers, and the algorithm interface.
#pragma once

#include <miopen/miopen.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  // The element type of x, w and y: miopenFloat or miopenBFloat16 (summed in float32 either
  // way, a bfloat16 output rounded once).
  miopenDataType_t type = miopenFloat;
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
  // The same problem with elements of `t`.
  ConvProblem with_type(miopenDataType_t t) const {
    ConvProblem q = *this;
    q.type = t;
    return q;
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
  // What the find database gave the last workspace query, for the search that follows it: so
  // that a record is read (and checked) once per problem.
  struct PendingRecord {
    ConvProblem problem;
    miopenConvolutionMode_t mode;
    std::string path, key;  // where the settings placed the record then (empty: not read)
    std::optional<std::vector<miopenConvAlgoPerf_t>> results;  // none: no usable record
  };
  std::optional<PendingRecord> pending;
};

// The clock of one timed trial run that is made of pieces of known size (e.g. output columns or
// rows), so that a run already slower than a bound can stop part-way. Pieces may run on several
// threads at once. A stopped run's time is estimated as its elapsed time scaled by total / done
// work (pieces still running when it stopped count as not done): never below the time it ran,
// so above the bound, and (the first pieces being the coldest) rarely below the time the whole
// run would take.
class TrialClock {
 public:
  using clock = std::chrono::steady_clock;

  // Starts the clock for a run of total_work units (> 0) that may stop once past bound_ms.
  TrialClock(int64_t total_work, double bound_ms)
      : total_work_(total_work), bound_ms_(bound_ms), start_(clock::now()) {}

  // Records a finished piece of `work` units; returns stopped(). Thread-safe.
  bool piece_done(int64_t work) {
    const int64_t done = done_work_.fetch_add(work) + work;
    if (done < total_work_ && elapsed_ms() > bound_ms_) stopped_.store(true);
    return stopped();
  }
  // True once a piece finished past the bound with work left: start no further piece.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // Milliseconds of the whole run: the time since the start when all the work was done, else
  // the estimate above. Call once the run has ended.
  double time_ms() const {
    const double elapsed = elapsed_ms();
    const int64_t done = done_work_.load();
    if (done >= total_work_ || done <= 0) return elapsed;
    return elapsed * (double(total_work_) / double(done));
  }

 private:
  double elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(clock::now() - start_).count();
  }

  const int64_t total_work_;
  const double bound_ms_;
  const clock::time_point start_;
  std::atomic<int64_t> done_work_{0};
  std::atomic<bool> stopped_{false};
};

// A forward algorithm. Applicability depends on the problem's sizes alone, not on its data type.
// x, w and y hold elements of p.type.
class ConvAlgorithm {
 public:
  virtual ~ConvAlgorithm() = default;
  virtual miopenConvFwdAlgorithm_t id() const = 0;
  virtual bool applies(const ConvProblem& p) const = 0;
  // Workspace the algorithm needs for p, bytes: the larger of its float and its bfloat16 needs,
  // whatever p.type, so that a size found for one data type serves the other.
  virtual size_t workspace_size(const ConvProblem& p) const = 0;
  // workspace_size(p) when the algorithm applies to p, else nullopt, building no primitive: a
  // plan already cached serves, else one is built from descriptors only. Checks a stored record
  // against what the library computes, at little cost. The default asks the two above.
  virtual std::optional<size_t> checked_need(const ConvProblem& p) const;
  // y = alpha * conv(x, w) + beta * y. workspace holds at least workspace_size(p) bytes.
  // Throws std::bad_alloc or std::exception on failure.
  virtual void forward(HandleState& handle, const ConvProblem& p, const void* x, const void* w,
                       void* y, float alpha, float beta, void* workspace) const = 0;
  // Builds now what forward on p would build on its first call (plans, kernels), so that the
  // call does not pay for it. The default has nothing to build.
  virtual void prepare(const ConvProblem& p) const { (void)p; }
  // Whether forward on p (alpha 1, beta 0) multiplies with oneDNN's dnnl_sgemm, whose kernels
  // the process generates on its first call (generate_gemm_kernels). The default does not.
  virtual bool uses_gemm_kernels(const ConvProblem& p) const {
    (void)p;
    return false;
  }
  // Runs y = conv(x, w) for the search and returns its time in milliseconds. An algorithm that
  // works in pieces may stop once it has taken longer than bound_ms (y then holds its result
  // only in part) and returns its estimate of the whole call (see TrialClock). The default runs
  // and times one whole forward call.
  virtual double time_forward(HandleState& handle, const ConvProblem& p, const void* x,
                              const void* w, void* y, void* workspace, double bound_ms) const;
};

// The candidates in order of preference; the search runs every one that applies.
const std::vector<const ConvAlgorithm*>& conv_algorithms();
// The same candidates in the order in which the search times p with them: the likely fastest
// first, so that the others are bounded by a good time from the start.
const std::vector<const ConvAlgorithm*>& conv_algorithms_trial_order(const ConvProblem& p);
// The algorithm whose miopenConvFwdAlgorithm_t value is id, or null.
const ConvAlgorithm* find_conv_algorithm(int id);

// Whether a workspace of `size` bytes at `workspace` serves an algorithm that needs `need`
// bytes (a null workspace serves only a need of 0).
inline bool fits_workspace(size_t need, const void* workspace, size_t size) {
  return need <= size && (need == 0 || workspace != nullptr);
}

const ConvAlgorithm& gemm_algorithm();

// Generates oneDNN's matrix-product kernels with one small product: oneDNN makes them all on the
// process's first product, tens of ms of one core (bench/README.md, "Convolution library: the
// figures behind its rules").
void generate_gemm_kernels();

const ConvAlgorithm& direct_algorithm();
const ConvAlgorithm& winograd_algorithm();

}  // namespace miopen_cpu

struct miopenHandle {
  miopen_cpu::HandleState state;
};
