// The algorithm search: rounds of trials, the first in the problem's trial order, the later ones
// over the contenders, each run bounded by the best time so far; the ranking of each algorithm's
// fastest entry, near ties in the list's order; the check of a record against the library's own
// sizes.
#include "search.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "bf16.h"

namespace miopen_cpu {
namespace {

// The trials run in rounds, and each entry keeps its fastest run. On a shared machine a run is
// slowed by whatever else runs, never sped up, and most of all when the scheduler preempts one
// of its threads, which stalls the others at the next barrier for as long as the preemption
// lasts (several ms, many times a short convolution). A run during which no thread of the team
// was preempted (no involuntary context switch) is clean: its time is close to what the
// convolution costs on a quiet machine. The search's first run also meets the coldest caches
// and runs without a bound, so it may take up to twice its time.
//
// Round 1 times every entry. The later rounds time again the contenders, and how many depends
// on what a run costs:
// - a short problem (best under kShortMs) costs little to time again: round 2 takes every
//   entry within kContenderFactor of the best, the entry timed first and every entry whose run
//   was not clean; rounds 3 to kMaxRounds those within kCloseFactor of the best, where the order
//   is most easily decided by chance, and those within kContenderFactor without a clean run;
// - a longer one: round 2 takes the entries within kCloseFactor of the best, those whose run was
//   not clean (a preempted run may have taken any multiple of its time) and the entry timed
//   first if within kContenderFactor; later rounds those within kCloseFactor and those within
//   kContenderFactor without a clean run; the best itself runs again only in a close race (a
//   run can only lower its time, and beating it is the others' part).
// Each run is bounded by the best time so far and stops once it cannot beat it (TrialClock), so
// a losing run costs a few of its pieces. Entries within 5 % of the fastest count as equally
// fast (kTieFactor, search.h): separate processes' measurements do not tell them apart, so they
// rank in the list's order, and every process's record names the same one; the pick is then at
// most 5 % slower than the fastest. The figures behind these (the agreement of eight processes'
// records, the searches' cost in the first pass): bench/README.md, "Convolution library: the
// figures behind its rules" (the search's rounds).
constexpr int kMaxRounds = 3;
constexpr double kShortMs = 0.3;
constexpr double kContenderFactor = 2.0;
constexpr double kCloseFactor = 1.10;

// Involuntary context switches so far of the threads of the calling thread's OpenMP team, which
// run the convolutions (each thread counts its own: other threads of the process, e.g. a
// program's picture reader, do not count).
long team_preemptions() {
  long total = 0;
#pragma omp parallel reduction(+ : total)
  {
    rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) == 0) total += usage.ru_nivcsw;
  }
  return total;
}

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
  size_t need;                                            // the entry's algorithm's
  double time = std::numeric_limits<double>::infinity();  // its fastest run, ms
  bool clean = false;                                     // whether it has had a clean run
  int rank = 0;  // the entry's position in the list, which breaks ties
};

int list_position(const ConvEntry* e) {
  const auto& list = conv_entries();
  return static_cast<int>(std::find(list.begin(), list.end(), e) - list.begin());
}

class Search {
 public:
  Search(const ConvProblem& p, const SearchBuffers& b) : p_(p), b_(b) {}

  // Round 1: every allowed entry that applies and fits, in trial order, each bounded by the best
  // time so far. The first run has no bound and leaves the whole convolution in y; a later run
  // that stops part-way has rewritten only some of it, with the same values.
  void first_round(EntryMask allowed) {
    for (const ConvEntry* e : trial_order(p_, allowed)) {
      if (!e->need(p_)) continue;
      const size_t need = algorithm_need(p_, e->algo()).value_or(0);
      if (!fits_workspace(need, b_.workspace, b_.workspace_size)) {
        complete_ = false;
        continue;
      }
      Trial t{e, e->plan(p_), need};
      t.rank = list_position(e);
      run(t);
      found_.push_back(std::move(t));
    }
  }

  // Rounds 2 to kMaxRounds over the contenders (see kShortMs), each round in the order opposite
  // to the one before, so that no entry always runs right after the same other one.
  void later_rounds() {
    for (int round = 2; round <= kMaxRounds; ++round) {
      std::vector<Trial*> contenders = this->contenders(round);
      if (contenders.empty()) return;
      if (round % 2 == 0) std::reverse(contenders.begin(), contenders.end());
      for (Trial* t : contenders) run(*t);
    }
  }

  // True when every allowed entry that applies was timed (none was left out for want of
  // workspace).
  bool complete() const { return complete_; }

  // Each algorithm's fastest entry, fastest first, near ties in the list's order
  // (rank_with_ties).
  std::vector<RankedResult> ranked() const {
    std::vector<double> times;
    std::vector<int> positions;
    for (const Trial& t : found_) {
      times.push_back(t.time);
      positions.push_back(t.rank);
    }
    std::vector<RankedResult> out;
    for (const auto& [index, time] : rank_with_ties(times, positions)) {
      const Trial& t = found_[index];
      const bool seen = std::any_of(out.begin(), out.end(), [&](const RankedResult& r) {
        return r.perf.fwd_algo == t.entry->algo();
      });
      if (seen) continue;
      miopenConvAlgoPerf_t perf{};
      perf.fwd_algo = t.entry->algo();
      perf.time = static_cast<float>(time);
      perf.memory = t.need;
      out.push_back({perf, t.entry});
    }
    return out;
  }

 private:
  // The entries that run again in the given round (see kShortMs); none when the round would
  // change no rank.
  std::vector<Trial*> contenders(int round) {
    const double best = best_ms();
    const bool short_problem = best < kShortMs;
    std::vector<Trial*> out;
    int close_others = 0;  // entries within kCloseFactor of the best, the best aside
    for (size_t i = 0; i < found_.size(); ++i) {
      Trial& t = found_[i];
      const bool close = t.time <= kCloseFactor * best;
      const bool plausible = t.time <= kContenderFactor * best;
      const bool timed_first = round == 2 && i == 0;
      bool again = close || (!t.clean && (round == 2 || plausible));
      if (short_problem)
        again = again || (round == 2 && (plausible || timed_first));
      else
        again = again || (timed_first && plausible);
      if (again) out.push_back(&t);
      close_others += close && t.time > best;
    }
    if (!short_problem && close_others == 0)
      out.erase(
          std::remove_if(out.begin(), out.end(), [&](const Trial* t) { return t->time <= best; }),
          out.end());
    if (short_problem && out.size() < 2) out.clear();
    return out;
  }

  double best_ms() const {
    double best = std::numeric_limits<double>::infinity();
    for (const Trial& t : found_) best = std::min(best, t.time);
    return best;
  }

  // One forward call of t's plan, bounded by the best time so far: a run that cannot beat it
  // stops part-way and reports its estimate, which is above the bound (TrialClock).
  void run(Trial& t) {
    const long preempted = team_preemptions();
    TrialClock clock(t.plan->trial_work(), best_ms(), t.plan->trial_concurrency());
    t.plan->run({b_.x, b_.w, b_.y, 1.0f, 0.0f, b_.workspace}, &clock);
    t.time = std::min(t.time, clock.time_ms());
    t.clean = t.clean || team_preemptions() == preempted;
  }

  const ConvProblem& p_;
  const SearchBuffers& b_;
  std::vector<Trial> found_;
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
  search.first_round(allowed);
  search.later_rounds();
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
