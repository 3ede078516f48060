// "tvm.contrib.miopen.conv2d.forward": results against the plain reference convolution, the
// search on a miss with its report, the silent hit with the stored algorithm and workspace size,
// the cache key, eviction, failures and argument refusals.
#include <gtest/gtest.h>
#include <miopen/miopen.h>
#include <tvm/runtime/logging.h>
#include <tvm/runtime/registry.h>

#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "conv_test_util.h"
#include "miopen_utils.h"

namespace {

using conv_test::Conv;
using conv_test::ConvTensors;
using conv_test::CountSearches;
using conv_test::ErrorOf;
using conv_test::Forward;
using conv_test::OnNewThread;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using tvm::contrib::miopen::ConvEntry;
using tvm::contrib::miopen::MIOpenThreadEntry;

ConvEntry& ThreadConvEntry() { return MIOpenThreadEntry::ThreadLocal()->conv_entry; }

// Runs the forward routine and compares y with the reference.
void ForwardAndCheck(const Conv& p, ConvTensors& t) {
  t.y.Fill(std::numeric_limits<float>::quiet_NaN());
  Forward(p, t);
  EXPECT_EQ(conv_test::CheckForward(p, t.y.data, t.x.data.data(), t.w.data.data()), "");
}

std::string MiopenErrorText(miopenStatus_t status) {
  return std::string("miopen error: ") + miopenGetErrorString(status);
}

// A tensor with the shape of `like` and elements of `type`, its bytes zero. Not copyable: the
// view points into itself.
struct TypedTensor {
  std::vector<int64_t> shape;
  std::vector<uint8_t> bytes;
  DLTensor tensor;
  TypedTensor(const DLTensor& like, DLDataType type)
      : shape(like.shape, like.shape + like.ndim), tensor(like) {
    size_t count = 1;
    for (int64_t d : shape) count *= static_cast<size_t>(d);
    bytes.resize(count * type.bits / 8 * type.lanes);
    tensor.data = bytes.data();
    tensor.shape = shape.data();
    tensor.dtype = type;
  }
  TypedTensor(const TypedTensor&) = delete;
  TypedTensor& operator=(const TypedTensor&) = delete;
  DLTensor* get() { return &tensor; }
};

// Calls the forward routine for p on the given tensors.
void ForwardOn(const Conv& p, int data_type, DLTensor* x, DLTensor* w, DLTensor* y) {
  conv_test::Routine(conv_test::kForwardName)(p.mode, data_type, p.pad_h, p.pad_w, p.stride_h,
                                              p.stride_w, p.dil_h, p.dil_w, p.groups, x, w, y);
}

//                      n  c  h   w   k kh kw ph pw sh sw dh dw g mode
const Conv kBase = {1, 3, 9, 11, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 0};

TEST(ForwardRoutine, BothRoutinesAreRegistered) {
  EXPECT_NE(tvm::runtime::Registry::Get(conv_test::kForwardName), nullptr);
  EXPECT_NE(tvm::runtime::Registry::Get(conv_test::kOutputShapeName), nullptr);
}

TEST(ForwardRoutine, MatchesReferenceOnMissAndHit) {
  const Conv cases[] = {
      // n  c   h   w   k  kh kw ph pw sh sw dh dw  g mode
      kBase,
      {2, 13, 7, 5, 23, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0},   // 1x1, batch 2, odd channels
      {1, 3, 20, 20, 16, 6, 6, 2, 2, 2, 2, 1, 1, 1, 0},  // the network's first layer, small
      {1, 4, 12, 10, 6, 3, 3, 2, 1, 1, 1, 2, 2, 1, 0},   // dilation 2, uneven padding
      {1, 3, 10, 12, 4, 1, 3, 0, 1, 2, 1, 1, 1, 1, 0},   // rectangular kernel, uneven stride
      {1, 1, 5, 5, 1, 5, 5, 2, 2, 1, 1, 1, 1, 1, 0},     // one channel, kernel as large as input
      {2, 6, 13, 13, 4, 5, 5, 2, 2, 1, 1, 1, 1, 1, 0},   // 5x5 kernel, batch 2
      {1, 8, 9, 9, 6, 3, 3, 1, 1, 1, 1, 1, 1, 2, 2},     // two groups
      {2, 6, 8, 8, 6, 3, 3, 1, 1, 2, 2, 1, 1, 6, 3},     // depthwise
      {1, 12, 7, 9, 9, 1, 1, 0, 0, 1, 1, 1, 1, 3, 2},    // three groups, 1x1
  };
  for (const Conv& p : cases) {
    SCOPED_TRACE(testing::PrintToString(p));
    ConvTensors t(p);
    ForwardAndCheck(p, t);  // searches
    ForwardAndCheck(p, t);  // uses the stored algorithm
  }
}

TEST(ForwardRoutine, HonoursTensorByteOffsets) {
  const Conv p = kBase;
  ConvTensors t(p);
  // Move each tensor's data 3 floats into a larger buffer and point at it with byte_offset.
  std::vector<float> x_buffer(3, 7.0f), w_buffer(3, 7.0f), y_buffer(3, 7.0f);
  x_buffer.insert(x_buffer.end(), t.x.data.begin(), t.x.data.end());
  w_buffer.insert(w_buffer.end(), t.w.data.begin(), t.w.data.end());
  y_buffer.resize(3 + t.y.data.size(), std::numeric_limits<float>::quiet_NaN());
  t.x.tensor.data = x_buffer.data();
  t.w.tensor.data = w_buffer.data();
  t.y.tensor.data = y_buffer.data();
  for (DLTensor* tensor : {t.x.get(), t.w.get(), t.y.get()})
    tensor->byte_offset = 3 * sizeof(float);

  for (int call = 0; call < 2; ++call) {  // miss, then hit
    Forward(p, t);
    const std::vector<float> y(y_buffer.begin() + 3, y_buffer.end());
    EXPECT_EQ(conv_test::CheckForward(p, y, t.x.data.data(), t.w.data.data()), "");
    EXPECT_EQ(y_buffer[0], 7.0f);  // nothing written before the offset
  }
}

// The report of a miss: one line with the count and the chosen number, then one per result,
// each with the runtime's prefix; the best result is stored and used.
TEST(ForwardRoutine, MissSearchesAndReportsHitIsSilent) {
  OnNewThread([] {
    const Conv p = kBase;
    ConvTensors t(p);
    CaptureStderr();
    ForwardAndCheck(p, t);
    const std::string log = GetCapturedStderr();

    const std::string prefix = R"(\[\d\d:\d\d:\d\d\] [^ ]*conv_forward\.cc:\d+: )";
    const std::regex head(prefix + R"(\tMIOpen Found (\d+) fwd algorithms, choosing (\d+))");
    const std::regex result(prefix + R"(\t\t(\d+)\) (\S+) - time: ([-+0-9.e]+), Memory: (\d+))");
    const std::vector<std::string> lines = conv_test::LinesWith(log, "");
    ASSERT_GE(lines.size(), 2u) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, head)) << lines[0];
    const size_t count = std::stoul(m[1]);
    const int chosen = std::stoi(m[2]);
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, 4u);
    ASSERT_EQ(lines.size(), 1 + count) << log;

