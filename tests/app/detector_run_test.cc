// End-to-end runs of the detector executable, as a user runs it: in a scratch working directory
// holding lib/yolov5s_miopen_rocblas.so (the tests' own executor library) and cow.jpg.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <test_support/scoped_env.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chw_reference.h"
#include "run_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 25200;
constexpr unsigned kRunLimitSeconds = 60;  // far above any run; only a blocked run reaches it
constexpr int kRowSize = 85;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One output row of the test library: box, objectness and the class scores that are set.
struct Row {
  int index;
  float cx, cy, w, h, objectness;
  std::vector<std::pair<int, float>> classes;
  float other_classes = 0.0f;  // the value of every class not in `classes`
};

class DetectorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "detector_app_run_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    work_ = root_ / "work";
    fs::create_directories(work_ / "lib");
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "scratch directory kept: " << root_ << "\n";
    } else {
      fs::remove_all(root_);
    }
  }

  void install_library() {
    fs::copy_file(DETECTOR_APP_TESTLIB, work_ / "lib" / "yolov5s_miopen_rocblas.so");
  }

  // The cow photograph, as read and stretched by the detector; empty when it cannot be read.
  cv::Mat install_cow() {
    const fs::path cow = fs::path(data_dir()) / "cow.jpg";
    EXPECT_TRUE(fs::exists(cow)) << cow << " is missing (set DETECTOR_DATA_DIR)";
    fs::copy_file(cow, work_ / "cow.jpg");
    return resized(cv::imread(cow.string(), 1));
  }

  void install_picture(const cv::Mat& picture) {
    ASSERT_TRUE(cv::imwrite((work_ / "cow.jpg").string(), picture));
  }

  void set_output(const std::vector<Row>& rows) {
    std::vector<float> output(static_cast<size_t>(kRows) * kRowSize, 0.0f);
    for (const Row& r : rows) {
      float* row = &output[static_cast<size_t>(r.index) * kRowSize];
      row[0] = r.cx;
      row[1] = r.cy;
      row[2] = r.w;
      row[3] = r.h;
      row[4] = r.objectness;
      for (int c = 0; c < kRowSize - 5; ++c) row[5 + c] = r.other_classes;
      for (const auto& [c, score] : r.classes) row[5 + c] = score;
    }
    const fs::path path = root_ / "output.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(output.data()), output.size() * sizeof(float));
    env_["DETECTOR_TESTLIB_OUTPUT"] = path.string();
  }

  // Runs the detector in the working directory with the given arguments.
  RunResult run(const std::vector<std::string>& args = {}) {
    const fs::path out_path = root_ / "stdout.txt";
    const fs::path err_path = root_ / "stderr.txt";
    // The child inherits the test's settings; this process has its own back when run returns.
    const test_support::ScopedEnv env(env_);
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(work_.c_str()) != 0) {
        _exit(127);
      }
      // A run that blocks (on a FIFO, say) is ended by the alarm, which outlives the exec, and
      // fails the test instead of hanging it.
      alarm(kRunLimitSeconds);
      std::vector<char*> argv{const_cast<char*>(DETECTOR_EXE)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(DETECTOR_EXE, argv.data());
      _exit(127);
    }
    RunResult result;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
  }

  static cv::Mat resized(const cv::Mat& picture) {
    cv::Mat out;
    if (!picture.empty()) cv::resize(picture, out, cv::Size(640, 640), 0, 0, cv::INTER_LINEAR);
    return out;
  }

  fs::path root_;
  fs::path work_;
  // The test library's settings for the run: unset unless the test sets them.
  test_support::EnvChanges env_ = {{"DETECTOR_TESTLIB_OUTPUT", std::nullopt},
                                   {"DETECTOR_TESTLIB_INPUT_DUMP", std::nullopt},
                                   {"DETECTOR_TESTLIB_MODE", std::nullopt}};
};

// "[" HH:MM:SS "] " source file ":" line ": " text, as the runtime writes an information line.
bool is_log_line(const std::string& line, const std::string& text) {
  if (line.size() < 12 || line[0] != '[' || line[3] != ':' || line[6] != ':' ||
      line.compare(9, 2, "] ") != 0) {
    return false;
  }
  for (int i : {1, 2, 4, 5, 7, 8}) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  const std::string tail = ": " + text;
  if (line.size() < tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  // Between them: the file name, a colon and a line number.
  const std::string where = line.substr(11, line.size() - tail.size() - 11);
  const size_t colon = where.rfind(':');
  return colon != std::string::npos && colon > 0 && colon + 1 < where.size() &&
         where.find_first_not_of("0123456789", colon + 1) == std::string::npos;
}

// Draws what the detector should draw for one box, straight with OpenCV.
void draw_expected(cv::Mat& picture, cv::Point p1, cv::Point p2, const char* text, int text_y) {
  cv::rectangle(picture, p1, p2, cv::Scalar(0, 0, 255), 2, cv::LINE_8, 0);
  cv::putText(picture, text, cv::Point(p1.x, text_y), cv::FONT_HERSHEY_SIMPLEX, 0.75,
              cv::Scalar(0, 255, 0), 1, cv::LINE_8, false);
}

// The result picture equals the expected one once both went through the same JPEG encoder.
void expect_result_picture(const fs::path& path, const cv::Mat& expected) {
  cv::Mat written = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(written.empty()) << path << " is missing or unreadable";
  ASSERT_EQ(written.cols, 640);
  ASSERT_EQ(written.rows, 640);
  ASSERT_EQ(written.type(), CV_8UC3);
  std::vector<uchar> encoded;
  ASSERT_TRUE(cv::imencode(".jpg", expected, encoded));
  cv::Mat reference = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::norm(written, reference, cv::NORM_INF), 0.0);
}

