// The search's timing: the trial clock that lets a run stop once it is slower than the best so
// far, and the search itself on problems where the losing algorithms stop part-way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "../src/conv_problem.h"
#include "../src/search.h"
#include "conv_reference.h"
#include "conv_runner.h"

namespace miopen_test {
namespace {

using miopen_cpu::TrialClock;

// A fake run on `threads` threads: each takes the next piece until none is left or the clock
// says stop; piece i sleeps sleep_ms[i] (at least that long) and counts as that much work.
// Returns the number of pieces that ran.
size_t run_pieces(TrialClock& clock, const std::vector<int>& sleep_ms, int threads) {
  std::atomic<size_t> next{0}, ran{0};
  auto worker = [&] {
    for (size_t i; !clock.stopped() && (i = next++) < sleep_ms.size();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms[i]));
      ++ran;
      clock.piece_done(sleep_ms[i]);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  return ran;
}

// Whatever the bound, the reported time is never below what the whole run takes at least (its
// sleeps spread over its threads), and a run stops only with work left and once it cannot end
// within its bound: past it, or projected past it once every thread has finished a piece, so a
// run well over the bound stops after its first pieces.
TEST(TrialClock, StopsOnceItCannotBeatTheBoundAndNeverUnderstatesTheWholeRun) {
  const double kNever = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<int> sleep_ms;
    double bound_ms;
    int threads;
    bool stops;
    size_t most_pieces;  // that may run when it stops
  };
  const std::vector<int> eight(8, 2);
  const Case cases[] = {
      {"unbounded", {2, 2, 2}, kNever, 1, false, 3},
      {"bound below the first piece", {2, 2, 2, 2}, 0.0, 1, true, 1},
      {"uneven pieces", {1, 4, 2, 6}, 0.0, 1, true, 1},
      {"bound beyond the run", {1, 1}, 1e6, 1, false, 2},
      {"single piece past the bound", {3}, 0.0, 1, false, 1},  // nothing left to skip
      {"pieces on two threads, unbounded", {2, 2, 2, 2, 2, 2}, kNever, 2, false, 6},
      {"pieces on two threads, stopped", eight, 0.0, 2, true, 3},
      {"twice the bound: stops on its projection", eight, 9.0, 1, true, 2},
      {"on two threads: once each has finished a piece", eight, 5.0, 2, true, 4},
      {"within the bound", eight, 1e3, 2, false, 8},
  };
  for (const Case& c : cases) {
    int64_t total = 0;
    for (int ms : c.sleep_ms) total += ms;
    TrialClock clock(total, c.bound_ms, c.threads);
    const size_t ran = run_pieces(clock, c.sleep_ms, c.threads);
    EXPECT_EQ(clock.stopped(), c.stops) << c.name;
    EXPECT_EQ(ran < c.sleep_ms.size(), c.stops) << c.name;
    EXPECT_LE(ran, c.most_pieces) << c.name;
    if (c.stops) {
      EXPECT_GT(clock.time_ms(), c.bound_ms) << c.name;
    }
    EXPECT_GE(clock.time_ms(), double(total) / c.threads) << c.name;
  }
}

// Times within 5 % of the fastest of their group count as equal: such entries rank in the
// list's order (so that separate processes name the same one) and report the group's fastest
// time (so that the ranking stays fastest first); the group starts at its fastest entry.
TEST(Ranking, NearTiesGoInTheListsOrder) {
  struct Case {
    const char* name;
    std::vector<double> times;
    std::vector<int> positions;
    std::vector<size_t> order;
    std::vector<double> reported;
  };
  const Case cases[] = {
      {"apart: fastest first", {3.0, 1.0, 2.0}, {0, 1, 2}, {1, 2, 0}, {1.0, 2.0, 3.0}},
      {"equal: the list's order", {2.0, 2.0}, {5, 1}, {1, 0}, {2.0, 2.0}},
      {"within 5 %: the list's order", {1.04, 1.0}, {0, 3}, {0, 1}, {1.0, 1.0}},
      {"beyond 5 %: fastest first", {1.06, 1.0}, {0, 3}, {1, 0}, {1.0, 1.06}},
      {"a group reaches 5 % past its fastest, no further",
       {1.0, 1.045, 1.09},
       {2, 1, 0},
       {1, 0, 2},
       {1.0, 1.0, 1.09}},
  };
  for (const Case& c : cases) {
    const auto ranked = miopen_cpu::rank_with_ties(c.times, c.positions);
    std::vector<size_t> order;
    std::vector<double> reported;
    for (const auto& [index, time] : ranked) {
      order.push_back(index);
      reported.push_back(time);
    }
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

// Problems where some algorithm loses clearly and stops part-way: GEMM unfolding many blocks
// behind Direct, Direct and Winograd in many bands behind GEMM on pointwise problems (GEMM is
// timed first there), Winograd in bands behind Direct; the contenders run again in later rounds,
// bounded likewise. The search still reports every algorithm that applies with a time and its
// workspace, fastest first, and leaves the whole convolution in y (filled with NaN before),
// whichever algorithm ran first and whichever stopped. (The test process's find database starts
// empty and the problems differ, so every search runs.)
TEST(Search, BoundedTrialsKeepEveryResultAndTheWholeOutput) {
  const ConvCase cases[] = {
      {"first layer", 1, 3, 448, 448, 16, 6, 6, 2, 2, 1, 1},
      {"pointwise, many bands", 1, 32, 160, 160, 32, 1, 1, 1, 0, 1, 1},
      {"pointwise, batch of two", 2, 16, 96, 96, 48, 1, 1, 1, 0, 1, 1},
      {"3x3, many bands", 1, 16, 192, 192, 16, 3, 3, 1, 1, 1, 1},
      {"3x3 strided, ragged channels", 1, 24, 161, 150, 40, 3, 3, 2, 1, 1, 1},
  };
  for (const ConvCase& t : cases) {
    SCOPED_TRACE(t.describe());
    UniqueHandle handle = make_handle();
    ConvRunner runner(handle.get());
    runner.set(t);
    size_t need = 0;
    ASSERT_EQ(runner.workspace_size(&need), miopenStatusSuccess);
    std::vector<char> ws(need);
    const std::vector<float> x = random_values(t.x_size(), 1), w = random_values(t.w_size(), 2);

    std::set<int> applicable;
    for (miopenConvFwdAlgorithm_t algo :
         {miopenConvolutionFwdAlgoGEMM, miopenConvolutionFwdAlgoDirect,
          miopenConvolutionFwdAlgoWinograd}) {
      std::vector<float> y(t.y_size());
      if (runner.forward(algo, t, x.data(), w.data(), y.data(), ws.data(), need) ==
          miopenStatusSuccess)
        applicable.insert(algo);
    }

    std::vector<float> y(t.y_size(), std::nanf(""));
    miopenConvAlgoPerf_t perf[4];
    int returned = 0;
    ASSERT_EQ(runner.find(x.data(), w.data(), y.data(), 4, &returned, perf, ws.data(), need),
              miopenStatusSuccess);
    std::set<int> found;
    for (int i = 0; i < returned; ++i) {
      found.insert(perf[i].fwd_algo);
      EXPECT_GT(perf[i].time, 0.0f) << i;
      EXPECT_LE(perf[i].memory, need) << i;
      if (i > 0) {
        EXPECT_LE(perf[i - 1].time, perf[i].time) << i;
      }
    }
    EXPECT_EQ(found, applicable);
    // Winograd may have rewritten bands of y with its own rounding.
    const std::string mismatch = check_close("y after the search", t.describe(), y,
                                             reference_conv(t, x, w, {}), kWinogradTolerance);
    EXPECT_TRUE(mismatch.empty()) << mismatch;
  }
}

}  // namespace
}  // namespace miopen_test
