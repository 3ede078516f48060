// The kernels' arithmetic against the plain references.
#include "ops.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ops_isa.h"
#include "reference.h"

namespace detector::kernels {
namespace {

namespace ref = reference;
using test_support::check_close;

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

// The values of a test tensor of element type T (bfloat16: rounded by the reference), and back.
std::vector<bfloat16> to_bf16(const std::vector<float>& v) {
  std::vector<bfloat16> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i].bits = ref::bfloat16_bits(v[i]);
  return out;
}

std::vector<float> widen(const std::vector<bfloat16>& v) {
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = ref::bfloat16_value(v[i].bits);
  return out;
}

std::vector<float> values(const std::vector<bfloat16>& v) { return widen(v); }

template <typename T>
std::vector<T> make(const std::vector<float>& v);
template <>
std::vector<float> make(const std::vector<float>& v) {
  return v;
}
template <>
std::vector<bfloat16> make(const std::vector<float>& v) {
  return to_bf16(v);
}
std::vector<float> values(const std::vector<float>& v) { return v; }

// The graph executor may place a source in its slice of the destination (batch 1): such a
// source is left as it is, and the others are copied around it. The slices of the sources in
// place are made read-only, so that writing them (a copy onto itself) crashes the test. A
// plane is one page of either element type, so that an address computed in the wrong unit
// lands in another channel's slice.
template <typename T>
void check_sources_already_in_their_slice() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const int64_t plane = static_cast<int64_t>(page / sizeof(T));
  const std::vector<int64_t> channels = {16, 8, 32, 3, 8};
  // Which sources are in place; the first row has none, the last all.
  const std::vector<std::vector<bool>> placements = {{false, false, false, false, false},
                                                     {true, false, true, false, false},
                                                     {false, true, false, true, true},
                                                     {true, true, true, true, true}};
  for (const auto& in_place : placements) {
    std::ostringstream what;
    what << sizeof(T) << "-byte elements, in place:";
    for (bool p : in_place) what << " " << p;
    std::vector<std::vector<T>> srcs;
    std::vector<std::vector<float>> srcs_values;
    int64_t total = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
      srcs.push_back(make<T>(test_support::random_values(channels[i] * plane, 30 + i, -1, 1)));
      srcs_values.push_back(values(srcs.back()));
      total += channels[i];
    }
    const auto expected = ref::concat(srcs_values, channels, 1, plane);
    const size_t bytes = total * plane * sizeof(T);
    void* memory = nullptr;
    ASSERT_EQ(posix_memalign(&memory, page, bytes), 0);
    T* dst = static_cast<T*>(memory);
    std::memset(dst, 0xFF, bytes);  // NaN in either type
    std::vector<const T*> ptrs;
    int64_t offset = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
      if (in_place[i]) {
        std::copy(srcs[i].begin(), srcs[i].end(), dst + offset);
        ASSERT_EQ(mprotect(dst + offset, srcs[i].size() * sizeof(T), PROT_READ), 0);
        ptrs.push_back(dst + offset);
      } else {
        ptrs.push_back(srcs[i].data());
      }
      offset += channels[i] * plane;
    }
    concat(ptrs.data(), channels.data(), static_cast<int>(ptrs.size()), dst, 1, plane);
    EXPECT_EQ(check_close("kernel output", what.str(),
                          values(std::vector<T>(dst, dst + total * plane)), expected, {0, 0}),
              "");
    ASSERT_EQ(mprotect(dst, bytes, PROT_READ | PROT_WRITE), 0);
    free(memory);
  }
}

TEST(Concat, SourcesAlreadyInTheirSlice) {
  check_sources_already_in_their_slice<float>();
  check_sources_already_in_their_slice<bfloat16>();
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

// Every level of c through yolo_level into one output of `rows` rows per image (NaN where no
// level wrote).
template <typename T>
std::vector<float> detect_levels(const DetectCase& c, const std::vector<std::vector<T>>& heads,
                                 const std::vector<float>& anchors, int num_anchors, int64_t rows) {
  std::vector<float> dst(c.batch * rows * (5 + c.num_classes), NAN);
  int64_t offset = 0;
  for (size_t l = 0; l < c.levels.size(); ++l) {
    const auto& lv = c.levels[l];
    yolo_level(heads[l].data(), anchors.data() + l * num_anchors * 2, num_anchors, c.num_classes,
               c.batch, lv.height, lv.width, lv.stride, dst.data(), rows, offset);
    offset += num_anchors * lv.height * lv.width;
  }
  return dst;
}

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
    const std::vector<float> dst = detect_levels(c, heads, anchors, num_anchors, rows);
    // Box centres are (2 s - 0.5 + cell) x stride: near cell 0 the subtraction cancels and
    // leaves the stride times s's rounding, a few 1e-6 pixels.
    EXPECT_EQ(
        test_support::check_close("kernel output", what.str(), dst.data(), expected, {1e-5, 1e-5}),
        "");
  }
}

