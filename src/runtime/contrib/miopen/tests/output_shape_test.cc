// "tvm.contrib.miopen.conv2d.output_shape": four integers written at the caller's address and
// nothing else, grouped filters divided by the group count, the two group-count refusals.
#include <gtest/gtest.h>
#include <miopen/miopen.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "conv_test_util.h"
#include "miopen_utils.h"

namespace {

using conv_test::ErrorOf;
using conv_test::OnNewThread;
using tvm::contrib::miopen::ConvEntry;
using tvm::contrib::miopen::MIOpenThreadEntry;

// Written into every slot before a call; a slot that still holds it afterwards was not written by
// the routine.
constexpr int32_t kUntouched = -7;

// The eighteen arguments but the last (out_shape), in the routine's order.
struct Query {
  int mode, data_type, pad_h, pad_w, stride_h, stride_w, dil_h, dil_w;
  int x[4];
  int w[4];
  int groups;
};

// Calls the routine with room for six integers; the two beyond the result must stay untouched.
std::array<int32_t, 6> Ask(const Query& q) {
  // Six slots for a four-integer result, so a write past the fourth shows up as a changed sentinel
  // in slot 4 or 5.
  std::array<int32_t, 6> out;
  out.fill(kUntouched);
  conv_test::Routine(conv_test::kOutputShapeName)(q.mode, q.data_type, q.pad_h, q.pad_w, q.stride_h,
                                                  q.stride_w, q.dil_h, q.dil_w, q.x[0], q.x[1],
                                                  q.x[2], q.x[3], q.w[0], q.w[1], q.w[2], q.w[3],
                                                  q.groups, static_cast<void*>(out.data()));
  return out;
}

TEST(OutputShapeRoutine, WritesFourDimensionsAndNothingElse) {
  struct Case {
    const char* name;
    Query q;
    std::array<int32_t, 4> expected;
  };
  // The heights and widths agree with (in + 2*pad - dil*(k-1) - 1)/stride + 1. For "stride,
  // dilation, uneven" the height is (15 + 0 - 4 - 1)/2 + 1 = 6 and the width is (10 + 4 - 4 - 1)/3
  // + 1 = 4. In every case the output channels equal w[0].
  const Case cases[] = {
      {"3x3 same padding", {0, 1, 1, 1, 1, 1, 1, 1, {1, 3, 9, 11}, {5, 3, 3, 3}, 1}, {1, 5, 9, 11}},
      {"network's first layer",
       {0, 1, 2, 2, 2, 2, 1, 1, {1, 3, 640, 640}, {16, 3, 6, 6}, 1},
       {1, 16, 320, 320}},
      {"stride, dilation, uneven",
       {0, 1, 0, 2, 2, 3, 2, 1, {2, 4, 15, 10}, {7, 4, 3, 5}, 1},
       {2, 7, 6, 4}},
      {"group mode with one group",
       {2, 1, 1, 1, 1, 1, 1, 1, {1, 3, 9, 11}, {5, 3, 3, 3}, 1},
       {1, 5, 9, 11}},
      {"depthwise mode with one group",
       {3, 1, 0, 0, 1, 1, 1, 1, {1, 3, 9, 11}, {5, 3, 1, 1}, 1},
       {1, 5, 9, 11}},
      {"two groups", {2, 1, 1, 1, 1, 1, 1, 1, {1, 8, 9, 9}, {6, 8, 3, 3}, 2}, {1, 6, 9, 9}},
      {"two groups, odd filter channels truncated",
       {2, 1, 1, 1, 1, 1, 1, 1, {1, 8, 9, 9}, {6, 9, 3, 3}, 2},
       {1, 6, 9, 9}},
      {"depthwise", {3, 1, 1, 1, 2, 2, 1, 1, {2, 6, 8, 8}, {6, 6, 3, 3}, 6}, {2, 6, 4, 4}},
      {"ordinary after grouped (group count reset)",
       {0, 1, 0, 0, 1, 1, 1, 1, {1, 8, 4, 4}, {2, 8, 1, 1}, 1},
       {1, 2, 4, 4}},
      {"half precision", {0, 0, 0, 0, 1, 1, 1, 1, {1, 2, 5, 5}, {3, 2, 3, 3}, 1}, {1, 3, 3, 3}},
  };
  // The cases run in order on one fresh thread and share its entry, so "ordinary after grouped"
  // follows the depthwise case with 6 groups and shows that group count is not carried over; the
  // thread being new is also why the cache and workspace start empty.
  OnNewThread([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::array<int32_t, 6> out = Ask(c.q);
      EXPECT_EQ(out[0], c.expected[0]);
      EXPECT_EQ(out[1], c.expected[1]);
      EXPECT_EQ(out[2], c.expected[2]);
      EXPECT_EQ(out[3], c.expected[3]);
      EXPECT_EQ(out[4], kUntouched);
      EXPECT_EQ(out[5], kUntouched);
      // The routine records the requested data type on the thread's convolution entry even though
      // it only reports a shape.
      EXPECT_EQ(static_cast<int>(MIOpenThreadEntry::ThreadLocal()->conv_entry.data_type),
                c.q.data_type);
    }
    // The query touches neither the search cache nor the workspace.
    const ConvEntry& entry = MIOpenThreadEntry::ThreadLocal()->conv_entry;
    // After ten queries the search cache is still empty and no workspace has been reserved.
    EXPECT_EQ(entry.perf_cache.size(), 0u);
    EXPECT_EQ(entry.workspace, nullptr);
    EXPECT_EQ(entry.workspace_size, 0u);
  });
}