// Rows at and around the thresholds, ties, NaN and infinity, an all-negative row, boxes that
// suppress each other and boxes that do not, boxes reaching past the picture, and the last row.
const std::vector<Row> kReportRows = {
    {0, 50, 50, 10, 10, 0.2f, {{0, 0.9f}}},                     // objectness at the threshold
    {1, 50, 50, 10, 10, kNaN, {{0, 0.9f}}},                     // NaN objectness
    {2, 50, 50, 10, 10, 0.25f, {{0, 0.5f}}},                    // printed, class score too low
    {3, 100, 50, 10, 4, 0.21f, {{2, 0.61f}}},                   // box scored 0.61, not 0.21 x 0.61
    {4, 50, 50, 10, 10, 0.9f, {{0, 0.6f}}},                     // class score at the threshold
    {5, 149.5f, 149.5f, 99, 99, 0.9f, {{3, 0.8f}, {7, 0.8f}}},  // P; tie keeps class 3
    {6, 50, 50, 10, 10, 0.7f, {}, -0.5f},                       // all classes negative
    {7, 179.5f, 149.5f, 99, 99, 0.6f, {{3, 0.7f}}},             // Q: overlaps P at 0.54, removed
    {8, 209.5f, 149.5f, 99, 99, 0.5f, {{3, 0.65f}}},            // R: 0.25 with P, 0.54 with Q: kept
    {9, 149.5f, 149.5f, 99, 99, 0.4f, {{4, 0.75f}}},            // P's corners, other class: kept
    {10, kNaN, 300, 20, 20, 0.5f, {{10, 0.95f}}},               // NaN corners: reported, not drawn
    {11, 630, 635, 40, 30, 0.45f, {{5, 0.66f}}},                // reaches past the picture
    {12, 10, 20.5f, 27.5f, 36, 0.35f, {{6, 0.9f}}},         // negative corner, text above the top
    {13, 320, 320, kInf, 100, 0.3f, {{9, 0.62f}}},          // infinite width
    {14, 3e9f, 100, 10, 10, 0.3f, {{11, 0.63f}}},           // far outside the int range
    {15, 400, 400, 20, 20, 0.3f, {{0, kNaN}, {1, 0.69f}}},  // a NaN class score is never taken
    {kRows - 1, 320, 320, 64, 32, 0.3f, {{79, 0.99f}}},     // last row, last class
};

const char kReport[] =
    "---------------\n"
    "num_proposal:25200\n"
    "box_classes\xEF\xBC\x9A"
    "85\n"
    "ratioh:1\n"
    "ratiow:1\n"
    "obj_conf0.25\n"
    "obj_conf0.21\n"
    "obj_conf0.9\n"
    "obj_conf0.9\n"
    "obj_conf0.7\n"
    "obj_conf0.6\n"
    "obj_conf0.5\n"
    "obj_conf0.4\n"
    "obj_conf0.5\n"
    "obj_conf0.45\n"
    "obj_conf0.35\n"
    "obj_conf0.3\n"
    "obj_conf0.3\n"
    "obj_conf0.3\n"
    "obj_conf0.3\n"
    "11\n"
    "xmin:288\nxmax:352\nymin:304\nymax:336\nscore:0.99\nclasses:79\n"
    "xmin:nan\nxmax:nan\nymin:290\nymax:310\nscore:0.95\nclasses:10\n"
    "xmin:-3.75\nxmax:23.75\nymin:2.5\nymax:38.5\nscore:0.9\nclasses:6\n"
    "xmin:100\nxmax:199\nymin:100\nymax:199\nscore:0.8\nclasses:3\n"
    "xmin:100\nxmax:199\nymin:100\nymax:199\nscore:0.75\nclasses:4\n"
    "xmin:390\nxmax:410\nymin:390\nymax:410\nscore:0.69\nclasses:1\n"
    "xmin:610\nxmax:650\nymin:620\nymax:650\nscore:0.66\nclasses:5\n"
    "xmin:160\nxmax:259\nymin:100\nymax:199\nscore:0.65\nclasses:3\n"
    "xmin:3e+09\nxmax:3e+09\nymin:95\nymax:105\nscore:0.63\nclasses:11\n"
    "xmin:-inf\nxmax:inf\nymin:270\nymax:370\nscore:0.62\nclasses:9\n"
    "xmin:95\nxmax:105\nymin:48\nymax:52\nscore:0.61\nclasses:2\n"
    "----------\n";

