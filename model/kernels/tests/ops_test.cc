// The kernels' arithmetic against the plain references.
#include "ops.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ops_isa.h"
#include "reference.h"

namespace detector::kernels {
namespace {

namespace ref = reference;

TEST(FastExp, RelativeErrorSmallOverTheWholeRange) {
  double worst = 0;
  float worst_x = 0;
  for (float x = -87.0f; x <= 88.0f; x += 0.0137f) {
    const double e = std::exp(static_cast<double>(x));
    const double err = std::abs(fast_exp(x) - e) / e;
    if (err > worst) worst = err, worst_x = x;
  }
  EXPECT_LT(worst, 4e-7) << "at x = " << worst_x;
  EXPECT_EQ(fast_exp(0.0f), 1.0f);
  // Outside the range it clamps instead of overflowing or going negative.
  EXPECT_TRUE(std::isfinite(fast_exp(1000.0f)));
  EXPECT_GE(fast_exp(-1000.0f), 0.0f);
  EXPECT_LT(fast_exp(-1000.0f), 1e-37f);
}

// The instruction-set cap (DETECTOR_KERNELS_ISA) lowers the level and never raises it; ctest
// runs this file once per level, and a cap that were ignored would leave the lower levels'
// loops untested on a machine that has AVX-512. A value that is none of the allowed ones is a
// typo: it is refused with a message naming it and them, never silently ignored.
TEST(Isa, HonoursTheCapFromTheEnvironment) {
  using isa::Level;
  const struct {
    const char* cap;
    Level supported, expected;
  } kept[] = {
      {nullptr, Level::kAvx512, Level::kAvx512},      {"", Level::kAvx2, Level::kAvx2},
      {"baseline", Level::kAvx512, Level::kBaseline}, {"avx2", Level::kAvx512, Level::kAvx2},
      {"avx2", Level::kBaseline, Level::kBaseline},   {"avx512", Level::kAvx2, Level::kAvx2},
      {"avx512", Level::kAvx512, Level::kAvx512},
  };
  for (const auto& c : kept) {
    EXPECT_EQ(isa::capped(c.supported, c.cap), c.expected)
        << "cap " << (c.cap ? c.cap : "(unset)") << ", supported " << static_cast<int>(c.supported);
  }
  for (const char* typo : {"avx3", "AVX2", "avx2 ", "sse2", "x86-64-v4"}) {
    try {
      isa::capped(Level::kAvx512, typo);
      ADD_FAILURE() << "accepted the cap \"" << typo << "\"";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(std::string("DETECTOR_KERNELS_ISA is \"") + typo + "\""),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("\"baseline\", \"avx2\" and \"avx512\""), std::string::npos)
          << message;
    }
  }