// bfloat16 feature maps: the same operations, loading exactly, computing in float32 and
// rounding once. Inputs are bfloat16 values; the references run on them in float.

float bits_float(uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The float32 pre-activations of a bfloat16 bias_act: y + bias[channel], added in float32.
std::vector<float> preactivations(const std::vector<float>& y, const std::vector<float>& bias,
                                  int64_t batch, int64_t channels, int64_t plane) {
  std::vector<float> out(y.size());
  for (int64_t i = 0; i < batch * channels; ++i) {
    for (int64_t j = 0; j < plane; ++j) out[i * plane + j] = y[i * plane + j] + bias[i % channels];
  }
  return out;
}

// Where exp(x) is no longer a normal float, SiLU is -0 (its exact value is above -1.5e-36).
constexpr float kSiluUnderflow = -87.0f;

// "" when every bfloat16 SiLU got[i] of the float32 pre-activation pre[i] is within one unit in
// the last place of the correctly rounded exact value (in double), with its sign: adjacent
// bfloat16 values of one sign differ by 1 in their bits, and +-0 count as one value. NaN where
// the exact value is NaN (a NaN input, or -infinity x 0); +-infinity exactly where the input
// is one; -0 below kSiluUnderflow. A flushed denormal result is off by its whole magnitude.
std::string check_silu_bf16(const std::string& case_text, const std::vector<float>& pre,
                            const std::vector<bfloat16>& got) {
  const auto order = [](uint16_t bits) {
    return (bits & 0x8000) ? -static_cast<int>(bits & 0x7FFF) : static_cast<int>(bits);
  };
  size_t bad = 0, first = 0;
  uint16_t first_expected = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double x = pre[i];
    const double exact = x * ref::sigmoid(x);
    uint16_t e = ref::bfloat16_nearest(exact);
    const uint16_t g = got[i].bits;
    const bool g_nan = (g & 0x7FFF) > 0x7F80;
    bool ok;
    if (std::isnan(exact)) {
      ok = g_nan;
    } else if (std::isinf(x)) {
      ok = g == e;
    } else if (x < kSiluUnderflow) {
      e = 0x8000;
      ok = g == e;
    } else {
      ok = !g_nan && std::abs(order(g) - order(e)) <= 1 && (g & 0x8000) == (e & 0x8000);
    }
    if (!ok && bad++ == 0) first = i, first_expected = e;
  }
  if (bad == 0) return "";
  uint32_t in;
  std::memcpy(&in, &pre[first], sizeof in);
  std::ostringstream s;
  s.precision(9);
  s << "bfloat16 SiLU off by more than one unit in " << bad << " of " << got.size() << " for "
    << case_text << "; first at index " << first << ": silu(" << pre[first] << ", bits 0x"
    << std::hex << in << ") gave 0x" << got[first].bits << ", expected 0x" << first_expected;
  return s.str();
}

// The rounding's edge cases (common/tests) through the cast at every level: to_bfloat16 (ops.h)
// and cast_bfloat16; at the AVX-512 level both conversions (integers, and the avx512_bf16
// instruction where the CPU has it), each case alone in full vectors and tails, and all
// together in one array.
TEST(Bfloat16, CastRoundsEdgeCasesToNearestEven) {
  using bf16_reference::kRoundingCases;
  std::vector<float> all;
  std::vector<uint16_t> all_expected;
  for (const auto& c : kRoundingCases) {
    const float v = bits_float(c.in);
    EXPECT_EQ(to_bfloat16(v).bits, c.out) << "to_bfloat16: " << c.what;
    std::vector<bfloat16> dst(37);
    cast_bfloat16(std::vector<float>(37, v).data(), dst.data(), 37);
    for (const bfloat16& d : dst) ASSERT_EQ(d.bits, c.out) << "cast_bfloat16: " << c.what;
    all.push_back(v);
    all_expected.push_back(c.out);
  }
  const auto check_all = [&](const std::string& how, const std::vector<bfloat16>& got) {
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(got[i].bits, all_expected[i]) << how << ": " << kRoundingCases[i].what;
    }
  };
  std::vector<bfloat16> dst(all.size());
  cast_bfloat16(all.data(), dst.data(), static_cast<int64_t>(all.size()));
  check_all("cast_bfloat16", dst);