    const char* const names[] = {"miopenConvolutionFwdAlgoGEMM", "miopenConvolutionFwdAlgoDirect",
                                 "miopenConvolutionFwdAlgoFFT", "miopenConvolutionFwdAlgoWinograd"};
    size_t best_memory = 0;
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(std::regex_match(lines[1 + i], m, result)) << lines[1 + i];
      EXPECT_EQ(std::stoul(m[1]), i);
      EXPECT_GE(std::stod(m[3]), 0.0);
      if (i == 0) {
        ASSERT_LT(chosen, 4);
        EXPECT_EQ(m[2], names[chosen]);
        best_memory = std::stoull(m[4]);
      }
    }

    ConvEntry& entry = ThreadConvEntry();
    ASSERT_EQ(entry.perf_cache.size(), 1u);
    ASSERT_TRUE(entry.perf_cache.contains(p.key()));
    const ConvEntry::PerfFwdResultParams stored = entry.perf_cache.get(p.key());
    EXPECT_EQ(static_cast<int>(stored.fwd_algo), chosen);
    EXPECT_EQ(stored.memory, best_memory);
    EXPECT_EQ(static_cast<int>(entry.fwd_algo), chosen);
    EXPECT_EQ(entry.mode, miopenConvolution);
    EXPECT_EQ(entry.data_type, miopenFloat);
    EXPECT_EQ(entry.device.device_type, kDLROCM);
    EXPECT_EQ(entry.device.device_id, 0);

    const size_t workspace_size = entry.workspace_size;
    CaptureStderr();
    ForwardAndCheck(p, t);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(entry.perf_cache.size(), 1u);
    EXPECT_EQ(entry.workspace_size, workspace_size);
  });
}

