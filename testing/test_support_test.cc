// The oracle and the comparison every other test relies on, on cases small enough to work out
// by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/check.h"
#include "test_support/conv_table.h"
#include "test_support/reference_conv.h"

namespace test_support {
namespace {

struct HandCase {
  const char* name;
  ConvProblem p;
  std::vector<float> x, w;
  std::vector<double> y, magnitude;
};

TEST(ReferenceConv, MatchesHandWorkedCases) {
  const HandCase cases[] = {
      {"2x2 ones over 1..9",
       {1, 1, 3, 3, 1, 2, 2, 0, 0, 1, 1, 1, 1, 1},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {1, 1, 1, 1},
       {12, 16, 24, 28},
       {12, 16, 24, 28}},
      // Padding 1, stride 2: the first output sees only the input's corner.
      {"padded, strided",
       {1, 1, 3, 3, 1, 2, 2, 1, 1, 2, 2, 1, 1, 1},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {1, 10, 100, 1000},
       {1000, 3200, 7040, 9865},
       {1000, 3200, 7040, 9865}},
      // Dilation 2: a 2x2 kernel spans the whole 3x3 input.
      {"dilated",
       {1, 1, 3, 3, 1, 2, 2, 0, 0, 1, 1, 2, 2, 1},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {1, 1, 1, -1},
       {2},
       {20}},
      // Two groups of one channel: each output sees only its own input channel.
      {"grouped",
       {1, 2, 1, 2, 2, 1, 1, 0, 0, 1, 1, 1, 1, 2},
       {1, -2, 3, 4},
       {2, -3},
       {2, -4, -9, -12},
       {2, 4, 9, 12}},
      // Batch 2, one channel in, two out, 1x2 kernel: sums of mixed signs.
      {"batch 2",
       {2, 1, 1, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1},
       {1, -2, 3, 5},
       {1, 1, 2, -1},
       {-1, 4, 8, 1},
       {3, 4, 8, 11}},
  };
  for (const HandCase& c : cases) {
    const Reference r = reference_conv(c.p, c.x.data(), c.w.data());
    EXPECT_EQ(r.y, c.y) << c.name << ": " << c.p.describe();
    EXPECT_EQ(r.magnitude, c.magnitude) << c.name << ": " << c.p.describe();
  }
}

TEST(CheckClose, HoldsEachValueToItsAbsoluteOrRelativeLimit) {
  const std::vector<double> expected{0, 100, -100}, scale{0, 100, 100};
  struct Row {
    std::vector<float> got;
    Tolerance tol;
    bool pass;
  };
  const Row rows[] = {
      {{0, 100, -100}, {0, 0}, true},
      {{0.5f, 100, -100}, {0.5, 0}, true},           // the absolute limit itself passes
      {{2e-3f, 100, -100}, {1e-3, 1}, false},        // the relative limit does not cover scale 0
      {{0, 100.5f, -100}, {1e-3, 1e-2}, true},       // within 1e-2 x 100
      {{0, 102, -100}, {1e-3, 1e-2}, false},         // beyond both
      {{0, 100, std::nanf("")}, {1e9, 1e9}, false},  // NaN never passes
  };
  for (const Row& r : rows) {
    const std::string m =
        check_close("y", "case", r.got.data(), r.got.size(), expected, scale, r.tol);
    EXPECT_EQ(m.empty(), r.pass) << m;
  }
}

TEST(CheckClose, NamesTheCaseAndTheWorstValue) {
  const std::vector<float> got{1.5f, 9, 3.25f}, expected{1, 2, 3};
  const std::string m = check_close("y", "n=1 c=3", got, expected, {1e-3, 0});
  EXPECT_NE(m.find("3 of 3"), std::string::npos) << m;
  EXPECT_NE(m.find("n=1 c=3"), std::string::npos) << m;
  EXPECT_NE(m.find("index 1: got 9, expected 2"), std::string::npos) << m;
}

TEST(CheckClose, RefusesACountThatDiffers) {
  const std::vector<float> got{1, 2}, expected{1, 2, 3};
  EXPECT_NE(check_close("y", "case", got, expected, {1, 1}), "");
}

TEST(RandomValues, RepeatsForASeedAndStaysInRange) {
  const std::vector<float> a = random_values(1000, 7, -2, 3), b = random_values(1000, 7, -2, 3);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, random_values(1000, 8, -2, 3));
  for (float v : a) {
    EXPECT_GE(v, -2.0f);
    EXPECT_LT(v, 3.0f);
  }
}

// A table file in the temporary folder, removed at the end of the scope.
struct TableFile {
  std::string path = "/tmp/test_support_table_" + std::to_string(getpid()) + ".csv";
  explicit TableFile(const std::string& row) {
    std::ofstream(path) << "# comment\nindex,in_c,in_h,in_w,out_c,kernel_h,kernel_w,stride,pad,"
                           "dilation,groups,out_h,out_w,gflop\n"
                        << row << "\n";
  }
  ~TableFile() { std::remove(path.c_str()); }
};

TEST(ConvTable, ReadsARowAndRefusesMalformedOnes) {
  {
    TableFile f("7,32,40,40,64,3,3,2,1,1,2,20,20,0.1");
    const std::vector<ConvTableRow> rows = read_conv_table(f.path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].index, 7);
    EXPECT_EQ(rows[0].problem.describe(),
              "n=1 c=32 h=40 w=40 k=64 kernel=3x3 pad=1,1 stride=2,2 dilation=1,1 groups=2");
  }
  const char* bad[] = {
      "7,32,40,40,64,3,3,2,1,1,2,20,20",       // 13 columns
      "7,32,40,40,64,3,3,2x,1,1,2,20,20,0.1",  // not an integer
      "7,32,40,40,64,3,3,0,1,1,2,20,20,0.1",   // stride 0
      "7,32,40,40,64,3,3,2,-1,1,2,20,20,0.1",  // negative padding
      "7,32,40,40,64,3,3,2,1,1,3,20,20,0.1",   // groups do not divide the channels
      "7,32,40,40,64,3,3,2,1,1,2,21,20,0.1",   // output size does not follow
  };
  for (const char* row : bad) {
    TableFile f(row);
    try {
      read_conv_table(f.path);
      ADD_FAILURE() << "accepted " << row;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(f.path), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(read_conv_table("/nonexistent/table.csv"), std::runtime_error);
}

}  // namespace
}  // namespace test_support
