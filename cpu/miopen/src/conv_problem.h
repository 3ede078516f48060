// Internal types of the convolution library: the validated problem, the handle and the
// descriptor records behind the C API's opaque pointers, a search result and the trial clock.
// The implementations themselves: conv_entry.h.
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

class ConvEntry;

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

// One result of a search, or of a find-database record: MIOpen's algorithm value, time (ms) and
// workspace need (bytes; the algorithm's, see algorithm_need in conv_entry.h), and the entry of
// that algorithm that was timed (its fastest), which the forward call then runs.
struct RankedResult {
  miopenConvAlgoPerf_t perf;
  const ConvEntry* entry;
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
    std::optional<std::vector<RankedResult>> results;  // none: no usable record
  };
  std::optional<PendingRecord> pending;
};

// The clock of one timed trial run that is made of pieces of known size (e.g. output columns or
// rows), so that a run that cannot beat a bound stops part-way. Up to `concurrent` pieces run at
// once (on as many threads). The run stops once the time it has taken exceeds the bound, or,
// once every thread has finished a piece, once the whole run projected from the work done so
// far (pieces still running counted half done) exceeds it: a run twice as slow as the bound
// stops after a few of its pieces instead of running as long as the bound. A stopped run's time
// is estimated as its elapsed time scaled by total / done work (pieces still running count as
// not done): never below the time it ran, never below the projection, so above the bound, and
// (the first pieces being the coldest) rarely below the time the whole run would take.
class TrialClock {
 public:
  using clock = std::chrono::steady_clock;

  // Starts the clock for a run of total_work units (> 0) that may stop once it cannot end
  // within bound_ms.
  TrialClock(int64_t total_work, double bound_ms, int concurrent = 1)
      : total_work_(total_work),
        bound_ms_(bound_ms),
        concurrent_(concurrent < 1 ? 1 : concurrent),
        start_(clock::now()) {}

  // Records a finished piece of `work` units; returns stopped(). Thread-safe.
  bool piece_done(int64_t work) {
    const int64_t done = done_work_.fetch_add(work) + work;
    const int pieces = pieces_done_.fetch_add(1) + 1;
    if (done < total_work_) {
      const double elapsed = elapsed_ms();
      const double running = 0.5 * double(concurrent_ - 1) * double(work);
      const double projected = elapsed * double(total_work_) / (double(done) + running);
      if (elapsed > bound_ms_ || (pieces >= concurrent_ && projected > bound_ms_))
        stopped_.store(true);
    }
    return stopped();
  }
  // True once the run cannot end within the bound and has work left: start no further piece.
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
  const int concurrent_;
  const clock::time_point start_;
  std::atomic<int64_t> done_work_{0};
  std::atomic<int> pieces_done_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace miopen_cpu

struct miopenHandle {
  miopen_cpu::HandleState state;
};