// A hit passes the stored algorithm and the stored workspace size to the convolution, whatever
// the thread's workspace is: changing the stored entry changes what runs.
TEST(ForwardRoutine, HitRunsStoredAlgorithmWithStoredWorkspaceSize) {
  OnNewThread([] {
    const Conv p = {1, 8, 12, 12, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 0};
    ConvTensors t(p);
    Forward(p, t);
    ConvEntry& entry = ThreadConvEntry();
    const ConvEntry::PerfFwdResultParams best = entry.perf_cache.get(p.key());

    // An algorithm number no library implements: the convolution refuses it, nothing searches.
    entry.perf_cache.put(p.key(), {static_cast<miopenConvFwdAlgorithm_t>(4), 0});
    CaptureStderr();
    const std::string error = ErrorOf([&] { Forward(p, t); });
    const std::string log = GetCapturedStderr();  // the library may say why it refused
    EXPECT_EQ(CountSearches(log), 0u) << log;
    EXPECT_NE(error.find("Check failed: e == miopenStatusSuccess"), std::string::npos) << error;
    EXPECT_NE(error.find(MiopenErrorText(miopenStatusNotImplemented)), std::string::npos) << error;
    EXPECT_EQ(static_cast<int>(entry.fwd_algo), 4);

    // A stored need above the thread's workspace reserves it before the convolution.
    const size_t larger = entry.workspace_size + 4096;
    entry.perf_cache.put(p.key(), {best.fwd_algo, larger});
    ForwardAndCheck(p, t);
    EXPECT_EQ(entry.workspace_size, larger);
    EXPECT_EQ(entry.fwd_algo, best.fwd_algo);

    // Each algorithm the library runs for this problem, stored with its workspace size.
    size_t query = 0;
    ASSERT_EQ(miopenConvolutionForwardGetWorkSpaceSize(MIOpenThreadEntry::ThreadLocal()->handle,
                                                       entry.filter_desc, entry.input_desc,
                                                       entry.conv_desc, entry.output_desc, &query),
              miopenStatusSuccess);
    int refused_for_size = 0;
    for (int algo : {0, 1, 2, 3, 5}) {
      entry.perf_cache.put(p.key(), {static_cast<miopenConvFwdAlgorithm_t>(algo), query});
      t.y.Fill(std::numeric_limits<float>::quiet_NaN());
      const std::string algo_error = ErrorOf([&] { Forward(p, t); });
      if (algo_error.empty()) {
        EXPECT_EQ(conv_test::CheckForward(p, t.y.data, t.x.data.data(), t.w.data.data()), "")
            << "algorithm " << algo;
        EXPECT_EQ(static_cast<int>(entry.fwd_algo), algo);
      } else {
        EXPECT_NE(algo_error.find(MiopenErrorText(miopenStatusNotImplemented)), std::string::npos)
            << "algorithm " << algo << ": " << algo_error;
      }
      // Stored with no workspace, an algorithm that needs one is refused although the thread
      // holds a large workspace: the stored size is what the convolution is given.
      entry.perf_cache.put(p.key(), {static_cast<miopenConvFwdAlgorithm_t>(algo), 0});
      const std::string small_error = ErrorOf([&] { Forward(p, t); });
      if (!algo_error.empty()) continue;
      if (!small_error.empty()) {
        ++refused_for_size;
        EXPECT_NE(small_error.find(MiopenErrorText(miopenStatusBadParm)), std::string::npos)
            << "algorithm " << algo << ": " << small_error;
      }
    }
    // A 3x3 convolution over 8 channels: at least one algorithm (im2col at least) needs room.
    EXPECT_GT(refused_for_size, 0);
  });
}

