// Log line layout, check messages and the InternalError text.
#include <gtest/gtest.h>
#include <tvm/runtime/logging.h>

#include <regex>
#include <string>

namespace tvm {
namespace runtime {
namespace {

enum miopenStatus_t { miopenStatusSuccess = 0, miopenStatusBadParm = 3 };

TEST(Log, InfoLineLayout) {
  testing::internal::CaptureStderr();
  LOG(INFO) << "Running graph executor...";
  const int line = __LINE__ - 1;
  std::string err = testing::internal::GetCapturedStderr();
  std::regex layout(R"(^\[\d\d:\d\d:\d\d\] (.*):(\d+): Running graph executor\.\.\.\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, layout)) << err;
  EXPECT_EQ(m[1].str(), __FILE__);
  EXPECT_EQ(m[2].str(), std::to_string(line));
}

TEST(Log, LevelsAndOneLinePerMessage) {
  testing::internal::CaptureStderr();
  LOG(WARNING) << "w" << 1;
  LOG(ERROR) << "e" << 2.5;
  LOG(INFO) << "\tMIOpen Found " << 4 << " fwd algorithms, choosing " << 1;
  std::string err = testing::internal::GetCapturedStderr();
  std::regex layout(R"(^\[\d\d:\d\d:\d\d\] .*:\d+: Warning: w1\n)"
                    R"(\[\d\d:\d\d:\d\d\] .*:\d+: Error: e2\.5\n)"
                    R"(\[\d\d:\d\d:\d\d\] .*:\d+: \tMIOpen Found 4 fwd algorithms, choosing 1\n$)");
  EXPECT_TRUE(std::regex_match(err, layout)) << err;
}

// Runs body and returns the InternalError it throws.
template <typename F>
InternalError Raised(F body) {
  try {
    body();
  } catch (const InternalError& e) {
    return e;
  }
  ADD_FAILURE() << "no InternalError";
  return InternalError("", 0, "");
}

TEST(Check, StatusCheckMessageAndErrorText) {
  miopenStatus_t e = miopenStatusBadParm;
  int line = 0;
  InternalError err = Raised([&] {
    line = __LINE__ + 1;
    ICHECK_EQ(e, miopenStatusSuccess) << "miopen error: "
                                      << "bad parameter";
  });
  EXPECT_EQ(err.message(),
            "  Check failed: e == miopenStatusSuccess (3 vs. 0) : miopen error: bad parameter");
  EXPECT_EQ(err.file(), __FILE__);
  EXPECT_EQ(err.line(), line);
  EXPECT_EQ(std::string(err.what()), "InternalError: " + std::string(__FILE__) + ":" +
                                         std::to_string(line) + "\n" + err.message());
}

TEST(Check, EveryFormAndItsMessage) {
  int a = 1, b = 2;
  int* null = nullptr;
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"EQ", [&] { ICHECK_EQ(a, b) << "x"; }, "  Check failed: a == b (1 vs. 2) : x"},
      {"NE", [&] { ICHECK_NE(a, 1); }, "  Check failed: a != 1 (1 vs. 1) : "},
      {"LT", [&] { ICHECK_LT(b, a); }, "  Check failed: b < a (2 vs. 1) : "},
      {"LE", [&] { CHECK_LE(b, a) << "y"; }, "  Check failed: b <= a (2 vs. 1) : y"},
      {"GT", [&] { ICHECK_GT(a, b); }, "  Check failed: a > b (1 vs. 2) : "},
      {"GE", [&] { CHECK_GE(a, b); }, "  Check failed: a >= b (1 vs. 2) : "},
      {"plain", [&] { ICHECK(a > b) << "Group Size > 0 is expected"; },
       "  Check failed: a > b: Group Size > 0 is expected"},
      {"CHECK", [&] { CHECK(null != nullptr); }, "  Check failed: null != nullptr: "},
      {"NOTNULL", [&] { ICHECK_NOTNULL(null); }, "  Check not null: null"},
      {"FATAL", [&] { LOG(FATAL) << "cannot load module library lib/x.so: " << 7; },
       "cannot load module library lib/x.so: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Raised(c.body).message(), c.message);
  }
}

TEST(Check, PassingChecksEvaluateOnceAndKeepElseBound) {
  int calls = 0;
  auto next = [&] { return ++calls; };
  ICHECK_EQ(next(), 1);
  ICHECK_LT(next(), 3) << "never evaluated: " << next();
  EXPECT_EQ(calls, 2);
  int value = 5;
  EXPECT_EQ(ICHECK_NOTNULL(&value), &value);

  bool else_taken = false;
  if (calls == 0)
    ICHECK(false) << "not reached";
  else
    else_taken = true;
  EXPECT_TRUE(else_taken);
}

}  // namespace
}  // namespace runtime
}  // namespace tvm
