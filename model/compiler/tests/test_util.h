// Helpers shared by the compiler's tests: the data folder, scratch folders, files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace model_compiler_test {

// Folder with yolov5n.pt: $DETECTOR_DATA_DIR, else the build's DETECTOR_DATA_DIR setting.
inline std::string data_dir() {
  const char* env = std::getenv("DETECTOR_DATA_DIR");
  return env && *env ? env : DETECTOR_DATA_DIR_DEFAULT;
}
inline std::string yolov5n_path() { return data_dir() + "/yolov5n.pt"; }

// A fresh folder removed with its content at scope end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/compiler-test.XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

}  // namespace model_compiler_test
