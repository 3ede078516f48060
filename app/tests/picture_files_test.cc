// Picture files: only regular files count as pictures, and a picture is written whole through a
// temporary file, or not at all, and never into a FIFO, a device or a folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>

#include "detector.h"

namespace fs = std::filesystem;

namespace {

class PictureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(60);  // a FIFO opened by mistake fails the test instead of hanging it
    std::string templ = (fs::temp_directory_path() / "detector_picture_files_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    picture_ = cv::Mat(48, 64, CV_8UC3);
    cv::randu(picture_, 0, 256);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    alarm(0);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  void write_text(const char* name, const char* text) const { std::ofstream(path(name)) << text; }
  std::string read(const char* name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The names in the folder: no temporary file may stay behind.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }
  // The file holds the picture as the JPEG encoder gives it back.
  void expect_picture(const std::string& file) const {
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(".jpg", picture_, encoded));
    const cv::Mat written = cv::imread(file, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(written.empty()) << file;
    EXPECT_EQ(cv::norm(written, cv::imdecode(encoded, cv::IMREAD_UNCHANGED), cv::NORM_INF), 0.0);
  }

  fs::path dir_;
  cv::Mat picture_;
};

TEST_F(PictureFiles, OnlyRegularFilesArePictures) {
  write_text("file.jpg", "x");
  ASSERT_EQ(mkfifo(path("fifo.jpg").c_str(), 0644), 0);
  fs::create_directory(path("folder.jpg"));
  fs::create_symlink(path("file.jpg"), path("link.jpg"));
  fs::create_symlink(path("fifo.jpg"), path("fifo_link.jpg"));
  const std::pair<const char*, bool> cases[] = {
      {"file.jpg", true},    {"link.jpg", true},       {"absent.jpg", false}, {"fifo.jpg", false},
      {"folder.jpg", false}, {"fifo_link.jpg", false}, {"/dev/null", false},
  };
  for (const auto& [name, regular] : cases) {
    const std::string file = name[0] == '/' ? name : path(name);
    EXPECT_EQ(is_regular_file(file.c_str()), regular) << file;
  }
}

// A new file, and a file replaced whole, keeping its permissions; nothing else is left behind.
TEST_F(PictureFiles, WritesNewAndReplacesExistingFiles) {
  ASSERT_TRUE(write_picture(path("new.jpg"), picture_));
  expect_picture(path("new.jpg"));

  write_text("old.jpg", "an earlier result");
  ASSERT_EQ(chmod(path("old.jpg").c_str(), 0640), 0);
  ASSERT_TRUE(write_picture(path("old.jpg"), picture_));
  expect_picture(path("old.jpg"));
  struct stat st;
  ASSERT_EQ(stat(path("old.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names(), (std::set<std::string>{"new.jpg", "old.jpg"}));
}

// Through a symbolic link the target is written; the link stays a link.
TEST_F(PictureFiles, WritesThroughSymbolicLinks) {
  write_text("target.jpg", "an earlier result");
  fs::create_symlink(path("target.jpg"), path("link.jpg"));
  ASSERT_TRUE(write_picture(path("link.jpg"), picture_));
  EXPECT_TRUE(fs::is_symlink(path("link.jpg")));
  expect_picture(path("target.jpg"));
}

// Anything but a regular file is refused before it is opened: a FIFO would block the encoder.
TEST_F(PictureFiles, RefusesFifosFoldersAndMissingFolders) {
  ASSERT_EQ(mkfifo(path("fifo.jpg").c_str(), 0644), 0);
  fs::create_directory(path("folder.jpg"));
  fs::create_symlink(path("fifo.jpg"), path("fifo_link.jpg"));
  for (const char* name : {"fifo.jpg", "folder.jpg", "fifo_link.jpg", "missing/result.jpg"}) {
    EXPECT_FALSE(write_picture(path(name), picture_)) << name;
  }
  EXPECT_TRUE(fs::is_fifo(path("fifo.jpg")));
  EXPECT_TRUE(fs::is_directory(path("folder.jpg")));
  EXPECT_EQ(names(), (std::set<std::string>{"fifo.jpg", "folder.jpg", "fifo_link.jpg"}));
}

// A write that fails leaves the earlier file as it was and no temporary file behind.
TEST_F(PictureFiles, FailedWriteLeavesTheEarlierFile) {
  write_text("result.jpg", "an earlier result");
  bool written = true;  // the picture library refuses an empty picture by status or by throwing
  try {
    written = write_picture(path("result.jpg"), cv::Mat());
  } catch (const cv::Exception&) {
    written = false;
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(read("result.jpg"), "an earlier result");
  EXPECT_EQ(names(), std::set<std::string>{"result.jpg"});
}

}  // namespace