  // This process's own setting: none in the default run, one per level in the capped runs.
  const char* cap = std::getenv("DETECTOR_KERNELS_ISA");
  if (cap == nullptr) {
    EXPECT_EQ(isa::active(), isa::supported());
  } else if (std::strcmp(cap, "baseline") == 0) {
    EXPECT_EQ(isa::active(), Level::kBaseline);
  } else if (std::strcmp(cap, "avx2") == 0) {
    EXPECT_EQ(isa::active(), std::min(isa::supported(), Level::kAvx2));
  } else {
    EXPECT_EQ(isa::active(), isa::capped(isa::supported(), cap));
  }
}

// SiLU across its whole range, element by element against the double reference: relative
// error, since the values near zero and far left are tiny. Includes the points where the
// exponential's range reduction and underflow change regime, and the special values.
TEST(BiasAct, SiluRelativeErrorAcrossTheRange) {
  std::vector<float> x;
  for (float v = -100.0f; v <= 100.0f; v += 0.00731f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-45f, -87.0f, -87.01f, -86.99f, -88.0f, -88.8f,
                  88.0f, 89.0f, 1e30f, -1e30f, std::numeric_limits<float>::infinity()}) {
    x.push_back(v);
  }
  // Odd length: the last vector is partial.
  if (x.size() % 16 == 0) x.push_back(0.5f);
  const std::vector<float> zero_bias(1, 0.0f);
  const auto expected = ref::bias_act(x, zero_bias, 1, 1, static_cast<int64_t>(x.size()), true);
  std::vector<float> y = x;
  bias_act(y.data(), zero_bias.data(), 1, 1, static_cast<int64_t>(y.size()), true);
  for (size_t i = 0; i < x.size(); ++i) {
    const double e = expected[i];
    // Where exp(x) underflows (x < -87, |silu| < 1.4e-36) only an absolute bound makes sense.
    const double tol = std::max(1e-6 * std::abs(e), 1e-35);
    ASSERT_TRUE(y[i] == e || std::abs(y[i] - e) <= tol)  // == for the infinity
        << "silu(" << x[i] << ") = " << y[i] << ", expected " << e;
    ASSERT_EQ(std::signbit(y[i]), std::signbit(expected[i])) << "silu(" << x[i] << ")";
  }
  // NaN propagates; silu(-inf) = -inf x 0 is NaN, as in the reference.
  for (float v :
       {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    std::vector<float> one(17, v);
    bias_act(one.data(), zero_bias.data(), 1, 1, 17, true);
    for (float r : one) EXPECT_TRUE(std::isnan(r)) << "silu(" << v << ") = " << r;
  }
}

struct BiasCase {
  int64_t batch, channels, plane;
};

TEST(BiasAct, MatchesReference) {
  // Odd sizes, batch above 1, and planes large enough to run on several threads.
  const BiasCase cases[] = {{1, 1, 1},  {2, 3, 7},  {1, 13, 101}, {3, 5, 33},
                            {1, 4, 16}, {1, 3, 17}, {2, 2, 31},   {1, 16, 160 * 160}};
  for (const BiasCase& c : cases) {
    for (bool silu : {false, true}) {
      std::ostringstream what;
      what << "batch " << c.batch << " channels " << c.channels << " plane " << c.plane << " silu "
           << silu;
      // Past +-90 SiLU saturates to x or 0: the exponential's clamping must not show.
      auto y = test_support::random_values(c.batch * c.channels * c.plane, 1, -100.0f, 100.0f);
      for (size_t i = 0; i < y.size(); i += 3) y[i] *= 0.05f;  // plenty near zero too
      const auto bias = test_support::random_values(c.channels, 2, -2.0f, 2.0f);
      const auto expected = ref::bias_act(y, bias, c.batch, c.channels, c.plane, silu);
      bias_act(y.data(), bias.data(), c.batch, c.channels, c.plane, silu);
      EXPECT_EQ(
          test_support::check_close("kernel output", what.str(), y.data(), expected, {1e-6, 1e-6}),
          "");
    }
  }
}

TEST(Add, MatchesReference) {
  for (int64_t count : {1, 17, 100003}) {
    const auto a = test_support::random_values(count, 3, -5, 5),
               b = test_support::random_values(count, 4, -5, 5);
    std::vector<float> expected(count), dst(count, NAN);
    for (int64_t i = 0; i < count; ++i) expected[i] = a[i] + b[i];
    add(a.data(), b.data(), dst.data(), count);
    EXPECT_EQ(test_support::check_close("kernel output", "count " + std::to_string(count),
                                        dst.data(), expected, {0, 0}),
              "");
  }
}

struct ConcatCase {
  int64_t batch, plane;
  std::vector<int64_t> channels;
};

TEST(Concat, MatchesReference) {
  const ConcatCase cases[] = {
      {1, 1, {1}},    {1, 9, {3, 13}},        {2, 5, {2, 1, 5}},
      {3, 7, {1, 1}}, {1, 80 * 80, {64, 64}}, {2, 40 * 40, {32, 64, 16, 8}}};
  for (const ConcatCase& c : cases) {
    std::ostringstream what;
    what << "batch " << c.batch << " plane " << c.plane << " sources " << c.channels.size();
    std::vector<std::vector<float>> srcs;
    std::vector<const float*> ptrs;
    int64_t total = 0;
    for (size_t i = 0; i < c.channels.size(); ++i) {
      srcs.push_back(test_support::random_values(c.batch * c.channels[i] * c.plane, 10 + i, -1, 1));
      total += c.channels[i];
    }
    for (const auto& s : srcs) ptrs.push_back(s.data());
    std::vector<float> dst(c.batch * total * c.plane, NAN);
    concat(ptrs.data(), c.channels.data(), static_cast<int>(ptrs.size()), dst.data(), c.batch,
           c.plane);
    EXPECT_EQ(test_support::check_close("kernel output", what.str(), dst.data(),
                                        ref::concat(srcs, c.channels, c.batch, c.plane), {0, 0}),
              "");
  }
}

// The graph executor may place a source in its slice of the destination (batch 1): such a
// source is left as it is, and the others are copied around it. The slices of the sources in
// place are made read-only, so that writing them (a copy onto itself) crashes the test.
TEST(Concat, SourcesAlreadyInTheirSlice) {
  const int64_t plane = 32 * 32;  // one page per channel; large enough for several threads
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(page % (plane * sizeof(float)), 0u) << "page size " << page;
  const std::vector<int64_t> channels = {16, 8, 32, 3, 8};
  // Which sources are in place; the first row has none, the last all.
  const std::vector<std::vector<bool>> placements = {{false, false, false, false, false},
                                                     {true, false, true, false, false},
                                                     {false, true, false, true, true},
                                                     {true, true, true, true, true}};
  for (const auto& in_place : placements) {
    std::ostringstream what;
    what << "in place:";
    for (bool p : in_place) what << " " << p;
    std::vector<std::vector<float>> srcs;
    int64_t total = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
      srcs.push_back(test_support::random_values(channels[i] * plane, 30 + i, -1, 1));
      total += channels[i];
    }
    const auto expected = ref::concat(srcs, channels, 1, plane);
    const size_t bytes = total * plane * sizeof(float);
    void* memory = nullptr;
    ASSERT_EQ(posix_memalign(&memory, page, bytes), 0);
    float* dst = static_cast<float*>(memory);
    std::fill(dst, dst + total * plane, NAN);
    std::vector<const float*> ptrs;
    int64_t offset = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
      if (in_place[i]) {
        std::copy(srcs[i].begin(), srcs[i].end(), dst + offset);
        ASSERT_EQ(mprotect(dst + offset, srcs[i].size() * sizeof(float), PROT_READ), 0);
        ptrs.push_back(dst + offset);
      } else {
        ptrs.push_back(srcs[i].data());
      }
      offset += channels[i] * plane;
    }
    concat(ptrs.data(), channels.data(), static_cast<int>(ptrs.size()), dst, 1, plane);
    EXPECT_EQ(test_support::check_close("kernel output", what.str(), dst, expected, {0, 0}), "");
    ASSERT_EQ(mprotect(dst, bytes, PROT_READ | PROT_WRITE), 0);
    free(memory);
  }
}