// Every one of the 19 key values tells configurations apart; the documented key is stored.
TEST(ForwardRoutine, KeySeparatesShapesAndParameters) {
  OnNewThread([] {
    std::vector<Conv> variants;
    auto vary = [&variants](auto change) {
      Conv p = kBase;
      change(p);
      variants.push_back(p);
    };
    vary([](Conv&) {});
    vary([](Conv& p) { p.n = 2; });
    vary([](Conv& p) { p.c = 4; });
    vary([](Conv& p) { p.h = 10; });
    vary([](Conv& p) { p.w = 12; });
    vary([](Conv& p) { p.k = 7; });
    vary([](Conv& p) { p.kh = 1; });
    vary([](Conv& p) { p.kw = 5; });
    vary([](Conv& p) { p.pad_h = 0; });
    vary([](Conv& p) { p.pad_w = 2; });
    vary([](Conv& p) { p.stride_h = 2; });
    vary([](Conv& p) { p.stride_w = 3; });
    vary([](Conv& p) { p.dil_h = 2; });
    vary([](Conv& p) { p.dil_w = 2; });
    vary([](Conv& p) { p.c = 4, p.k = 6, p.groups = 2, p.mode = 2; });
    vary([](Conv& p) { p.c = 4, p.k = 6, p.groups = 1, p.mode = 2; });  // differs in n_group only

    ConvEntry& entry = ThreadConvEntry();
    CaptureStderr();
    for (size_t i = 0; i < variants.size(); ++i) {
      const Conv& p = variants[i];
      ConvTensors t(p);
      Forward(p, t);
      EXPECT_EQ(entry.perf_cache.size(), i + 1) << p;
      EXPECT_TRUE(entry.perf_cache.contains(p.key())) << p;
    }
    EXPECT_EQ(CountSearches(GetCapturedStderr()), variants.size());
  });
}

// Mode and data type are not part of the key: a call that differs only there is a hit (no
// search, no report); where the library cannot run it, its status surfaces from the check.
TEST(ForwardRoutine, ModeAndDataTypeShareTheEntry) {
  OnNewThread([] {
    const Conv p = kBase;
    ConvTensors t(p);
    Forward(p, t);
    ConvEntry& entry = ThreadConvEntry();
    const ConvEntry::PerfFwdResultParams stored = entry.perf_cache.get(p.key());

    struct Case {
      int mode;
      int data_type;
      DLDataType element_type;  // of the tensors, as the data type describes it
      miopenStatus_t status;    // what the library answers for the convolution
    };
    const DLDataType kFloat32{kDLFloat, 32, 1};
    const Case cases[] = {
        // one group: an ordinary convolution
        {miopenGroupConv, miopenFloat, kFloat32, miopenStatusSuccess},
        {miopenDepthwise, miopenFloat, kFloat32, miopenStatusSuccess},
        {miopenConvolution, miopenHalf, DLDataType{kDLFloat, 16, 1}, miopenStatusNotImplemented},
        {miopenConvolution, miopenInt32, DLDataType{kDLInt, 32, 1}, miopenStatusNotImplemented},
        {miopenTranspose, miopenFloat, kFloat32, miopenStatusNotImplemented},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + " data type " + std::to_string(c.data_type));
      Conv q = p;
      q.mode = c.mode;
      t.y.Fill(std::numeric_limits<float>::quiet_NaN());
      TypedTensor x(*t.x.get(), c.element_type), w(*t.w.get(), c.element_type),
          y(*t.y.get(), c.element_type);
      const bool float32 = c.data_type == miopenFloat;
      CaptureStderr();
      const std::string error = ErrorOf([&] {
        ForwardOn(q, c.data_type, float32 ? t.x.get() : x.get(), float32 ? t.w.get() : w.get(),
                  float32 ? t.y.get() : y.get());
      });
      const std::string log = GetCapturedStderr();  // the library may say why it refused
      EXPECT_EQ(CountSearches(log), 0u) << log;
      if (c.status == miopenStatusSuccess) {
        EXPECT_EQ(log, "");
      }
      EXPECT_EQ(static_cast<int>(entry.mode), c.mode);
      EXPECT_EQ(static_cast<int>(entry.data_type), c.data_type);
      EXPECT_EQ(entry.fwd_algo, stored.fwd_algo);
      if (c.status == miopenStatusSuccess) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(conv_test::CheckForward(q, t.y.data, t.x.data.data(), t.w.data.data()), "");
      } else {
        EXPECT_NE(error.find("Check failed: e == miopenStatusSuccess"), std::string::npos) << error;
        EXPECT_NE(error.find(MiopenErrorText(c.status)), std::string::npos) << error;
      }
      EXPECT_EQ(entry.perf_cache.size(), 1u);
    }
  });
}