TEST_F(DetectorRun, ReportsDrawsAndFeedsThePicture) {
  install_library();
  const cv::Mat cow = install_cow();
  ASSERT_FALSE(cow.empty());
  set_output(kReportRows);
  env_["DETECTOR_TESTLIB_INPUT_DUMP"] = (root_ / "input.bin").string();

  const RunResult r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kReport);
  EXPECT_TRUE(is_log_line(r.err.substr(0, r.err.find('\n')), "Running graph executor...")) << r.err;

  // The network input: planes B, G, R of the stretched picture, each byte / 255.
  const std::string input = read_file(root_ / "input.bin");
  ASSERT_EQ(input.size(), 3u * 640 * 640 * sizeof(float));
  const float* fed = reinterpret_cast<const float*>(input.data());
  EXPECT_EQ(app_test::count_chw_mismatches(fed, cow), 0);

  // Boxes in list order, corners truncated toward zero; none for the NaN box; the boxes beyond
  // the int range drawn as far off the canvas as anything could be seen.
  cv::Mat expected = cow.clone();
  draw_expected(expected, {288, 304}, {352, 336}, "0.99", 299);
  draw_expected(expected, {-3, 2}, {23, 38}, "0.90", -2);
  draw_expected(expected, {100, 100}, {199, 199}, "0.80", 95);
  draw_expected(expected, {100, 100}, {199, 199}, "0.75", 95);
  draw_expected(expected, {390, 390}, {410, 410}, "0.69", 385);
  draw_expected(expected, {610, 620}, {650, 650}, "0.66", 615);
  draw_expected(expected, {160, 100}, {259, 199}, "0.65", 95);
  draw_expected(expected, {100000, 95}, {100000, 105}, "0.63", 90);
  draw_expected(expected, {-100000, 270}, {100000, 370}, "0.62", 265);
  draw_expected(expected, {95, 48}, {105, 52}, "0.61", 43);
  expect_result_picture(work_ / "result.jpg", expected);
  std::set<std::string> names;  // the result was written whole: no temporary file beside it
  for (const auto& entry : fs::directory_iterator(work_)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"cow.jpg", "lib", "result.jpg"}));
}

TEST_F(DetectorRun, ArgumentsChangeNothing) {
  install_library();
  install_cow();
  set_output(kReportRows);
  const RunResult plain = run();
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const std::string plain_picture = read_file(work_ / "result.jpg");
  fs::remove(work_ / "result.jpg");

  const RunResult with_args = run({"--help", "-o", "other.jpg", "lib/none.so"});
  ASSERT_EQ(with_args.exit_code, 0) << with_args.err;
  EXPECT_EQ(with_args.out, plain.out);
  EXPECT_EQ(read_file(work_ / "result.jpg"), plain_picture);
  EXPECT_FALSE(fs::exists(work_ / "other.jpg"));
}

// Any picture size, colour or grey, becomes a 640 x 640 result; no box means no mark.
TEST_F(DetectorRun, ResultIs640x640WithoutMarksWhenNothingIsFound) {
  install_library();
  cv::Mat wide(480, 1280, CV_8UC3);
  cv::randu(wide, 0, 256);
  cv::Mat grey(300, 200, CV_8UC1);
  cv::randu(grey, 0, 256);
  for (const cv::Mat& picture : {wide, grey}) {
    SCOPED_TRACE(cv::format("%dx%d, %d channels", picture.cols, picture.rows, picture.channels()));
    install_picture(picture);
    const RunResult r = run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "---------------\nnum_proposal:25200\nbox_classes\xEF\xBC\x9A"
              "85\n"
              "ratioh:1\nratiow:1\n0\n----------\n");
    // The expected picture is the file read back as the detector reads it, then stretched.
    expect_result_picture(work_ / "result.jpg",
                          resized(cv::imread((work_ / "cow.jpg").string(), 1)));
    fs::remove(work_ / "cow.jpg");
  }
}

TEST_F(DetectorRun, MissingLibraryStopsBeforeAnyOutput) {
  install_cow();
  const RunResult r = run();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Running graph executor..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("lib/yolov5s_miopen_rocblas.so"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "result.jpg"));
}