struct PoolCase {
  int64_t planes, height, width;
  int kernel, stride, pad;
};

TEST(MaxPool2d, MatchesReference) {
  const PoolCase cases[] = {{1, 5, 5, 5, 1, 2},   {3, 20, 20, 5, 1, 2},  // the network's pooling
                            {2, 7, 9, 3, 2, 1},   {1, 4, 4, 2, 2, 0},   {1, 1, 1, 1, 1, 0},
                            {2, 13, 11, 3, 3, 1}, {1, 6, 6, 4, 1, 2},   {1, 3, 8, 3, 1, 1},
                            {64, 40, 40, 5, 1, 2}};
  for (const PoolCase& c : cases) {
    // All values negative: a zero from the padding would win if it were counted.
    for (float hi : {1.0f, -0.5f}) {
      std::ostringstream what;
      what << "planes " << c.planes << " " << c.height << "x" << c.width << " kernel " << c.kernel
           << " stride " << c.stride << " pad " << c.pad << " max value " << hi;
      const auto src = test_support::random_values(c.planes * c.height * c.width, 5, -3.0f, hi);
      const auto expected =
          ref::max_pool2d(src, c.planes, c.height, c.width, c.kernel, c.stride, c.pad);
      const int64_t oh = (c.height + 2 * c.pad - c.kernel) / c.stride + 1;
      const int64_t ow = (c.width + 2 * c.pad - c.kernel) / c.stride + 1;
      ASSERT_EQ(static_cast<size_t>(c.planes * oh * ow), expected.size());
      std::vector<float> dst(expected.size(), NAN);
      max_pool2d(src.data(), dst.data(), c.planes, c.height, c.width, c.kernel, c.stride, c.pad, oh,
                 ow);
      EXPECT_EQ(
          test_support::check_close("kernel output", what.str(), dst.data(), expected, {0, 0}), "");
    }
  }
}

