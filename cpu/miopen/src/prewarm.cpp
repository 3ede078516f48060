#include "prewarm.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "asked_problems.h"
#include "conv_entry.h"
#include "find_db.h"
#include "search.h"

namespace miopen_cpu {
namespace {

// The setting that turns the plans' building ahead off: 0 (or off, no, false, disable,
// disabled). The matrix-product kernels are generated ahead whatever it says.
constexpr const char* kPrewarmVariable = "DETECTOR_MIOPEN_PREWARM";

bool prewarm_switched_off() {
  const char* v = std::getenv(kPrewarmVariable);
  if (!v) return false;
  std::string s(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "0" || s == "off" || s == "no" || s == "false" || s == "disable" || s == "disabled";
}

class Prewarm {
 public:
  Prewarm() {
    // Read here, on the loading thread: the thread must not read the environment, which the
    // program may change once it runs.
    dnnl_get_effective_cpu_isa();  // oneDNN reads its instruction-set cap once, now
    std::vector<AskedProblem> listed;
    if (!prewarm_switched_off()) listed = find_db_asked_problems();
    const int threads = omp_get_max_threads();
    try {
      thread_ = std::thread([this, threads, listed = std::move(listed)] {
        // The plans first: the first pass needs the first one at once, the matrix-product
        // kernels only at its first pointwise layer, and the plans take less time (the warm
        // first pass in both orders: bench/README.md, the run of record at 14eb042).
        // Plans are laid out for the process's thread count.
        omp_set_num_threads(threads);
        // Without a list the process searches, and its searches time GEMM.
        bool gemm_needed = listed.empty();
        for (size_t i = 0; i < listed.size(); ++i) {
          if (stop_.load(std::memory_order_relaxed)) break;
          gemm_needed = prepare_first_ranked(listed[i]) || gemm_needed;
        }
        // Only for a process that will multiply: otherwise generating them would only compete
        // with its first pass for the cores (a bfloat16 network's pointwise layers use the
        // library's own product). Whoever needs them later generates them then.
        if (gemm_needed && !stop_.load()) {
          omp_set_num_threads(1);  // this thread only: no thread team of its own
          generate_gemm_kernels();
          omp_set_num_threads(threads);  // workspace needs depend on it
        }
        gemm_ready();
        store_lists_until_exit();
      });
    } catch (const std::system_error&) {
      gemm_ready();  // no thread: prepare_gemm_kernels generates them
    }
  }
  ~Prewarm() { stop_and_wait(); }

  void wait_for_gemm() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_cv_.wait(lock, [this] { return gemm_ready_; });
  }

  // Stops the thread after the plan it is building (it stores a list still due first) and
  // returns once it has ended.
  void stop_and_wait() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    ready_cv_.notify_all();
    std::call_once(joined_, [this] {
      if (thread_.joinable()) thread_.join();
    });
  }

  // Has the thread store the list of problems asked once no problem has been noted for
  // kListQuietTime, or at exit; without a thread, stores it now.
  void store_list_later() {
    if (!thread_.joinable()) {
      find_db_store_asked();
      return find_db_prune();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      list_due_ = true;
      last_note_ = std::chrono::steady_clock::now();
    }
    ready_cv_.notify_all();
  }

 private:
  void gemm_ready() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gemm_ready_ = true;
    }
    ready_cv_.notify_all();
  }

  // A model's first pass asks one problem after another, each search timing runs on every core;
  // the list is written once they have stopped coming, not between them.
  static constexpr std::chrono::milliseconds kListQuietTime{50};

  void store_lists_until_exit() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_cv_.wait(lock, [this] { return list_due_ || stop_.load(); });
      if (!stop_.load()) {
        const auto due = last_note_ + kListQuietTime;
        if (std::chrono::steady_clock::now() < due) {
          ready_cv_.wait_until(lock, due);
          continue;  // a later note may have moved the time
        }
      }
      const bool stopping = stop_.load();
      list_due_ = false;
      lock.unlock();
      find_db_store_asked();
      find_db_prune();
      lock.lock();
      if (stopping) return;
    }
  }

  // Builds what the process's check of the record and its forward call need for the problem's
  // first result: the plan of its entry, and the descriptors that size its algorithm (the other
  // results are sized only if the process runs them); nothing without a record. Returns whether
  // the process will need the matrix-product kernels for it: that entry multiplies with them, or
  // the problem has no usable record (its search times GEMM).
  static bool prepare_first_ranked(const AskedProblem& a) {
    try {
      const std::optional<std::vector<RankedResult>> stored =
          find_db_read_record_at(a.record_path, a.record_key, a.kind.type);
      if (!stored || stored->empty()) return true;
      const RankedResult& first = stored->front();
      if (!first.entry->need(a.problem)) return true;
      first.entry->plan(a.problem);
      if (algorithm_need(a.problem, first.perf.fwd_algo) != first.perf.memory)
        return true;  // the search will run
      return first.entry->uses_gemm_kernels();
    } catch (...) {
      // Out of memory, or oneDNN refused: the first call builds it, and reports any error.
      return true;
    }
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::once_flag joined_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool gemm_ready_ = false;
  bool list_due_ = false;
  std::chrono::steady_clock::time_point last_note_;
};

Prewarm prewarm;

// The thread must have ended before the process tears oneDNN down: exit() runs the exiting
// thread's thread_local destructors before any static destructor, so a thread_local of the
// loading thread (normally the one that exits) stops it there.
struct PrewarmStopper {
  ~PrewarmStopper() { prewarm.stop_and_wait(); }
};
thread_local PrewarmStopper prewarm_stopper;
struct PrewarmStopperInLoadingThread {
  PrewarmStopperInLoadingThread() { (void)&prewarm_stopper; }
} prewarm_stopper_in_loading_thread;

}  // namespace

void note_problem_asked(const ConvProblem& p, ProblemKind kind) {
  if (find_db_note_asked(p, kind)) prewarm.store_list_later();
}

void prepare_gemm_kernels() {
  prewarm.wait_for_gemm();
  // Without a thread (it could not start), the kernels are generated here.
  static std::once_flag once;
  std::call_once(once, generate_gemm_kernels);
}

}  // namespace miopen_cpu
