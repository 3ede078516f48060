// End-to-end runs of yolo-detect, as a user runs it, in scratch folders: the real yolov5n
// network (compiled once for the suite), pictures and videos made here from cow.jpg, and the
// detector's own report on the same pictures as the reference.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <test_support/scoped_env.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "run_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr unsigned kRunLimitSeconds = 300;  // far above any run; only a blocked run reaches it
constexpr int kCowClass = 19;
constexpr int kVideoFrames = 12;

// Runs exe with args in cwd, standard input from stdin_text, the environment changed by env.
RunResult run_process(const std::string& exe, const std::vector<std::string>& args,
                      const fs::path& cwd, const test_support::EnvChanges& env,
                      const std::string& stdin_text = "", const fs::path& stdout_path = {}) {
  const fs::path io = fs::temp_directory_path() / ("yolo_detect_io_" + std::to_string(getpid()));
  fs::create_directories(io);
  std::ofstream(io / "stdin") << stdin_text;
  // The child inherits the changes; this process has its own environment back on return.
  const test_support::ScopedEnv scoped_env(env);
  pid_t pid = fork();
  if (pid == 0) {
    const int in = open((io / "stdin").c_str(), O_RDONLY);
    const fs::path out_path = stdout_path.empty() ? io / "stdout" : stdout_path;
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((io / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    alarm(kRunLimitSeconds);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  RunResult r;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = read_file(io / "stdout");
  r.err = read_file(io / "stderr");
  fs::remove_all(io);
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of a jsonl output, parsed (a line that is not JSON fails the test).
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> objects;
  for (const std::string& line : lines_of(text)) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    objects.push_back(j);
  }
  return objects;
}

struct Box {
  int label;
  double score, x1, y1, x2, y2;
};

// The boxes of the detector's report (corners in the 640 x 640 network picture).
std::vector<Box> detector_boxes(const std::string& report) {
  std::vector<Box> boxes;
  const std::vector<std::string> lines = lines_of(report);
  for (size_t i = 0; i + 5 < lines.size(); ++i) {
    if (lines[i].rfind("xmin:", 0) != 0) continue;
    auto value = [&](size_t k, const char* label) {
      EXPECT_EQ(lines[i + k].rfind(label, 0), 0u) << lines[i + k];
      return std::stod(lines[i + k].substr(std::string(label).size()));
    };
    Box b;
    b.x1 = value(0, "xmin:");
    b.x2 = value(1, "xmax:");
    b.y1 = value(2, "ymin:");
    b.y2 = value(3, "ymax:");
    b.score = value(4, "score:");
    b.label = static_cast<int>(value(5, "classes:"));
    boxes.push_back(b);
    i += 5;
  }
  return boxes;
}

class YoloDetectRun : public ::testing::Test {
 protected:
  // The network library is compiled once for every test of the suite.
  static void SetUpTestSuite() {
    std::string templ = (fs::temp_directory_path() / "yolo_detect_suite_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    suite_root_ = templ;
    library_ = suite_root_ / "yolov5n.so";
    const RunResult r =
        run_process(YOLO_COMPILE_EXE,
                    {"-q", (fs::path(data_dir()) / "yolov5n.pt").string(), "-o", library_.string()},
                    suite_root_, {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() { fs::remove_all(suite_root_); }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(library_)) << "the suite's network library was not compiled";
    std::string templ = (fs::temp_directory_path() / "yolo_detect_run_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    env_["MIOPEN_USER_DB_PATH"] = (suite_root_ / "find-db").string();
    env_["XDG_CACHE_HOME"] = (root_ / "cache").string();
    cow_ = cv::imread((fs::path(data_dir()) / "cow.jpg").string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(cow_.empty()) << "cow.jpg is missing (set DETECTOR_DATA_DIR)";
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "scratch folder kept: " << root_ << "\n";
    } else {
      fs::remove_all(root_);
    }
  }

  RunResult detect(std::vector<std::string> args, const std::string& stdin_text = "") {
    args.insert(args.begin(), {"--model", library_.string()});
    return run_process(YOLO_DETECT_EXE, args, root_, env_, stdin_text);
  }

  // The detector's boxes for the picture file, run as its users run it (the file as its
  // cow.jpg), scaled to the picture's size.
  std::vector<Box> detector_reference(const fs::path& file) {
    const fs::path work = root_ / "detector-work";
    fs::create_directories(work / "lib");
    fs::copy_file(library_, work / "lib" / "yolov5s_miopen_rocblas.so",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(file, work / "cow.jpg", fs::copy_options::overwrite_existing);
    const cv::Mat picture = cv::imread(file.string(), cv::IMREAD_COLOR);
    const RunResult r = run_process(DETECTOR_EXE, {}, work, env_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Box> boxes = detector_boxes(r.out);
    for (Box& b : boxes) {
      b.x1 *= picture.cols / 640.0;
      b.x2 *= picture.cols / 640.0;
      b.y1 *= picture.rows / 640.0;
      b.y2 *= picture.rows / 640.0;
    }
    return boxes;
  }

  cv::Mat cow_sized(int width, int height) const {
    cv::Mat out;
    cv::resize(cow_, out, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return out;
  }

  // A Motion JPEG video of kVideoFrames frames of the cow picture at width x height, panning.
  fs::path make_video(const std::string& name, int width, int height) {
    const fs::path path = root_ / name;
    cv::VideoWriter writer(path.string(), cv::CAP_OPENCV_MJPEG,
                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0,
                           cv::Size(width, height));
    EXPECT_TRUE(writer.isOpened());
    const cv::Mat big = cow_sized(width + 4 * kVideoFrames, height);
    for (int f = 0; f < kVideoFrames; ++f)
      writer.write(big(cv::Rect(4 * f, 0, width, height)).clone());
    writer.release();
    return path;
  }

  static fs::path suite_root_, library_;
  fs::path root_;
  test_support::EnvChanges env_;
  cv::Mat cow_;
};

fs::path YoloDetectRun::suite_root_;
fs::path YoloDetectRun::library_;

void expect_same_boxes(const json& detections, const std::vector<Box>& expected,
                       const std::string& what) {
  ASSERT_EQ(detections.size(), expected.size()) << what << ": " << detections.dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& d = detections[i];
    const Box& e = expected[i];
    EXPECT_EQ(d["class"].get<int>(), e.label) << what << " box " << i;
    EXPECT_NEAR(d["score"].get<double>(), e.score, 1e-5) << what << " box " << i;
    const double corners[4] = {e.x1, e.y1, e.x2, e.y2};
    for (int k = 0; k < 4; ++k) {
      // Both print six significant digits; the scale adds its own rounding.
      EXPECT_NEAR(d["box"][k].get<double>(), corners[k], 1e-5 * std::max(1.0, corners[k]) + 0.01)
          << what << " box " << i << " corner " << k;
    }
  }
}

// A folder of pictures of several sizes and formats, with a bad file and a file that is no
// picture: every picture once, sorted by name, boxes as the detector finds them scaled to the
// picture; the bad file an error object and one line on standard error; exit status 1.
TEST_F(YoloDetectRun, FolderMatchesTheDetectorScaledToEachPicture) {
  const fs::path folder = root_ / "photos";
  fs::create_directories(folder / "sub");
  const std::vector<std::pair<std::string, cv::Mat>> pictures = {
      {"a_full.jpg", cow_},
      {"b_small.png", cow_sized(720, 480)},
      {"d_wide.bmp", cow_sized(1280, 400)},
  };
  for (const auto& [name, picture] : pictures) {
    ASSERT_TRUE(cv::imwrite((folder / name).string(), picture));
  }
  std::ofstream(folder / "c_broken.jpg") << "not a picture at all";
  std::ofstream(folder / "notes.txt") << "skipped: no picture";
  ASSERT_TRUE(cv::imwrite((folder / "sub" / "e.jpg").string(), cow_));

  const RunResult r = detect({"--format", "jsonl", "photos"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::vector<json> objects = json_lines(r.out);
  ASSERT_EQ(objects.size(), 4u) << r.out;
  EXPECT_EQ(objects[0]["source"], "photos/a_full.jpg");
  EXPECT_EQ(objects[1]["source"], "photos/b_small.png");
  EXPECT_EQ(objects[2]["source"], "photos/c_broken.jpg");
  EXPECT_EQ(objects[3]["source"], "photos/d_wide.bmp");
  EXPECT_TRUE(objects[2].contains("error"));
  EXPECT_FALSE(objects[2].contains("detections"));
  const std::vector<std::string> messages = lines_of(r.err);
  ASSERT_EQ(messages.size(), 1u) << r.err;
  EXPECT_NE(messages[0].find("cannot read picture photos/c_broken.jpg"), std::string::npos);

  const size_t at[] = {0, 1, 3};
  for (size_t i = 0; i < pictures.size(); ++i) {
    const json& o = objects[at[i]];
    const cv::Mat& picture = pictures[i].second;
    EXPECT_EQ(o["width"], picture.cols);
    EXPECT_EQ(o["height"], picture.rows);
    EXPECT_FALSE(o.contains("frame"));
    expect_same_boxes(o["detections"], detector_reference(folder / pictures[i].first),
                      pictures[i].first);
  }
  EXPECT_GE(objects[0]["detections"].size(), 3u) << "the cows were not found";

  // --recursive walks the subfolder in its place among the names (after d_wide.bmp).
  const RunResult rec = detect({"--format", "jsonl", "--recursive", "photos"});
  const std::vector<json> all = json_lines(rec.out);
  ASSERT_EQ(all.size(), 5u) << rec.out;
  EXPECT_EQ(all[4]["source"], "photos/sub/e.jpg");
  EXPECT_EQ(all[4]["detections"], objects[0]["detections"]);
}

// Sources from standard input, one a line, in order with those of the command line; text form.
TEST_F(YoloDetectRun, ListOnStandardInputAndTextForm) {
  ASSERT_TRUE(cv::imwrite((root_ / "one.jpg").string(), cow_));
  ASSERT_TRUE(cv::imwrite((root_ / "two.png").string(), cow_sized(640, 427)));
  const RunResult r = detect({"one.jpg", "-"}, "two.png\n\nmissing.jpg\none.jpg\n");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::vector<std::string> sources;
  int cows = 0;
  for (const std::string& line : lines_of(r.out)) {
    if (line.rfind("  ", 0) != 0) {
      sources.push_back(line);
      continue;
    }
    std::istringstream fields(line);
    int label = -1;
    fields >> label;
    cows += label == kCowClass;
    // CLASS [NAME] SCORE X1 Y1 X2 Y2: six or seven fields.
    std::vector<std::string> rest{std::istream_iterator<std::string>(fields), {}};
    EXPECT_TRUE(rest.size() == 5 || rest.size() == 6) << line;
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"one.jpg", "two.png", "one.jpg"})) << r.out;
  EXPECT_GE(cows, 9) << r.out;
  const std::vector<std::string> messages = lines_of(r.err);
  ASSERT_EQ(messages.size(), 1u) << r.err;
  EXPECT_NE(messages[0].find("missing.jpg"), std::string::npos);
}

// A video: every frame in order with its number; a truncated copy gives the frames before the
// damage, then the error object; a file of garbage with a video's name gives the error alone.
TEST_F(YoloDetectRun, VideoFramesAndDamagedVideos) {
  const fs::path video = make_video("clip.avi", 640, 360);
  const std::string bytes = read_file(video);
  std::ofstream(root_ / "cut.avi", std::ios::binary).write(bytes.data(), bytes.size() / 2);
  std::ofstream(root_ / "junk.mp4") << std::string(5000, 'x');

  const RunResult r = detect({"--format", "jsonl", "clip.avi", "cut.avi", "junk.mp4"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::vector<json> objects = json_lines(r.out);
  size_t i = 0;
  for (int f = 0; f < kVideoFrames; ++f, ++i) {
    ASSERT_LT(i, objects.size()) << r.out;
    EXPECT_EQ(objects[i]["source"], "clip.avi");
    EXPECT_EQ(objects[i]["frame"], f);
    EXPECT_EQ(objects[i]["width"], 640);
    EXPECT_EQ(objects[i]["height"], 360);
    EXPECT_GE(objects[i]["detections"].size(), 2u) << objects[i].dump();
  }
  int cut_frames = 0;
  for (; i < objects.size() && !objects[i].contains("error"); ++i, ++cut_frames) {
    EXPECT_EQ(objects[i]["source"], "cut.avi");
    EXPECT_EQ(objects[i]["frame"], cut_frames);
  }
  // The frames before the cut are the clip's own (the last one read may be the cut one, decoded
  // in part).
  for (int f = 0; f + 1 < cut_frames; ++f) {
    EXPECT_EQ(objects[kVideoFrames + f]["detections"], objects[f]["detections"]) << "frame " << f;
  }
  EXPECT_GT(cut_frames, 0);
  EXPECT_LT(cut_frames, kVideoFrames);
  ASSERT_EQ(objects.size(), i + 2) << r.out;
  EXPECT_EQ(objects[i], (json{{"source", "cut.avi"}, {"error", objects[i]["error"]}}));
  EXPECT_EQ(objects[i + 1]["source"], "junk.mp4");
  EXPECT_TRUE(objects[i + 1].contains("error"));
  EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
}

// --save: annotated pictures at their own size and format, the video at its size, frame count
// and rate, at their paths relative to their SOURCE; nothing left under a temporary name; a
// folder that would take the annotated copy over its source is refused with status 2.
TEST_F(YoloDetectRun, SaveWritesAnnotatedCopiesAndNeverOverASource) {
  fs::create_directories(root_ / "in" / "deeper");
  ASSERT_TRUE(cv::imwrite((root_ / "in" / "a.png").string(), cow_sized(800, 533)));
  ASSERT_TRUE(cv::imwrite((root_ / "in" / "deeper" / "b.jpg").string(), cow_));
  make_video("clip.avi", 480, 320);

  const RunResult r = detect({"--save", "out", "--recursive", "in", "clip.avi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const cv::Mat a = cv::imread((root_ / "out" / "a.png").string(), cv::IMREAD_COLOR);
  ASSERT_EQ(a.size(), cv::Size(800, 533));
  // Boxes were drawn: the annotated copy differs from the source.
  const cv::Mat source = cv::imread((root_ / "in" / "a.png").string(), cv::IMREAD_COLOR);
  EXPECT_GT(cv::norm(a, source, cv::NORM_L1), 0.0);
  EXPECT_EQ(cv::imread((root_ / "out" / "deeper" / "b.jpg").string()).size(), cow_.size());
  cv::VideoCapture saved((root_ / "out" / "clip.avi").string());
  ASSERT_TRUE(saved.isOpened());
  EXPECT_EQ(saved.get(cv::CAP_PROP_FRAME_WIDTH), 480);
  EXPECT_EQ(saved.get(cv::CAP_PROP_FRAME_HEIGHT), 320);
  EXPECT_NEAR(saved.get(cv::CAP_PROP_FPS), 10.0, 1e-6);
  int frames = 0;
  for (cv::Mat f; saved.read(f);) ++frames;
  EXPECT_EQ(frames, kVideoFrames);
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "out")) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
  }

  // The folder of a picture source, and a folder source itself, are refused before anything.
  const std::string before = read_file(root_ / "in" / "a.png");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--save", "in", "in/a.png"},
        std::vector<std::string>{"--save", "in", "in"},
        std::vector<std::string>{"--save", "in/deeper", "--recursive", "in"}}) {
    const RunResult refused = detect(args);
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(read_file(root_ / "in" / "a.png"), before);
  // A source named on standard input is checked as it comes: an error, the source untouched.
  const RunResult listed = detect({"--save", "in", "-"}, "in/a.png\n");
  EXPECT_EQ(listed.exit_code, 1) << listed.err;
  EXPECT_EQ(read_file(root_ / "in" / "a.png"), before);
}

// Paths that JSON must escape, usage errors, and results that cannot be written.
TEST_F(YoloDetectRun, JsonEscapesPathsAndUsageErrorsGiveStatusTwo) {
  const std::string odd = "we\"ird\\na\tme\x01\xff.jpg";
  ASSERT_TRUE(cv::imwrite((root_ / "plain.jpg").string(), cow_));
  fs::copy_file(root_ / "plain.jpg", root_ / odd);
  const RunResult r = detect({"--format", "jsonl", odd});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> objects = json_lines(r.out);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["source"], "we\"ird\\na\tme\x01\xef\xbf\xbd.jpg");

  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--conf", "1.5", "plain.jpg"},
                                               {"--bogus", "plain.jpg"},
                                               {"--format", "xml", "plain.jpg"},
                                               {"--threads", "0", "plain.jpg"},
                                               {"--weights", "x.pt", "plain.jpg"}}) {
    const RunResult u = detect(args);
    EXPECT_EQ(u.exit_code, 2) << testing::PrintToString(args) << u.err;
  }
  // Results that cannot be written are a failure, not a success.
  const RunResult full = run_process(YOLO_DETECT_EXE, {"--model", library_.string(), "plain.jpg"},
                                     root_, env_, "", "/dev/full");
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.err.find("cannot write the results"), std::string::npos) << full.err;

  const RunResult help = run_process(YOLO_DETECT_EXE, {"--help"}, root_, env_);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--weights"), std::string::npos);
}

// --weights: the first run compiles the checkpoint into the user's cache, the second finds it
// there and compiles nothing; the library's class names reach the JSON. Without a C++ compiler
// an empty cache is an error that says so.
TEST_F(YoloDetectRun, WeightsAreCompiledOnceIntoTheCache) {
  ASSERT_TRUE(cv::imwrite((root_ / "cow.jpg").string(), cow_));
  const std::vector<std::string> args = {
      "--weights", (fs::path(data_dir()) / "yolov5n.pt").string(), "--format", "jsonl", "cow.jpg"};
  const RunResult first = run_process(YOLO_DETECT_EXE, args, root_, env_);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "cache")) {
    if (e.path().extension() == ".so") entries.push_back(e.path());
  }
  ASSERT_EQ(entries.size(), 1u);
  const auto written = fs::last_write_time(entries[0]);
  const RunResult second = run_process(YOLO_DETECT_EXE, args, root_, env_);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(fs::last_write_time(entries[0]), written) << "the second run compiled again";
  const std::vector<json> objects = json_lines(first.out);
  ASSERT_EQ(objects.size(), 1u);
  ASSERT_FALSE(objects[0]["detections"].empty());
  for (const json& d : objects[0]["detections"]) EXPECT_EQ(d["name"], "cow") << d.dump();

  // No compiler on PATH and none in CXX, with an empty cache.
  test_support::EnvChanges env = env_;
  env["XDG_CACHE_HOME"] = (root_ / "empty-cache").string();
  env["PATH"] = (root_ / "no-tools").string();
  env["CXX"] = std::nullopt;
  const RunResult without = run_process(YOLO_DETECT_EXE, args, root_, env);
  EXPECT_EQ(without.exit_code, 1);
  EXPECT_EQ(without.out, "");
  EXPECT_NE(without.err.find("compiler"), std::string::npos) << without.err;
}

// The network's threads wait passively unless the environment sets a policy, which is kept.
// The restart that sets it comes before any library starts: OpenMP, asked to show its
// settings, shows them once, not once for a discarded first start as well.
TEST_F(YoloDetectRun, NetworkThreadsWaitPassivelyUnlessTheEnvironmentSetsAPolicy) {
  const struct {
    std::optional<std::string> given;
    const char* shown;
  } cases[] = {{std::nullopt, "'PASSIVE'"}, {"active", "'ACTIVE'"}, {"passive", "'PASSIVE'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("unset"));
    test_support::EnvChanges env = env_;
    env["OMP_WAIT_POLICY"] = c.given;
    env["OMP_DISPLAY_ENV"] = "true";
    const RunResult r = run_process(YOLO_DETECT_EXE, {"--help"}, root_, env);
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<std::string> lines = lines_of(r.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "OPENMP DISPLAY ENVIRONMENT BEGIN"), 1)
        << r.err;
    EXPECT_NE(r.err.find(std::string("OMP_WAIT_POLICY = ") + c.shown), std::string::npos) << r.err;
  }
}

// A picture whose header declares more pixels than the limit is refused before decoding, with
// the unreadable-picture message; --max-pixels moves the limit.
TEST_F(YoloDetectRun, PicturesAboveThePixelLimitAreRefused) {
  write_declaring(root_ / "huge.jpg", 32000, 32000);
  ASSERT_TRUE(cv::imwrite((root_ / "cow.jpg").string(), cow_));

  const RunResult r = detect({"--format", "jsonl", "huge.jpg", "cow.jpg"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::vector<json> objects = json_lines(r.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["error"].get<std::string>().rfind("cannot read picture huge.jpg", 0), 0u);
  EXPECT_TRUE(objects[1].contains("detections"));

  const RunResult limited = detect({"--format", "jsonl", "--max-pixels", "1000000", "cow.jpg"});
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_TRUE(json_lines(limited.out).at(0).contains("error")) << limited.out;
}

}  // namespace
