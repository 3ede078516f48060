// The algorithm search: trials in the problem's trial order, each bounded by the best time so
// far, a second run for the close contenders of a short problem, and the ranking of each
// algorithm's fastest entry; the check of a record against the library's own sizes.
#include "search.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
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
  const ConvEntry* entry;
  std::shared_ptr<const ConvPlan> plan;
  size_t need;  // the entry's algorithm's
  float time;
  int rank;  // the entry's position in the list, which breaks ties
};

int list_position(const ConvEntry* e) {
  const auto& list = conv_entries();
  return static_cast<int>(std::find(list.begin(), list.end(), e) - list.begin());
}

class Search {
 public:
  Search(const ConvProblem& p, const SearchBuffers& b) : p_(p), b_(b) {}

  // Timed in trial order, each run bounded by the best time so far. The first run has no bound
  // and leaves the whole convolution in y; a later run that stops part-way has rewritten only
  // some of it, with the same values.
  void run_trials(EntryMask allowed) {
    for (const ConvEntry* e : trial_order(p_, allowed)) {
      if (!e->need(p_)) continue;
      const size_t need = algorithm_need(p_, e->algo()).value_or(0);
      if (!fits_workspace(need, b_.workspace, b_.workspace_size)) {
        complete_ = false;
        continue;
      }
      Trial t{e, e->plan(p_), need, 0.0f, list_position(e)};
      t.time = run(*t.plan, best_ms_);
      best_ms_ = std::min(best_ms_, double(t.time));
      found_.push_back(std::move(t));
    }
  }

  // A second run for the contenders when the best first run was short (see kRepeatBelowMs).
  void repeat_contenders() {
    if (best_ms_ >= kRepeatBelowMs) return;
    const double first_best = best_ms_;
    std::vector<Trial*> contenders;
    for (Trial& t : found_)
      if (t.time < kContenderFactor * first_best) contenders.push_back(&t);
    if (contenders.size() < 2) return;
    for (Trial* t : contenders) {
      t->time = std::min(t->time, run(*t->plan, std::min(best_ms_, double(t->time))));
      best_ms_ = std::min(best_ms_, double(t->time));
    }
  }

  // True when every allowed entry that applies was timed (none was left out for want of
  // workspace).
  bool complete() const { return complete_; }

  // Each algorithm's fastest entry, fastest first, equal times in the list's order.
  std::vector<RankedResult> ranked() {
    std::sort(found_.begin(), found_.end(), [](const Trial& a, const Trial& b) {
      return a.time != b.time ? a.time < b.time : a.rank < b.rank;
    });
    std::vector<RankedResult> out;
    for (const Trial& t : found_) {
      const bool seen = std::any_of(out.begin(), out.end(), [&](const RankedResult& r) {
        return r.perf.fwd_algo == t.entry->algo();
      });
      if (seen) continue;
      miopenConvAlgoPerf_t perf{};
      perf.fwd_algo = t.entry->algo();
      perf.time = t.time;
      perf.memory = t.need;
      out.push_back({perf, t.entry});
    }
    return out;
  }

 private:
  // Milliseconds of one forward call. A model searches once per shape and may run each shape
  // only once, so the search must stay close to the cost of one call per entry. A run may
  // stop part-way once it is slower than bound_ms (the best time so far), and then reports its
  // estimate, which is above the bound.
  float run(const ConvPlan& plan, double bound_ms) {
    TrialClock clock(plan.trial_work(), bound_ms);
    plan.run({b_.x, b_.w, b_.y, 1.0f, 0.0f, b_.workspace}, &clock);
    return static_cast<float>(clock.time_ms());
  }

  const ConvProblem& p_;
  const SearchBuffers& b_;
  std::vector<Trial> found_;
  double best_ms_ = std::numeric_limits<double>::infinity();
  bool complete_ = true;
};

}  // namespace

std::string check_record(const ConvProblem& p, const std::vector<RankedResult>& stored) {
  if (stored.empty()) return "no results";
  const RankedResult& first = stored.front();
  const std::string which = "result 1 (" + std::string(first.entry->name()) + ")";
  if (!first.entry->need(p)) return which + " does not apply to this problem";
  const size_t need = algorithm_need(p, first.perf.fwd_algo).value_or(0);
  if (need != first.perf.memory)
    return which + " gives a workspace of " + std::to_string(uint64_t(first.perf.memory)) +
           " bytes, not the " + std::to_string(uint64_t(need)) + " its algorithm needs";
  return {};
}

SearchResult search_forward(const ConvProblem& p, const SearchBuffers& buffers, EntryMask allowed) {
  if (buffers.workspace) touch_pages(buffers.workspace, buffers.workspace_size);
  touch_pages(buffers.y, element_size(p.type) * size_t(p.n) * p.k * p.oh * p.ow);
  Search search(p, buffers);
  search.run_trials(allowed);
  search.repeat_contenders();
  return {search.ranked(), search.complete()};
}

namespace {

// The needs of the algorithms that apply to p.
std::vector<size_t> algorithm_needs(const ConvProblem& p) {
  std::vector<size_t> needs;
  for (miopenConvFwdAlgorithm_t algo :
       {miopenConvolutionFwdAlgoDirect, miopenConvolutionFwdAlgoGEMM,
        miopenConvolutionFwdAlgoWinograd})
    if (const std::optional<size_t> need = algorithm_need(p, algo)) needs.push_back(*need);
  return needs;
}

}  // namespace

size_t largest_workspace(const ConvProblem& p) {
  const std::vector<size_t> needs = algorithm_needs(p);
  return needs.empty() ? 0 : *std::max_element(needs.begin(), needs.end());
}

size_t smallest_workspace(const ConvProblem& p) {
  const std::vector<size_t> needs = algorithm_needs(p);
  return needs.empty() ? SIZE_MAX : *std::min_element(needs.begin(), needs.end());
}

}  // namespace miopen_cpu
