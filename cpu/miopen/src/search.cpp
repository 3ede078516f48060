// The algorithm search: trials in the problem's trial order, each bounded by the best time so
// far, a second run for the close contenders of a short problem, and the ranking; the check of
// stored results against the library's own sizes.
#include "search.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "bf16.h"

namespace miopen_cpu {
namespace {

// When the best first run is this short, a cold cache or a scheduler tick may have decided the
// order (short first runs come out slower than their second run), so the contenders run a second
// time and the better run counts. Contenders: the algorithms within kContenderFactor of the
// best; one two or more times slower keeps its rank whatever a second run gives, so repeating it
// would only lengthen the first pass. Both were chosen on YOLOv5n's searches: the figures are in
// bench/README.md, "Convolution library: the figures behind its rules" (the repeat rule);
// miopen_bench's Search rows (search/f, first/f) show a search's cost against one forward call.
constexpr double kRepeatBelowMs = 0.5;
constexpr double kContenderFactor = 2.0;

// Writes one byte per page, so that the first algorithm timed does not pay alone for the page
// faults of a freshly allocated buffer. On all cores: the faults of a large workspace cost
// milliseconds, which the algorithms would otherwise share between the cores too.
void touch_pages(void* buffer, size_t bytes) {
  char* bytes_ptr = static_cast<char*>(buffer);
  const int64_t pages = static_cast<int64_t>((bytes + 4095) / 4096);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < pages; ++i) bytes_ptr[i * 4096] = 0;
}

struct Trial {
  miopenConvAlgoPerf_t perf;
  int rank;  // in the order of preference, which breaks ties
  const ConvAlgorithm* algo;
};

// Position of algo in the order of preference.
int preference_rank(const ConvAlgorithm* algo) {
  const auto& preferred = conv_algorithms();
  return static_cast<int>(std::find(preferred.begin(), preferred.end(), algo) - preferred.begin());
}

class Search {
 public:
  Search(HandleState& handle, const ConvProblem& p, const SearchBuffers& b)
      : handle_(handle), p_(p), b_(b) {}

  // Timed in trial order, each run bounded by the best time so far. The first run has no bound
  // and leaves the whole convolution in y; a later run that stops part-way has rewritten only
  // some of it, with the same values.
  void run_trials() {
    for (const ConvAlgorithm* algo : conv_algorithms_trial_order(p_)) {
      if (!algo->applies(p_)) continue;
      const size_t need = algo->workspace_size(p_);
      if (!fits_workspace(need, b_.workspace, b_.workspace_size)) {
        complete_ = false;
        continue;
      }
      miopenConvAlgoPerf_t perf{};
      perf.fwd_algo = algo->id();
      perf.time = run(*algo, best_ms_);
      perf.memory = need;
      best_ms_ = std::min(best_ms_, double(perf.time));
      found_.push_back({perf, preference_rank(algo), algo});
    }
  }

  // A second run for the contenders when the best first run was short (see kRepeatBelowMs).
  void repeat_contenders() {
    if (best_ms_ >= kRepeatBelowMs) return;
    const double first_best = best_ms_;
    std::vector<Trial*> contenders;
    for (Trial& t : found_)
      if (t.perf.time < kContenderFactor * first_best) contenders.push_back(&t);
    if (contenders.size() < 2) return;
    for (Trial* t : contenders) {
      t->perf.time =
          std::min(t->perf.time, run(*t->algo, std::min(best_ms_, double(t->perf.time))));
      best_ms_ = std::min(best_ms_, double(t->perf.time));
    }
  }

  // True when every applicable algorithm was timed (none was left out for want of workspace).
  bool complete() const { return complete_; }

  // Fastest first, equal times in the order of preference.
  std::vector<miopenConvAlgoPerf_t> ranked() {
    std::sort(found_.begin(), found_.end(), [](const Trial& a, const Trial& b) {
      return a.perf.time != b.perf.time ? a.perf.time < b.perf.time : a.rank < b.rank;
    });
    std::vector<miopenConvAlgoPerf_t> out;
    out.reserve(found_.size());
    for (const Trial& t : found_) out.push_back(t.perf);
    return out;
  }

 private:
  // Milliseconds of one forward call. A model searches once per shape and may run each shape
  // only once, so the search must stay close to the cost of one call per algorithm. A run may
  // stop part-way once it is slower than bound_ms (the best time so far), and then reports its
  // estimate, which is above the bound.
  float run(const ConvAlgorithm& algo, double bound_ms) {
    return static_cast<float>(
        algo.time_forward(handle_, p_, b_.x, b_.w, b_.y, b_.workspace, bound_ms));
  }

  HandleState& handle_;
  const ConvProblem& p_;
  const SearchBuffers& b_;
  std::vector<Trial> found_;
  double best_ms_ = std::numeric_limits<double>::infinity();
  bool complete_ = true;
};

}  // namespace

std::string check_stored_results(const ConvProblem& p,
                                 const std::vector<miopenConvAlgoPerf_t>& stored) {
  for (size_t i = 0; i < stored.size(); ++i) {
    const miopenConvAlgoPerf_t& r = stored[i];
    const std::string which =
        "result " + std::to_string(i + 1) + " (algorithm " + std::to_string(int(r.fwd_algo)) + ")";
    const ConvAlgorithm* algo = find_conv_algorithm(int(r.fwd_algo));
    // The fastest one's plans are built in full, as its forward call needs them (the start-up
    // thread has usually built them); the others' from descriptors only.
    std::optional<size_t> need;
    if (algo && i == 0) {
      if (algo->applies(p)) need = algo->workspace_size(p);
    } else if (algo) {
      need = algo->checked_need(p);
    }
    if (!need) return which + " does not apply to this problem";
    if (*need != r.memory)
      return which + " gives a workspace of " + std::to_string(uint64_t(r.memory)) +
             " bytes, not the " + std::to_string(uint64_t(*need)) + " it needs";
  }
  return {};
}

SearchResult search_forward(HandleState& handle, const ConvProblem& p,
                            const SearchBuffers& buffers) {
  if (buffers.workspace) touch_pages(buffers.workspace, buffers.workspace_size);
  touch_pages(buffers.y, element_size(p.type) * size_t(p.n) * p.k * p.oh * p.ow);
  Search search(handle, p, buffers);
  search.run_trials();
  search.repeat_contenders();
  return {search.ranked(), search.complete()};
}

size_t largest_workspace(const ConvProblem& p) {
  size_t size = 0;
  for (const ConvAlgorithm* algo : conv_algorithms())  // builds each algorithm's plan
    if (algo->applies(p)) size = std::max(size, algo->workspace_size(p));
  return size;
}

}  // namespace miopen_cpu
