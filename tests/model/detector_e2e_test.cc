// End-to-end: the detector run the way a user runs it, in a scratch working directory
// holding lib/yolov5s_miopen_rocblas.so (compiled from the real checkpoint) and cow.jpg.
//
// Paths come from the environment: YOLO_COMPILE, DETECTOR, DETECTOR_DATA_DIR.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Box {
  float x1, y1, x2, y2, score;
  int label;
};

struct Report {
  bool complete = false;  // count line, 6 lines per box and the closing line were found
  std::vector<Box> boxes;
};

// The five cows of the picture (x1, y1, x2, y2 in the 640 x 640 network picture).
constexpr std::array<std::array<float, 4>, 5> kCows = {{{301, 278, 412, 438},
                                                        {269, 313, 318, 456},
                                                        {138, 356, 258, 503},
                                                        {71, 363, 161, 527},
                                                        {408, 229, 513, 412}}};
constexpr int kCowClass = 19;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; returns its exit status (-1 when it did not exit normally).
int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ParseInt(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtol(s.c_str(), &end, 10);
  return *end == '\0';
}

// The survivor report: a count line, six "label:value" lines per box, then "----------".
// Located from the closing line backwards, so the lines printed before it do not matter.
Report ParseReport(const std::string& out) {
  std::vector<std::string> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  Report report;
  const auto close = std::find(lines.rbegin(), lines.rend(), "----------");
  if (close == lines.rend()) return report;
  const long end = static_cast<long>(lines.rend() - close) - 1;  // index of the closing line
  for (long k = end - 1; k >= 0; --k) {
    long count = 0;
    if (!ParseInt(lines[k], &count) || end - 1 - k != 6 * count) continue;
    static const char* kLabels[6] = {"xmin:", "xmax:", "ymin:", "ymax:", "score:", "classes:"};
    for (long b = 0; b < count; ++b) {
      double v[6];
      for (int f = 0; f < 6; ++f) {
        const std::string& line = lines[k + 1 + 6 * b + f];
        if (line.rfind(kLabels[f], 0) != 0) return report;
        v[f] = std::strtod(line.c_str() + std::strlen(kLabels[f]), nullptr);
      }
      report.boxes.push_back({static_cast<float>(v[0]), static_cast<float>(v[2]),
                              static_cast<float>(v[1]), static_cast<float>(v[3]),
                              static_cast<float>(v[4]), static_cast<int>(v[5])});
    }
    report.complete = true;
    return report;
  }
  return report;
}

float IoU(const Box& a, const std::array<float, 4>& b) {
  const float iw = std::max(0.f, std::min(a.x2, b[2]) - std::max(a.x1, b[0]));
  const float ih = std::max(0.f, std::min(a.y2, b[3]) - std::max(a.y1, b[1]));
  const float inter = iw * ih;
  const float uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b[2] - b[0]) * (b[3] - b[1]) - inter;
  return uni > 0 ? inter / uni : 0.f;
}

class DetectorEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string compiler = Env("YOLO_COMPILE"), detector = Env("DETECTOR");
    const fs::path data = Env("DETECTOR_DATA_DIR");
    ASSERT_TRUE(fs::exists(compiler)) << "YOLO_COMPILE=" << compiler;
    ASSERT_TRUE(fs::exists(detector)) << "DETECTOR=" << detector;
    ASSERT_TRUE(fs::exists(data / "yolov5n.pt")) << "DETECTOR_DATA_DIR=" << data;

    char pattern[] = "/tmp/detector_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = new fs::path(pattern);
    fs::create_directory(*work_ / "lib");
    fs::copy_file(data / "cow.jpg", *work_ / "cow.jpg");
    ASSERT_EQ(Shell(Quote(compiler) + " -q " + Quote((data / "yolov5n.pt").string()) + " -o " +
                    Quote((*work_ / "lib/yolov5s_miopen_rocblas.so").string())),
              0);
    // The detector takes no arguments and reads its files relative to the working directory.
    status_ = Shell("cd " + Quote(work_->string()) + " && " + Quote(detector) +
                    " >stdout.txt 2>stderr.txt");
    stdout_ = new std::string(ReadText(*work_ / "stdout.txt"));
    stderr_ = new std::string(ReadText(*work_ / "stderr.txt"));
  }

  static void TearDownTestSuite() {
    // A failed run keeps its working directory for a look.
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (work_ && suite && !suite->Failed()) fs::remove_all(*work_);
    delete work_;
    delete stdout_;
    delete stderr_;
    work_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(stdout_, nullptr) << "the set-up did not run the detector";
    ASSERT_EQ(status_, 0) << "detector failed; stderr:\n" << *stderr_;
  }

  static fs::path* work_;
  static int status_;
  static std::string* stdout_;
  static std::string* stderr_;
};

fs::path* DetectorEndToEnd::work_ = nullptr;
int DetectorEndToEnd::status_ = -1;
std::string* DetectorEndToEnd::stdout_ = nullptr;
std::string* DetectorEndToEnd::stderr_ = nullptr;

TEST_F(DetectorEndToEnd, ReportsExactlyTheFiveCows) {
  const Report report = ParseReport(*stdout_);
  ASSERT_TRUE(report.complete) << "no survivor report in stdout:\n" << *stdout_;
  ASSERT_EQ(report.boxes.size(), kCows.size()) << *stdout_;
  for (const Box& b : report.boxes) EXPECT_EQ(b.label, kCowClass) << "score " << b.score;

  // Each box must overlap a different cow by IoU >= 0.5: look for such an assignment.
  std::array<int, 5> cow = {0, 1, 2, 3, 4};
  bool matched = false;
  do {
    matched = true;
    for (size_t i = 0; i < cow.size() && matched; ++i) {
      matched = IoU(report.boxes[i], kCows[cow[i]]) >= 0.5f;
    }
  } while (!matched && std::next_permutation(cow.begin(), cow.end()));
  EXPECT_TRUE(matched) << "the boxes do not each overlap a different cow:\n" << *stdout_;
}

TEST_F(DetectorEndToEnd, WritesTheBoxesIntoResultJpg) {
  const cv::Mat result = cv::imread((*work_ / "result.jpg").string(), 1);
  ASSERT_FALSE(result.empty()) << "result.jpg missing or unreadable in " << *work_;
  EXPECT_EQ(result.cols, 640);
  EXPECT_EQ(result.rows, 640);

  // Every box's rectangle is drawn in red: most pixels of its left edge are red.
  const Report report = ParseReport(*stdout_);
  for (const Box& b : report.boxes) {
    const int x = std::clamp(static_cast<int>(b.x1), 0, 639);
    const int y0 = std::clamp(static_cast<int>(b.y1), 0, 639);
    const int y1 = std::clamp(static_cast<int>(b.y2), 0, 639);
    int red = 0;
    for (int y = y0; y <= y1; ++y) {
      const cv::Vec3b p = result.at<cv::Vec3b>(y, x);  // blue, green, red
      red += p[2] > 150 && p[1] < 110 && p[0] < 110;
    }
    EXPECT_GT(red, (y1 - y0 + 1) / 2) << "box at x1 " << b.x1 << " has no red left edge";
  }
}

}  // namespace