TEST(UpsampleNearest, MatchesReference) {
  const int64_t cases[][4] = {
      {1, 1, 1, 2}, {3, 5, 7, 2}, {2, 4, 3, 3}, {1, 2, 2, 1}, {128, 20, 20, 2}};
  for (const auto& c : cases) {
    std::ostringstream what;
    what << "planes " << c[0] << " " << c[1] << "x" << c[2] << " scale " << c[3];
    const auto src = test_support::random_values(c[0] * c[1] * c[2], 6, -1, 1);
    const auto expected = ref::upsample_nearest(src, c[0], c[1], c[2], static_cast<int>(c[3]));
    std::vector<float> dst(expected.size(), NAN);
    upsample_nearest(src.data(), dst.data(), c[0], c[1], c[2], static_cast<int>(c[3]));
    EXPECT_EQ(test_support::check_close("kernel output", what.str(), dst.data(), expected, {0, 0}),
              "");
  }
}

struct DetectCase {
  int num_classes;
  int64_t batch;
  std::vector<ref::Level> levels;
};

TEST(YoloLevel, MatchesReference) {
  const DetectCase cases[] = {
      {80, 1, {{8, 8, 8}, {4, 4, 16}, {2, 2, 32}}},
      {3, 2, {{5, 7, 8}, {3, 4, 16}, {2, 2, 32}}},  // odd grids, batch 2, few classes
      {1, 1, {{1, 1, 32}}},
      {80, 1, {{80, 80, 8}, {40, 40, 16}, {20, 20, 32}}},  // the network at 640 x 640
      // Rows of exactly one, two and just under three 16-channel blocks; grids whose cell
      // count is not a multiple of 16, one of more than one 256-cell run.
      {11, 1, {{21, 19, 8}, {3, 5, 16}}},
      {27, 2, {{17, 17, 16}}},
      {42, 1, {{9, 2, 8}}},
  };
  const int num_anchors = 3;
  for (const DetectCase& c : cases) {
    std::ostringstream what;
    what << c.num_classes << " classes, batch " << c.batch << ", " << c.levels.size() << " levels";
    const int64_t outputs = 5 + c.num_classes;
    std::vector<std::vector<float>> heads;
    int64_t rows = 0;
    for (size_t l = 0; l < c.levels.size(); ++l) {
      const auto& lv = c.levels[l];
      heads.push_back(test_support::random_values(
          c.batch * num_anchors * outputs * lv.height * lv.width, 20 + l, -8, 8));
      // Saturated sigmoids, signed zero and the exponential's underflow boundary too.
      const float extremes[] = {-100.0f, 100.0f, -0.0f, -87.5f, 30.0f};
      for (size_t i = 0; i < heads.back().size(); i += 7) heads.back()[i] = extremes[i % 5];
      rows += num_anchors * lv.height * lv.width;
    }
    const auto anchors = test_support::random_values(c.levels.size() * num_anchors * 2, 7, 5, 300);
    const auto expected =
        ref::yolo_detect(heads, c.levels, anchors, num_anchors, c.num_classes, c.batch);
    std::vector<float> dst(c.batch * rows * outputs, NAN);
    int64_t offset = 0;
    for (size_t l = 0; l < c.levels.size(); ++l) {
      const auto& lv = c.levels[l];
      yolo_level(heads[l].data(), anchors.data() + l * num_anchors * 2, num_anchors, c.num_classes,
                 c.batch, lv.height, lv.width, lv.stride, dst.data(), rows, offset);
      offset += num_anchors * lv.height * lv.width;
    }
    // Box centres are (2 s - 0.5 + cell) x stride: near cell 0 the subtraction cancels and
    // leaves the stride times s's rounding, a few 1e-6 pixels.
    EXPECT_EQ(
        test_support::check_close("kernel output", what.str(), dst.data(), expected, {1e-5, 1e-5}),
        "");
  }
}

}  // namespace
}  // namespace detector::kernels
