// The convolutions of a whole network, called twice in order on one thread: one search per
// distinct configuration on the first pass, none on the second.
#include <gtest/gtest.h>
#include <test_support/conv_table.h>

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

// The rows of a convolution table, with the mode the network gives grouped layers.
std::vector<Conv> ReadConvolutionTable(const std::string& path) {
  std::vector<Conv> rows;
  for (const test_support::ConvTableRow& row : test_support::read_conv_table(path))
    rows.push_back({row.problem, row.problem.groups > 1 ? 2 : 0});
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