TEST(OutputShapeRoutine, RefusesBadGroupCountsBeforeMiopen) {
  struct Case {
    int groups;
    int mode;
    const char* condition;
    const char* message;
  };
  const char* const rule1 = "Group Size > 0 is expected";
  const char* const rule2 = "Group /Depthwise Conv mode when num of groups > 1";
  // Zero or negative group counts break the first rule in every mode, depthwise included; two
  // groups with mode 0 or 1 break the second, since only modes above 1 accept more than one group.
  const Case cases[] = {
      {0, 0, "n_group > 0", rule1},  {0, 2, "n_group > 0", rule1},   {-1, 3, "n_group > 0", rule1},
      {-5, 1, "n_group > 0", rule1}, {2, 0, "conv_mode > 1", rule2}, {2, 1, "conv_mode > 1", rule2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("groups " + std::to_string(c.groups) + " mode " + std::to_string(c.mode));
    std::array<int32_t, 6> out;
    out.fill(kUntouched);
    const std::string error = ErrorOf([&] {
      conv_test::Routine(conv_test::kOutputShapeName)(c.mode, 1, 1, 1, 1, 1, 1, 1, 1, 8, 9, 9, 6, 8,
                                                      3, 3, c.groups,
                                                      static_cast<void*>(out.data()));
    });
    // Both the failed condition and its message must appear, matched as substrings so surrounding
    // text in the error does not matter.
    EXPECT_NE(error.find(c.condition), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // All six slots still untouched shows that each refusal happens before anything is written.
    for (int32_t v : out) EXPECT_EQ(v, kUntouched);
  }
}

TEST(OutputShapeRoutine, OtherFailures) {
  std::array<int32_t, 6> out;
  out.fill(kUntouched);
  const auto& f = conv_test::Routine(conv_test::kOutputShapeName);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // The channel case (3 input channels, a 4-channel filter) passes the group checks and reaches
  // MIOpen, whose bad-parameter status comes back through the status check with MIOpen's own text;
  // argument 17 is the eighteenth, counted from zero.
  const Case cases[] = {
      {"seventeen arguments", [&] { f(0, 1, 1, 1, 1, 1, 1, 1, 1, 3, 9, 9, 5, 3, 3, 3, 1); },
       "not enough argument passed"},
      {"channels differ (MIOpen refuses)",
       [&] {
         f(0, 1, 1, 1, 1, 1, 1, 1, 1, 3, 9, 9, 5, 4, 3, 3, 1, static_cast<void*>(out.data()));
       },
       std::string("Check failed: e == miopenStatusSuccess (3 vs. 0) : miopen error: ") +
           miopenGetErrorString(miopenStatusBadParm)},
      {"null out_shape",
       [&] { f(0, 1, 1, 1, 1, 1, 1, 1, 1, 3, 9, 9, 5, 3, 3, 3, 1, static_cast<void*>(nullptr)); },
       "argument 17 (out_shape) is a null address"},
  };
  for (const Case& c : cases) {
    const std::string error = ErrorOf(c.call);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
  // out is shared by all three cases and checked once: not even the call that reaches MIOpen
  // writes into it.
  for (int32_t v : out) EXPECT_EQ(v, kUntouched);
}

}  // namespace