// Where the last segment of a shared object's image ends; the section headers follow it.
size_t segments_end(const std::string& image) {
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image.data());
  const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(image.data() + header->e_phoff);
  size_t end = 0;
  for (size_t i = 0; i < header->e_phnum; ++i) {
    end = std::max<size_t>(end, segments[i].p_offset + segments[i].p_filesz);
  }
  return end;
}

// A library cut short (in its segments: cutting only section headers harms nothing), or a FIFO
// in its place, is refused before the loader maps or reads it.
TEST_F(DetectorRun, BrokenLibraryStopsBeforeAnyOutput) {
  install_cow();
  const fs::path library = work_ / "lib" / "yolov5s_miopen_rocblas.so";
  const std::string whole = read_file(DETECTOR_APP_TESTLIB);
  ASSERT_GT(whole.size(), sizeof(ElfW(Ehdr)));
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"truncated: segment ",
       [&] {
         std::ofstream(library, std::ios::binary) << whole.substr(0, segments_end(whole) / 2);
       }},
      {"not a regular file (a FIFO)", [&] { ASSERT_EQ(mkfifo(library.c_str(), 0644), 0); }},
  };
  for (const auto& [reason, make] : cases) {
    SCOPED_TRACE(reason);
    fs::remove(library);
    make();
    const RunResult r = run();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("cannot load module library lib/yolov5s_miopen_rocblas.so: ") +
                         reason),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(work_ / "result.jpg"));
  }
}

// Without a readable picture nothing reaches the network: the executor never gets an input.
TEST_F(DetectorRun, MissingOrBrokenPictureStopsAfterTheSeparator) {
  install_library();
  env_["DETECTOR_TESTLIB_INPUT_DUMP"] = (root_ / "input.bin").string();
  const fs::path cow = work_ / "cow.jpg";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"missing", [] {}},
      {"not a picture", [&] { std::ofstream(cow) << "not a picture\n"; }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(cow.c_str(), 0644), 0); }},  // would block the reader
      {"a folder", [&] { fs::create_directory(cow); }},
      // A few hundred bytes whose frame header claims 32000 x 32000: refused before decoding,
      // where the decoder would take 3 GB and many seconds.
      {"a picture declaring 32000 x 32000", [&] { write_declaring(cow, 32000, 32000); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove(cow);
    make();
    const RunResult r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "---------------\n");
    EXPECT_NE(r.err.find("cannot read picture ./cow.jpg: the file is missing or is not a picture"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(work_ / "result.jpg"));
    EXPECT_FALSE(fs::exists(root_ / "input.bin"));
  }
}

// Faults of the model library end the run with a message naming what was wrong.
TEST_F(DetectorRun, ExecutorFaultsAreReported) {
  install_library();
  install_cow();
  struct Case {
    const char* mode;
    const char* out;      // standard output, exactly
    const char* message;  // in standard error
  };
  const Case cases[] = {
      {"null", "", "\"default\" returned no executor module"},
      {"int", "", "expected ModuleHandle but got int"},
      {"null_module", "",
       "function default of module library lib/yolov5s_miopen_rocblas.so returned a null "
       "ModuleHandle (type code 9)"},
      {"no_run", "---------------\n", "graph executor has no function \"run\""},
      {"fail_run", "---------------\n", "test executor: run failed as asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    env_["DETECTOR_TESTLIB_MODE"] = c.mode;
    const RunResult r = run();
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work_ / "result.jpg"));
  }
}

#ifdef DETECTOR_RUNTIME_HOSTILE_TESTLIB
// A model library whose "default" is data, not code: refused with the runtime's error, where
// calling it would crash the process.
TEST_F(DetectorRun, DataSymbolDefaultIsRefused) {
  fs::copy_file(DETECTOR_RUNTIME_HOSTILE_TESTLIB, work_ / "lib" / "yolov5s_miopen_rocblas.so");
  install_cow();
  const RunResult r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\"default\" in module library lib/yolov5s_miopen_rocblas.so is not a "
                       "function (a data symbol)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ / "result.jpg"));
}
#endif

// A folder refuses a file of that name, even to root; a FIFO would block the encoder until a
// reader came. Either is left as it was.
TEST_F(DetectorRun, UnwritableResultIsAFailure) {
  install_library();
  install_cow();
  const fs::path result = work_ / "result.jpg";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a folder", [&] { fs::create_directory(result); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(result.c_str(), 0644), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove(result);
    make();
    const fs::file_type type = fs::status(result).type();
    const RunResult r = run();
    EXPECT_EQ(r.exit_code, 1);
    const std::string tail = "\n0\n----------\n";  // the whole report came before the failure
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_NE(r.err.find("cannot write result.jpg"), std::string::npos) << r.err;
    EXPECT_EQ(fs::status(result).type(), type);
    EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 3)
        << "a temporary file was left behind";
  }
}

}  // namespace
