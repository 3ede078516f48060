// What the end-to-end tests of the programs share: the data folder, whole files, a run's result,
// a hostile picture.
#ifndef DETECTOR_TESTS_APP_RUN_SUPPORT_H_
#define DETECTOR_TESTS_APP_RUN_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

// The folder of cow.jpg and yolov5n.pt: the environment's DETECTOR_DATA_DIR, else the build's
// (the compile definition DETECTOR_DATA_DIR).
inline std::string data_dir() {
  const char* env = std::getenv("DETECTOR_DATA_DIR");
  return env && *env ? env : DETECTOR_DATA_DIR;
}

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a program run left: its exit status and its two output streams.
struct RunResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// A JPEG of 8 x 8 pixels whose frame header is rewritten to declare width x height.
inline void write_declaring(const std::filesystem::path& path, int width, int height) {
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 120, 150)), jpeg));
  size_t at = 2;
  while (at + 9 < jpeg.size() && jpeg[at + 1] != 0xC0) at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
  ASSERT_LT(at + 9, jpeg.size()) << "no frame header";
  const uchar size[4] = {uchar(height >> 8), uchar(height), uchar(width >> 8), uchar(width)};
  std::copy(size, size + 4, jpeg.begin() + at + 5);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
}

#endif  // DETECTOR_TESTS_APP_RUN_SUPPORT_H_