// bfloat16 copies of float tensors (the upper half of each value: a bf16 value itself) and the
// float values they hold.
struct Bf16Tensors {
  TypedTensor x, w, y;
  std::vector<float> x_values, w_values;
  explicit Bf16Tensors(ConvTensors& t)
      : x(*t.x.get(), kBf16), w(*t.w.get(), kBf16), y(*t.y.get(), kBf16) {
    x_values = Narrow(t.x.data, &x);
    w_values = Narrow(t.w.data, &w);
    std::fill(y.bytes.begin(), y.bytes.end(), 0xff);  // NaN
  }
  std::vector<float> YValues() const { return Widen(y.bytes); }

  static constexpr DLDataType kBf16{kDLBfloat, 16, 1};
  static std::vector<float> Narrow(const std::vector<float>& v, TypedTensor* out) {
    std::vector<uint32_t> bits(v.size());
    std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
    for (size_t i = 0; i < v.size(); ++i) {
      const uint16_t half = static_cast<uint16_t>(bits[i] >> 16);
      std::memcpy(out->bytes.data() + 2 * i, &half, 2);
    }
    return Widen(out->bytes);
  }
  static std::vector<float> Widen(const std::vector<uint8_t>& bytes) {
    std::vector<float> v(bytes.size() / 2);
    for (size_t i = 0; i < v.size(); ++i) {
      uint16_t half;
      std::memcpy(&half, bytes.data() + 2 * i, 2);
      const uint32_t bits = uint32_t(half) << 16;
      std::memcpy(&v[i], &bits, sizeof bits);
    }
    return v;
  }
};

// "" when a bf16 y is the convolution of its inputs within the forward limits and one rounding
// of the output to bf16 (8 significant bits).
std::string CheckBf16Forward(const Conv& p, const Bf16Tensors& b) {
  const test_support::Tolerance tol = conv_test::ForwardTolerance(p);
  return test_support::check_close(
      "bf16 y", Describe(p), b.YValues(),
      conv_test::ReferenceConv(p, b.x_values.data(), b.w_values.data()),
      {tol.abs, tol.rel + 1.0 / 256});
}

// A float and a bf16 call of one shape share the entry, in either order: the second call does
// not search, runs the stored algorithm with the stored workspace size (a library whose
// workspace need depended on the data type would refuse it as too small) and is right.
TEST(ForwardRoutine, FloatAndBf16OfOneShapeShareTheEntryInEitherOrder) {
  const Conv shapes[] = {
      {1, 16, 20, 20, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 0},  // 3x3
      {1, 32, 12, 12, 24, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0},  // pointwise
      {1, 16, 21, 19, 32, 3, 3, 1, 1, 2, 2, 1, 1, 1, 0},  // strided
      {1, 3, 64, 64, 16, 6, 6, 2, 2, 2, 2, 1, 1, 1, 0},   // first layer
  };
  for (const Conv& p : shapes) {
    for (const bool bf16_first : {false, true}) {
      SCOPED_TRACE(Describe(p) + (bf16_first ? " bf16 then float" : " float then bf16"));
      OnNewThread([&] {
        ConvTensors t(p);
        Bf16Tensors b(t);
        auto run = [&](bool bf16) {
          if (bf16)
            ForwardOn(p, miopenBFloat16, b.x.get(), b.w.get(), b.y.get());
          else
            Forward(p, t);
        };
        run(bf16_first);
        ConvEntry& entry = ThreadConvEntry();
        const ConvEntry::PerfFwdResultParams stored = entry.perf_cache.get(p.key());
        const size_t workspace = entry.workspace_size;

        CaptureStderr();
        const std::string error = ErrorOf([&] { run(!bf16_first); });
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(error, "");
        EXPECT_EQ(CountSearches(log), 0u) << log;
        EXPECT_EQ(entry.perf_cache.size(), 1u);
        EXPECT_EQ(entry.fwd_algo, stored.fwd_algo);
        EXPECT_EQ(entry.workspace_size, workspace);
        EXPECT_EQ(CheckBf16Forward(p, b), "");
        EXPECT_EQ(conv_test::CheckForward(p, t.y.data, t.x.data.data(), t.w.data.data()), "");
      });
    }
  }
}