#if defined(__x86_64__)
  if (isa::supported() == isa::Level::kAvx512) {
    for (bool native : {false, true}) {
      if (native && !isa::has_avx512_bf16()) continue;
      std::fill(dst.begin(), dst.end(), bfloat16{0x1234});
      isa::cast_avx512(all.data(), dst.data(), static_cast<int64_t>(all.size()), native);
      check_all(native ? "avx512_bf16" : "AVX-512 integers", dst);
    }
  }
#endif
}

// Every kind of bit pattern, denormals and NaNs among them.
TEST(Bfloat16, CastMatchesReferenceOnRandomBits) {
  const size_t count = (1 << 18) + 11;
  std::vector<float> src(count);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    uint32_t bits = static_cast<uint32_t>(state >> 32);
    if (i % 4 == 1) bits &= 0x807FFFFF;  // denormals and zeros
    if (i % 4 == 2) bits |= 0x7F800000;  // NaNs and infinities
    src[i] = bits_float(bits);
  }
  std::vector<uint16_t> expected(count);
  for (size_t i = 0; i < count; ++i) expected[i] = ref::bfloat16_bits(src[i]);
  const auto check = [&](const std::string& how, const std::vector<bfloat16>& got) {
    size_t bad = 0;
    for (size_t i = 0; i < count; ++i) {
      if (got[i].bits != expected[i] && bad++ < 3) {
        uint32_t in;
        std::memcpy(&in, &src[i], sizeof in);
        ADD_FAILURE() << how << ": float bits 0x" << std::hex << in << " gave 0x" << got[i].bits
                      << ", expected 0x" << expected[i];
      }
    }
    EXPECT_EQ(bad, 0u) << how;
  };
  std::vector<bfloat16> dst(count);
  cast_bfloat16(src.data(), dst.data(), static_cast<int64_t>(count));
  check("cast_bfloat16", dst);
#if defined(__x86_64__)
  if (isa::supported() == isa::Level::kAvx512) {
    for (bool native : {false, true}) {
      if (native && !isa::has_avx512_bf16()) continue;
      isa::cast_avx512(src.data(), dst.data(), static_cast<int64_t>(count), native);
      check(native ? "avx512_bf16" : "AVX-512 integers", dst);
    }
  }
#endif
}

TEST(Bfloat16, BiasActMatchesReference) {
  // Around the 16- and 32-value vectors of the AVX-512 rows, and the network's 20 x 20 rows.
  const BiasCase cases[] = {{1, 1, 1},  {2, 3, 7},  {1, 13, 101}, {1, 3, 17},  {1, 2, 31},
                            {1, 1, 32}, {2, 2, 33}, {1, 3, 65},   {1, 2, 400}, {1, 16, 160 * 160}};
  for (const BiasCase& c : cases) {
    for (bool silu : {false, true}) {
      std::ostringstream what;
      what << "bfloat16, batch " << c.batch << " channels " << c.channels << " plane " << c.plane
           << " silu " << silu;
      auto values = test_support::random_values(c.batch * c.channels * c.plane, 1, -100.0f, 100.0f);
      for (size_t i = 0; i < values.size(); i += 3) values[i] *= 0.05f;
      // Denormal feature values: the avx512_bf16 conversion would flush them.
      for (size_t i = 5; i < values.size(); i += 97) values[i] = bits_float(0x00012345);
      auto y = to_bf16(values);
      const auto bias = test_support::random_values(c.channels, 2, -2.0f, 2.0f);
      // SiLU: its contract on the float32 pre-activations; the plain bias: the float32 sum the
      // kernel rounds (bit for bit: one rounding of an exact float32 addition).
      const auto pre = preactivations(widen(y), bias, c.batch, c.channels, c.plane);
      const auto exact = ref::bias_act(widen(y), bias, c.batch, c.channels, c.plane, silu);
      bias_act(y.data(), bias.data(), c.batch, c.channels, c.plane, silu);
      if (silu) {
        EXPECT_EQ(check_silu_bf16(what.str(), pre, y), "");
      } else {
        EXPECT_EQ(
            check_close("kernel output", what.str(), widen(y), ref::round_bfloat16(exact), {0, 0}),
            "");
      }
    }
  }
}

