// What the end-to-end tests of the programs share: the data folder, whole files, a run's result.
#ifndef DETECTOR_TESTS_APP_RUN_SUPPORT_H_
#define DETECTOR_TESTS_APP_RUN_SUPPORT_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

#endif  // DETECTOR_TESTS_APP_RUN_SUPPORT_H_