// The thread's cache holds 10000 configurations; a new one evicts the least recently used, and
// a hit makes its entry the most recently used. Synthetic keys fill the cache around two real
// configurations A and B.
TEST(ForwardRoutine, EvictsLeastRecentlyUsedConfiguration) {
  const Conv a = kBase;
  Conv b = kBase, c = kBase;
  b.k = 6;
  c.k = 7;
  auto fill = [] {
    ConvEntry& entry = ThreadConvEntry();
    for (int i = 0; entry.perf_cache.size() < entry.perf_cache.capacity() - 1; ++i) {
      entry.perf_cache.put({-1, i}, {miopenConvolutionFwdAlgoGEMM, 0});
    }
  };
  auto searches = [](const Conv& p) {
    ConvTensors t(p);
    CaptureStderr();
    Forward(p, t);
    return CountSearches(GetCapturedStderr());
  };

  OnNewThread([&] {  // A is the least recently used when C arrives: C evicts it
    EXPECT_EQ(searches(a), 1u);
    fill();
    EXPECT_EQ(searches(b), 1u);
    ConvEntry& entry = ThreadConvEntry();
    EXPECT_EQ(entry.perf_cache.size(), 10000u);
    EXPECT_EQ(searches(c), 1u);
    EXPECT_EQ(entry.perf_cache.size(), 10000u);
    EXPECT_FALSE(entry.perf_cache.contains(a.key()));
    EXPECT_TRUE(entry.perf_cache.contains({-1, 0}));
    EXPECT_EQ(searches(a), 1u);  // searched again, evicting the oldest synthetic key
    EXPECT_FALSE(entry.perf_cache.contains({-1, 0}));
  });
  OnNewThread([&] {  // a hit on A makes it recent: C evicts the oldest synthetic key instead
    EXPECT_EQ(searches(a), 1u);
    fill();
    EXPECT_EQ(searches(b), 1u);
    EXPECT_EQ(searches(a), 0u);
    EXPECT_EQ(searches(c), 1u);
    ConvEntry& entry = ThreadConvEntry();
    EXPECT_TRUE(entry.perf_cache.contains(a.key()));
    EXPECT_FALSE(entry.perf_cache.contains({-1, 0}));
    EXPECT_EQ(searches(a), 0u);
  });
}

TEST(ForwardRoutine, FailedSearchStoresNothing) {
  OnNewThread([] {
    const Conv p = kBase;
    ConvTensors t(p);
    void* x_data = t.x.tensor.data;
    t.x.tensor.data = nullptr;  // descriptors and workspace query succeed; the search refuses
    CaptureStderr();
    const std::string error = ErrorOf([&] { Forward(p, t); });
    const std::string log = GetCapturedStderr();
    EXPECT_NE(error.find(MiopenErrorText(miopenStatusBadParm)), std::string::npos) << error;
    EXPECT_EQ(CountSearches(log), 0u);
    EXPECT_EQ(ThreadConvEntry().perf_cache.size(), 0u);

    t.x.tensor.data = x_data;
    CaptureStderr();
    ForwardAndCheck(p, t);
    EXPECT_EQ(CountSearches(GetCapturedStderr()), 1u);
    EXPECT_EQ(ThreadConvEntry().perf_cache.size(), 1u);
  });
}

// A problem the library rejects (channels of x and w differ) fails in the workspace query and
// stores nothing.
TEST(ForwardRoutine, LibraryRejectionSurfacesAsCheckError) {
  OnNewThread([] {
    const Conv p = kBase;
    ConvTensors t(p);
    t.x.shape[1] = 4;
    const std::string error = ErrorOf([&] { Forward(p, t); });
    EXPECT_NE(error.find("Check failed: e == miopenStatusSuccess (3 vs. 0) : " +
                         MiopenErrorText(miopenStatusBadParm)),
              std::string::npos)
        << error;
    EXPECT_EQ(ThreadConvEntry().perf_cache.size(), 0u);
  });
}