// The bfloat16 SiLU's contract (check_silu_bf16) for every bfloat16 input, one channel per
// bias of a table: biases that are not bfloat16 values, ones whose sums with inputs near their
// negation land in the float32 denormals (results a flushing conversion would zero), ones
// whose sums overflow to infinity, infinities and NaN. Rows of 65,536 + 13 values, so that the
// tails run too. At the AVX-512 level the row loops with both roundings as well.
TEST(Bfloat16, SiluWithinOneUnitForEveryInput) {
  const float biases[] = {0.0f,
                          1.5f,
                          -0.7f,
                          0.1f,
                          -3.3f,
                          bits_float(0x00812345),
                          -bits_float(0x00812345),
                          bits_float(0x0000F00F),
                          3.0e38f,
                          -3.0e38f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  const int64_t channels = std::size(biases), plane = 65536 + 13;
  std::vector<bfloat16> x(channels * plane);
  for (int64_t i = 0; i < channels * plane; ++i) x[i].bits = static_cast<uint16_t>(i % plane);
  const std::vector<float> bias(std::begin(biases), std::end(biases));
  const auto pre = preactivations(widen(x), bias, 1, channels, plane);
  using Rows = void (*)(bfloat16*, const float*, int64_t, int64_t);
  std::vector<std::pair<std::string, Rows>> loops = {
      {"bias_act",
       [](bfloat16* y, const float* b, int64_t c, int64_t n) { bias_act(y, b, 1, c, n, true); }}};
#if defined(__x86_64__)
  if (isa::active() == isa::Level::kAvx512) {
    loops.push_back({"AVX-512 integers", [](bfloat16* y, const float* b, int64_t c, int64_t n) {
                       for (int64_t i = 0; i < c; ++i)
                         isa::silu_row_avx512(y + i * n, b[i], n, false);
                     }});
    if (isa::has_avx512_bf16()) {
      loops.push_back({"avx512_bf16", [](bfloat16* y, const float* b, int64_t c, int64_t n) {
                         for (int64_t i = 0; i < c; ++i)
                           isa::silu_row_avx512(y + i * n, b[i], n, true);
                       }});
    }
  }
#endif
  for (const auto& [name, rows] : loops) {
    std::vector<bfloat16> y = x;
    rows(y.data(), bias.data(), channels, plane);
    EXPECT_EQ(check_silu_bf16(name, pre, y), "");
  }
}

// dst = a + b in element type T (bfloat16: the float32 sum of the values, rounded once), with
// a denormal summand, and zero and denormal sums among normal ones (the avx512_bf16 conversion
// would flush the denormals): b = -a, and b = -a one bfloat16 step away at 1e-38.
template <typename T>
void check_add(const std::string& type) {
  for (int64_t count : {1, 17, 31, 32, 33, 65, 100003}) {
    auto a = test_support::random_values(count, 3, -5, 5);
    auto b = test_support::random_values(count, 4, -5, 5);
    a[0] = bits_float(0x00400000);
    for (int64_t i = 1; i < count; i += 7) b[i] = -a[i];
    for (int64_t i = 4; i < count; i += 7) a[i] = 1e-38f, b[i] = -bits_float(0x00D90000);
    const auto at = make<T>(a), bt = make<T>(b);
    const auto av = values(at), bv = values(bt);
    std::vector<float> exact(count);
    for (int64_t i = 0; i < count; ++i) exact[i] = av[i] + bv[i];
    std::vector<T> dst = make<T>(std::vector<float>(count, NAN));
    add(at.data(), bt.data(), dst.data(), count);
    EXPECT_EQ(check_close("kernel output", type + ", count " + std::to_string(count), values(dst),
                          values(make<T>(exact)), {0, 0}),
              "");
  }
}

TEST(Add, MatchesReference) {
  check_add<float>("float32");
  check_add<bfloat16>("bfloat16");
}

// Special values among normal ones, at changing lanes of the 16- and 32-value vectors and of
// their tails: the bias and the sum bit for bit (a NaN as any NaN: which operand's payload
// survives a sum of two is the processor's choice), SiLU by its contract; at the AVX-512
// level both roundings.
TEST(Bfloat16, SpecialValuesAmongNormalOnes) {
  const struct {
    uint16_t bits;
    const char* what;
  } kSpecials[] = {{0x7FC0, "quiet NaN"},
                   {0xFF81, "signalling NaN"},
                   {0x7F80, "+infinity"},
                   {0xFF80, "-infinity"},
                   {0x0000, "+0"},
                   {0x8000, "-0"},
                   {0x0001, "smallest denormal"},
                   {0x807F, "largest negative denormal"},
                   {0x0080, "smallest normal"},
                   {0x7F7F, "largest finite"}};
  using Row = void (*)(bfloat16*, float, int64_t);
  using Sum = void (*)(const bfloat16*, const bfloat16*, bfloat16*, int64_t);
  struct Loops {
    std::string name;
    Row bias, silu;
    Sum add;
  };
  std::vector<Loops> loops = {
      {"public", [](bfloat16* y, float b, int64_t n) { bias_act(y, &b, 1, 1, n, false); },
       [](bfloat16* y, float b, int64_t n) { bias_act(y, &b, 1, 1, n, true); },
       [](const bfloat16* a, const bfloat16* b, bfloat16* d, int64_t n) { add(a, b, d, n); }}};
#if defined(__x86_64__)
  if (isa::active() == isa::Level::kAvx512) {
    loops.push_back({"AVX-512 integers",
                     [](bfloat16* y, float b, int64_t n) { isa::bias_row_avx512(y, b, n, false); },
                     [](bfloat16* y, float b, int64_t n) { isa::silu_row_avx512(y, b, n, false); },
                     [](const bfloat16* a, const bfloat16* b, bfloat16* d, int64_t n) {
                       isa::add_avx512(a, b, d, n, false);
                     }});
    if (isa::has_avx512_bf16()) {
      loops.push_back({"avx512_bf16",
                       [](bfloat16* y, float b, int64_t n) { isa::bias_row_avx512(y, b, n, true); },
                       [](bfloat16* y, float b, int64_t n) { isa::silu_row_avx512(y, b, n, true); },
                       [](const bfloat16* a, const bfloat16* b, bfloat16* d, int64_t n) {
                         isa::add_avx512(a, b, d, n, true);
                       }});
    }
  }
#endif
  const auto same_bits = [](const std::vector<bfloat16>& got, const std::vector<float>& exact) {
    for (size_t i = 0; i < got.size(); ++i) {
      const uint16_t e = ref::bfloat16_bits(exact[i]);
      const bool nan = std::isnan(exact[i]);
      if (nan ? !std::isnan(ref::bfloat16_value(got[i].bits)) : got[i].bits != e) {
        std::ostringstream s;
        s << "index " << i << ": got 0x" << std::hex << got[i].bits << ", expected 0x" << e;
        return s.str();
      }
    }
    return std::string();
  };
  for (const Loops& l : loops) {
    for (int64_t n : {15, 16, 31, 32, 33, 47, 65}) {
      for (const auto& sp : kSpecials) {
        const std::string what = l.name + ", " + sp.what + ", " + std::to_string(n) + " values";
        auto x = to_bf16(test_support::random_values(n, 12, -4, 4));
        for (int64_t i = n % 5; i < n; i += 5) x[i].bits = sp.bits;
        // The partner: the special's negation (zero, infinity minus infinity), its neighbour
        // (denormal differences) and normal values.
        auto other = to_bf16(test_support::random_values(n, 13, -4, 4));
        for (int64_t i = 0; i < n; ++i) {
          if (i % 3 == 0) other[i].bits = x[i].bits ^ 0x8000;
          if (i % 3 == 1) other[i].bits = (x[i].bits ^ 0x8000) + 1;
        }
        const auto xv = widen(x), ov = widen(other);
        for (float b : {1.5f, -1.2e-38f}) {
          std::vector<float> exact(n);
          for (int64_t i = 0; i < n; ++i) exact[i] = xv[i] + b;
          auto y = x;
          l.bias(y.data(), b, n);
          EXPECT_EQ(same_bits(y, exact), "") << "bias " << b << ", " << what;
          y = x;
          l.silu(y.data(), b, n);
          EXPECT_EQ(check_silu_bf16("bias " + std::to_string(b) + ", " + what,
                                    preactivations(xv, {b}, 1, 1, n), y),
                    "");
        }
        std::vector<float> exact(n);
        for (int64_t i = 0; i < n; ++i) exact[i] = xv[i] + ov[i];
        std::vector<bfloat16> dst(n, bfloat16{0x1234});
        l.add(x.data(), other.data(), dst.data(), n);
        EXPECT_EQ(same_bits(dst, exact), "") << "add, " << what;
      }
    }
  }
}

// The whole float range through the AVX-512 loops, with and without the avx512_bf16
// instructions: the same bits (denormal inputs included, which the instruction flushes).
TEST(Bfloat16, Avx512ConversionsAgree) {
#if defined(__x86_64__)
  if (isa::supported() != isa::Level::kAvx512 || !isa::has_avx512_bf16()) {
    GTEST_SKIP() << "needs AVX-512 with avx512_bf16";
  }
  auto values = test_support::random_values(4099, 8, -10.0f, 10.0f);
  for (size_t i = 0; i < values.size(); i += 7) values[i] = bits_float(0x00011111 * (i % 100));
  for (size_t i = 3; i < values.size(); i += 11) values[i] = -values[i] * 1e-37f;
  const auto x = to_bf16(values);
  const auto other = to_bf16(test_support::random_values(values.size(), 9, -1e-37f, 1e-37f));
  const int64_t n = static_cast<int64_t>(x.size());
  const auto run = [&](bool native, int op) {
    std::vector<bfloat16> y = x;
    if (op == 0) isa::silu_row_avx512(y.data(), 0.0f, n, native);
    if (op == 1) isa::bias_row_avx512(y.data(), 1e-38f, n, native);
    if (op == 2) isa::add_avx512(x.data(), other.data(), y.data(), n, native);
    return widen(y);
  };
  for (int op = 0; op < 3; ++op) {
    EXPECT_EQ(
        check_close("native", "op " + std::to_string(op), run(true, op), run(false, op), {0, 0}),
        "");
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

TEST(Bfloat16, ConcatPoolUpsampleAreExact) {
  for (const ConcatCase& c :
       {ConcatCase{2, 5, {2, 1, 5}}, ConcatCase{1, 80 * 80, {64, 64}}, ConcatCase{1, 9, {3, 13}}}) {
    std::vector<std::vector<float>> srcs;
    std::vector<std::vector<bfloat16>> srcs16;
    std::vector<const bfloat16*> ptrs;
    int64_t total = 0;
    for (size_t i = 0; i < c.channels.size(); ++i) {
      srcs16.push_back(
          to_bf16(test_support::random_values(c.batch * c.channels[i] * c.plane, 10 + i, -1, 1)));
      srcs.push_back(widen(srcs16.back()));
      total += c.channels[i];
    }
    for (const auto& s16 : srcs16) ptrs.push_back(s16.data());
    std::vector<bfloat16> dst(c.batch * total * c.plane, bfloat16{0x7FC0});
    concat(ptrs.data(), c.channels.data(), static_cast<int>(ptrs.size()), dst.data(), c.batch,
           c.plane);
    EXPECT_EQ(check_close("concat", "bfloat16, plane " + std::to_string(c.plane), widen(dst),
                          ref::concat(srcs, c.channels, c.batch, c.plane), {0, 0}),
              "");
  }
  // The network's pooling, other windows at stride 1 (the AVX-512 loop: rows of one, two
  // and three vectors, 2 pad = kernel, no pad), and strides 2 and 3 (the portable loop).
  for (const PoolCase& c :
       {PoolCase{3, 20, 20, 5, 1, 2}, PoolCase{1, 5, 5, 5, 1, 2}, PoolCase{1, 6, 6, 4, 1, 2},
        PoolCase{1, 3, 8, 3, 1, 1}, PoolCase{2, 9, 37, 3, 1, 0}, PoolCase{1, 1, 1, 1, 1, 0},
        PoolCase{2, 40, 40, 5, 1, 2}, PoolCase{2, 7, 9, 3, 2, 1}, PoolCase{2, 13, 11, 3, 3, 1}}) {
    auto src16 = to_bf16(test_support::random_values(c.planes * c.height * c.width, 5, -3, -0.5f));
    // Denormals and zeros must come out unchanged (the native conversion would flush them).
    for (size_t i = 3; i < src16.size(); i += 11) src16[i].bits = (i % 2) ? 0x0005 : 0x8000;
    const auto expected =
        ref::max_pool2d(widen(src16), c.planes, c.height, c.width, c.kernel, c.stride, c.pad);
    const int64_t oh = (c.height + 2 * c.pad - c.kernel) / c.stride + 1;
    const int64_t ow = (c.width + 2 * c.pad - c.kernel) / c.stride + 1;
    std::vector<bfloat16> dst(expected.size(), bfloat16{0x7FC0});
    max_pool2d(src16.data(), dst.data(), c.planes, c.height, c.width, c.kernel, c.stride, c.pad, oh,
               ow);
    EXPECT_EQ(check_close("max_pool2d",
                          "bfloat16, " + std::to_string(c.height) + "x" + std::to_string(c.width) +
                              " kernel " + std::to_string(c.kernel),
                          widen(dst), expected, {0, 0}),
              "");
  }
  // Widths around the 8-element vector of the portable doubling loop and the 16-value one of
  // the AVX-512 loop.
  const int64_t up_cases[][4] = {{1, 1, 1, 2},     {3, 5, 7, 2},  {2, 3, 17, 2}, {2, 4, 3, 3},
                                 {128, 20, 20, 2}, {2, 3, 33, 2}, {1, 2, 40, 2}};
  for (const auto& c : up_cases) {
    const auto src16 = to_bf16(test_support::random_values(c[0] * c[1] * c[2], 6, -1, 1));
    const auto expected =
        ref::upsample_nearest(widen(src16), c[0], c[1], c[2], static_cast<int>(c[3]));
    std::vector<bfloat16> dst(expected.size(), bfloat16{0x7FC0});
    upsample_nearest(src16.data(), dst.data(), c[0], c[1], c[2], static_cast<int>(c[3]));
    EXPECT_EQ(
        check_close("upsample_nearest",
                    "bfloat16, width " + std::to_string(c[2]) + " scale " + std::to_string(c[3]),
                    widen(dst), expected, {0, 0}),
        "");
  }
}

TEST(Bfloat16, YoloLevelMatchesReference) {
  const DetectCase cases[] = {
      {80, 1, {{80, 80, 8}, {40, 40, 16}, {20, 20, 32}}},
      {3, 2, {{5, 7, 8}, {3, 4, 16}, {2, 2, 32}}},
      {11, 1, {{21, 19, 8}, {3, 5, 16}}},
      {42, 1, {{9, 2, 8}}},
  };
  const int num_anchors = 3;
  for (const DetectCase& c : cases) {
    std::ostringstream what;
    what << "bfloat16, " << c.num_classes << " classes, batch " << c.batch << ", "
         << c.levels.size() << " levels";
    const int64_t outputs = 5 + c.num_classes;
    std::vector<std::vector<bfloat16>> heads;
    std::vector<std::vector<float>> values;
    int64_t rows = 0;
    for (size_t l = 0; l < c.levels.size(); ++l) {
      const auto& lv = c.levels[l];
      auto v = test_support::random_values(c.batch * num_anchors * outputs * lv.height * lv.width,
                                           20 + l, -8, 8);
      const float extremes[] = {-100.0f, 100.0f, -0.0f, -87.5f, 30.0f};
      for (size_t i = 0; i < v.size(); i += 7) v[i] = extremes[i % 5];
      heads.push_back(to_bf16(v));
      values.push_back(widen(heads.back()));
      rows += num_anchors * lv.height * lv.width;
    }
    const auto anchors = test_support::random_values(c.levels.size() * num_anchors * 2, 7, 5, 300);
    std::vector<double> sensitivity;
    const auto expected = ref::yolo_detect(values, c.levels, anchors, num_anchors, c.num_classes,
                                           c.batch, &sensitivity);
    const std::vector<float> dst = detect_levels(c, heads, anchors, num_anchors, rows);
    // Each sigmoid within 2^-12 relative of the exact one (the AVX-512 level's shorter
    // evaluation; the others compute as the float32 head), plus the float32 arithmetic of the
    // rows (1e-6 relative); below -87 the sigmoid is 0 (exactly, below 1.7e-38).
    std::vector<double> scale(expected.size()), exact(expected.begin(), expected.end());
    for (size_t i = 0; i < scale.size(); ++i) {
      scale[i] = sensitivity[i] + 1e-6 * 4096 * std::abs(expected[i]);
    }
    EXPECT_EQ(test_support::check_close("kernel output", what.str(), dst.data(), dst.size(), exact,
                                        scale, {1e-37, 1.0 / 4096}),
              "");
  }
}

}  // namespace
}  // namespace detector::kernels
