// The implementations of the forward convolution: the entries of one ordered list, each with its
// own applicability check and workspace need. MIOpen's algorithm values (Direct, GEMM, Winograd)
// group them: the search times every entry that applies, returns each algorithm's fastest entry
// as that algorithm's result, and the forward call runs the entry the search chose.
//
// An entry's life on a problem follows XNNPACK's operators: need (does it apply, how much
// workspace) -> plan (built once with everything it runs with, immutable, shared by threads) ->
// run (on the caller's tensors and workspace, as often as asked).
//
// Setting: DETECTOR_MIOPEN_ENTRIES=name[,name...] restricts the list to the named entries (read
// on every call): the search times only those, the forward call runs only those, and the find
// database is neither read nor written (its records rank the whole list). Unknown names count
// for nothing. For tests and measurements.
#pragma once

#include <miopen/miopen.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "conv_problem.h"

namespace miopen_cpu {

// One run's tensors and workspace: y = alpha * conv(x, w) + beta * y (beta 0 ignores y, NaN
// included).
struct ConvArgs {
  const void* x;  // elements of the problem's type
  const void* w;
  void* y;
  float alpha, beta;
  void* workspace;  // at least the entry's need for the problem
};

// What one entry built for one problem: immutable, safe to run on several threads at once with
// workspaces of their own.
class ConvPlan {
 public:
  virtual ~ConvPlan() = default;
  // Units of work of one run that a trial clock counts (output rows, columns, ...; 1 for a plan
  // that runs in one piece).
  virtual int64_t trial_work() const = 0;
  // How many of its pieces run at once (one per thread), or 1 when each piece uses every thread.
  virtual int trial_concurrency() const { return 1; }
  // Runs args. With a clock (the search's trials, alpha 1 and beta 0), each finished piece is
  // reported to it and the run stops early once the clock says so: y then holds whole pieces,
  // each with its correct values. Throws std::bad_alloc, dnnl::error or std::exception.
  virtual void run(const ConvArgs& args, TrialClock* clock) const = 0;
};

class ConvEntry {
 public:
  ConvEntry(const char* name, miopenConvFwdAlgorithm_t algo, miopenDataType_t type)
      : name_(name), algo_(algo), type_(type) {}
  virtual ~ConvEntry() = default;
  ConvEntry(const ConvEntry&) = delete;
  ConvEntry& operator=(const ConvEntry&) = delete;

  // Stable: find-database records name the entry that serves each algorithm.
  const char* name() const { return name_; }
  miopenConvFwdAlgorithm_t algo() const { return algo_; }
  // The element type of the problems it computes: it applies to no other.
  miopenDataType_t type() const { return type_; }

  // Its workspace need for p in bytes, or nullopt when it does not apply to p. Builds no
  // primitive: descriptors only, or a plan already built.
  virtual std::optional<size_t> need(const ConvProblem& p) const = 0;
  // The plan that runs p (need(p) has a value), built with everything it runs with on first
  // use. Throws std::bad_alloc, dnnl::error or std::exception.
  virtual std::shared_ptr<const ConvPlan> plan(const ConvProblem& p) const = 0;
  // Whether its runs multiply with oneDNN's dnnl_sgemm, whose kernels a process generates on its
  // first product (generate_gemm_kernels).
  virtual bool uses_gemm_kernels() const { return false; }

 private:
  const char* name_;
  miopenConvFwdAlgorithm_t algo_;
  miopenDataType_t type_;
};

// The entries in order of preference (equal times rank in this order): Direct's, GEMM's,
// Winograd's; within an algorithm, a type's native computation before its widening to float.
const std::vector<const ConvEntry*>& conv_entries();
// The entry called name, or null.
const ConvEntry* find_entry(std::string_view name);
// Whether some entry has the algorithm value `value`.
bool is_algorithm(int value);

constexpr const char* kEntriesVariable = "DETECTOR_MIOPEN_ENTRIES";

// The entries DETECTOR_MIOPEN_ENTRIES allows now, one bit per position in conv_entries() (all
// when it is unset or empty).
using EntryMask = uint32_t;
EntryMask allowed_entries();
constexpr EntryMask kAllEntries = ~EntryMask(0);
bool allows(EntryMask mask, const ConvEntry& e);

// The allowed entries in the order in which the search times p: the likely fastest first, so
// that the others are bounded by a good time from the start.
std::vector<const ConvEntry*> trial_order(const ConvProblem& p, EntryMask mask);

// The workspace an algorithm needs for p: the largest need among its entries for p's sizes in
// float and in bf16 alike (whatever p's type, and whatever DETECTOR_MIOPEN_ENTRIES allows), so
// that a size found for one type serves the other and every entry of the algorithm; nullopt
// when none of its entries applies to p itself. Builds no primitive.
std::optional<size_t> algorithm_need(const ConvProblem& p, miopenConvFwdAlgorithm_t algo);

// Whether a workspace of `size` bytes at `workspace` serves a need of `need` bytes (a null
// workspace serves only a need of 0).
inline bool fits_workspace(size_t need, const void* workspace, size_t size) {
  return need <= size && (need == 0 || workspace != nullptr);
}

// The entries, by algorithm (algo_direct.cpp, algo_gemm.cpp, algo_matmul.cpp, algo_winograd.cpp).
const ConvEntry& direct_f32_entry();
const ConvEntry& direct_bf16_entry();
const ConvEntry& direct_bf16_as_f32_entry();
const ConvEntry& gemm_f32_entry();
const ConvEntry& gemm_bf16_pointwise_entry();
const ConvEntry& gemm_bf16_unfolded_entry();
const ConvEntry& gemm_bf16_matmul_entry();
const ConvEntry& gemm_bf16_unfolded_matmul_entry();
const ConvEntry& gemm_bf16_as_f32_entry();
const ConvEntry& winograd_f32_entry();
const ConvEntry& winograd_bf16_as_f32_entry();

// Generates oneDNN's matrix-product kernels with one small product: oneDNN makes them all on the
// process's first product, tens of ms of one core (bench/README.md, "Convolution library: the
// figures behind its rules").
void generate_gemm_kernels();

}  // namespace miopen_cpu