TEST(ForwardRoutine, RefusesBadArguments) {
  const Conv p = kBase;
  ConvTensors t(p);
  conv_test::HostTensor flat({5, 3, 9});
  const auto& f = conv_test::Routine(conv_test::kForwardName);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"eleven arguments", [&] { f(0, 1, 1, 1, 1, 1, 1, 1, 1, t.x.get(), t.w.get()); },
       "not enough argument passed"},
      {"no groups", [&] { f(0, 1, 1, 1, 1, 1, 1, 1, 0, t.x.get(), t.w.get(), t.y.get()); },
       "Group Size > 0 is expected"},
      {"negative groups", [&] { f(2, 1, 1, 1, 1, 1, 1, 1, -2, t.x.get(), t.w.get(), t.y.get()); },
       "Group Size > 0 is expected"},
      {"null x",
       [&] { f(0, 1, 1, 1, 1, 1, 1, 1, 1, static_cast<DLTensor*>(nullptr), t.w.get(), t.y.get()); },
       "argument 9 (x) is a null tensor"},
      {"three-dimensional w",
       [&] { f(0, 1, 1, 1, 1, 1, 1, 1, 1, t.x.get(), flat.get(), t.y.get()); },
       "argument 10 (w) must have four dimensions"},
      {"null y",
       [&] { f(0, 1, 1, 1, 1, 1, 1, 1, 1, t.x.get(), t.w.get(), static_cast<DLTensor*>(nullptr)); },
       "argument 11 (y) is a null tensor"},
  };
  OnNewThread([&] {
    for (const Case& c : cases) {
      const std::string error = ErrorOf(c.call);
      EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_EQ(ThreadConvEntry().perf_cache.size(), 0u);
  });
}

