// The convolutions of a whole network, called twice in order on one thread: one search per
// distinct configuration on the first pass, none on the second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conv_test_util.h"
#include "miopen_utils.h"

namespace {

using conv_test::Conv;

// The data folder: $DETECTOR_DATA_DIR, else the build's setting of the same name.
std::string DataDir() {
  const char* dir = std::getenv("DETECTOR_DATA_DIR");
  return dir != nullptr && *dir != '\0' ? dir : DETECTOR_DATA_DIR_DEFAULT;
}

// Rows of a convolution table (index,in_c,in_h,in_w,out_c,kernel_h,kernel_w,stride,pad,
// dilation,groups,out_h,out_w,gflop; '#' lines are comments), batch 1.
std::vector<Conv> ReadConvolutionTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read convolution table " + path);
  std::vector<Conv> rows;
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {  // the column names
      header = false;
      continue;
    }
    std::vector<double> v;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) v.push_back(std::stod(field));
    if (v.size() != 14) throw std::runtime_error("bad row in " + path + ": " + line);
    auto i = [&v](int k) { return static_cast<int>(v[k]); };
    Conv p{1,    i(1), i(2), i(3),  i(4),
           i(5), i(6), i(8), i(8),  i(7),
           i(7), i(9), i(9), i(10), i(10) > 1 ? 2 : 0};
    if (p.out_h() != i(11) || p.out_w() != i(12)) {
      throw std::runtime_error("inconsistent output size in " + path + ": " + line);
    }
    rows.push_back(p);
  }
  return rows;
}

TEST(NetworkConvolutions, Yolov5nSearchesOncePerConfiguration) {
  const std::vector<Conv> rows = ReadConvolutionTable(DataDir() + "/yolov5n_convolutions.csv");
  ASSERT_EQ(rows.size(), 60u);
  std::set<std::vector<int>> distinct;
  for (const Conv& p : rows) distinct.insert(p.key());
  ASSERT_EQ(distinct.size(), 29u);

  conv_test::OnNewThread([&] {
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass + 1));
      testing::internal::CaptureStderr();
      for (const Conv& p : rows) {
        conv_test::ConvTensors t(p);
        conv_test::Forward(p, t);
        if (&p == &rows.back() && pass == 1) {  // the smallest head layer, against the reference
          EXPECT_EQ(conv_test::CheckForward(p, t.y.data, t.x.data.data(), t.w.data.data()), "");
        }
      }
      const size_t searches = conv_test::CountSearches(testing::internal::GetCapturedStderr());
      EXPECT_EQ(searches, pass == 0 ? distinct.size() : 0u);
      EXPECT_EQ(
          tvm::contrib::miopen::MIOpenThreadEntry::ThreadLocal()->conv_entry.perf_cache.size(),
          distinct.size());
    }
  });
}

}  // namespace