// Tensors that contradict the call (another element type, gaps between rows, no shape, a
// dimension the 32-bit descriptors cannot hold) and data types MIOpen does not know are refused
// by argument, before the thread's context is touched: mode, data type, cache and y stay as the
// last good call left them, and nothing is logged.
TEST(ForwardRoutine, RefusesTensorsThatContradictTheCall) {
  const Conv p = kBase;  // x 1x3x9x11, w 5x3x3x3, y 1x5x9x11
  const Conv grouped = [] {
    Conv q = kBase;
    q.mode = miopenGroupConv;  // one group: a valid call in every respect but the one changed
    return q;
  }();
  const int64_t kAbove32 = (int64_t{1} << 32) + 3;  // cut to 32 bits, it would read as 3
  const int64_t kMax32 = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* name;
    int data_type;
    std::function<void(ConvTensors&)> change;
    const char* message;
  };
  const auto keep = [](ConvTensors&) {};
  const Case cases[] = {
      {"data type 99", 99, keep, "argument 1 (data_type) is 99, not a MIOpen data type"},
      {"data type 4, packed int8", miopenInt8x4, keep,
       "argument 1 (data_type) is 4 (miopenInt8x4), a packed type it does not take"},
      {"data type 6, which later MIOpen versions add", 6, keep,
       "argument 1 (data_type) is 6, not a MIOpen data type"},
      {"data type -1", -1, keep, "argument 1 (data_type) is -1, not a MIOpen data type"},
      {"float tensors, half data type", miopenHalf, keep,
       "argument 9 (x) has element type float32 but data_type describes float16"},
      {"float tensors, int8 data type", miopenInt8, keep,
       "argument 9 (x) has element type float32 but data_type describes int8"},
      {"float tensors, bfloat16 data type", miopenBFloat16, keep,
       "argument 9 (x) has element type float32 but data_type describes bfloat16"},
      {"half w", miopenFloat,
       [](ConvTensors& t) {
         t.w.tensor.dtype = {kDLFloat, 16, 1};
       },
       "argument 10 (w) has element type float16 but data_type describes float32"},
      {"int32 y, int32 data type", miopenInt32,
       [](ConvTensors& t) {
         t.x.tensor.dtype = t.w.tensor.dtype = {kDLInt, 32, 1};
       },
       "argument 11 (y) has element type float32 but data_type describes int32"},
      {"four-lane y", miopenFloat, [](ConvTensors& t) { t.y.tensor.dtype.lanes = 4; },
       "argument 11 (y) has element type float32x4 but data_type describes float32"},
      {"x rows with gaps", miopenFloat,
       [](ConvTensors& t) {
         t.x.SetStrides({3 * 9 * 12, 9 * 12, 12, 1});
       },
       "argument 9 (x) is not compact: stride 2 is 12, expected 11"},
      {"y channels last", miopenFloat,
       [](ConvTensors& t) {
         t.y.SetStrides({5 * 9 * 11, 1, 11 * 5, 5});
       },
       "argument 11 (y) is not compact: stride 3 is 5, expected 1"},
      {"w strides beyond 64 bits", miopenFloat,
       [kMax32](ConvTensors& t) {
         t.w.shape[0] = 2;
         t.w.shape[1] = t.w.shape[2] = t.w.shape[3] = kMax32;
         t.w.SetStrides({1, kMax32 * kMax32, kMax32, 1});
       },
       "argument 10 (w) is not compact: stride 0 is 1, expected more than 64 bits"},
      {"null x shape", miopenFloat, [](ConvTensors& t) { t.x.tensor.shape = nullptr; },
       "argument 9 (x) has a null shape"},
      {"w height above 32 bits", miopenFloat,
       [kAbove32](ConvTensors& t) { t.w.shape[2] = kAbove32; },
       "argument 10 (w) dimension 2 is 4294967299, outside the 32-bit range"},
      {"y batch below 32 bits", miopenFloat,
       [](ConvTensors& t) { t.y.shape[0] = std::numeric_limits<int32_t>::min() - int64_t{1}; },
       "argument 11 (y) dimension 0 is -2147483649, outside the 32-bit range"},
  };
  OnNewThread([&] {
    ConvTensors good(p);
    Forward(p, good);
    ConvEntry& entry = ThreadConvEntry();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ConvTensors t(p);
      c.change(t);
      const std::vector<float> y_before = t.y.data;
      CaptureStderr();
      const std::string error =
          ErrorOf([&] { ForwardOn(grouped, c.data_type, t.x.get(), t.w.get(), t.y.get()); });
      EXPECT_EQ(GetCapturedStderr(), "");
      EXPECT_NE(error.find("tvm.contrib.miopen.conv2d.forward: " + std::string(c.message)),
                std::string::npos)
          << error;
      EXPECT_EQ(entry.mode, miopenConvolution);
      EXPECT_EQ(entry.data_type, miopenFloat);
      EXPECT_EQ(entry.perf_cache.size(), 1u);
      EXPECT_EQ(std::memcmp(t.y.data.data(), y_before.data(), y_before.size() * sizeof(float)), 0);
    }
  });
}

// Strides that describe compact memory are accepted, and a dimension of size 1 may carry any
// stride, as DLPack producers write them freely.
TEST(ForwardRoutine, AcceptsCompactStridesWithAnyStrideOnSizeOneDimensions) {
  const Conv p = {1, 3, 9, 11, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 0};
  ConvTensors t(p);
  t.x.SetStrides({12345, 9 * 11, 11, 1});
  t.w.SetStrides({3 * 3 * 3, 3 * 3, 3, 1});
  t.y.SetStrides({0, 9 * 11, 11, 1});
  OnNewThread([&] {
    ForwardAndCheck(p, t);  // searches
    ForwardAndCheck(p, t);  // uses the stored algorithm
  });
}

// Threads do not share search results: each searches once for itself, and a thread's context
// (with a workspace from the runtime's pool) goes away cleanly when the thread ends.
TEST(ForwardRoutine, EachThreadSearchesForItself) {
  const Conv p = kBase;
  auto searches_twice = [&p] {
    ConvTensors t(p);
    CaptureStderr();
    ForwardAndCheck(p, t);
    ForwardAndCheck(p, t);
    return CountSearches(GetCapturedStderr());
  };
  OnNewThread([&] {
    EXPECT_EQ(searches_twice(), 1u);
    size_t other = 0;
    OnNewThread([&] { other = searches_twice(); });
    EXPECT_EQ(other, 1u);
    EXPECT_EQ(searches_twice(), 0u);
  });
}

}  // namespace
