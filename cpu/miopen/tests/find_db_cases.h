// Test support: the small problems of the find-database tests (and their child process, the
// probe), and a process's own find-database directory.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "conv_reference.h"

namespace miopen_test {

// Small problems on which Direct, GEMM and Winograd apply in various combinations.
inline const std::vector<ConvCase>& probe_cases() {
  static const std::vector<ConvCase> cases = [] {
    std::vector<ConvCase> c = {
        {"3x3", 1, 16, 20, 20, 16, 3, 3, 1, 1, 1, 1},
        {"pointwise", 1, 16, 16, 16, 24, 1, 1, 1, 0, 1, 1},
        {"3x3 strided", 1, 12, 21, 19, 16, 3, 3, 2, 1, 1, 1},
        {"grouped 3x3", 1, 8, 12, 12, 8, 3, 3, 1, 1, 1, 2},
        {"5x5, batch 2", 2, 4, 15, 15, 6, 5, 5, 1, 2, 1, 1},
        {"first layer", 1, 3, 64, 64, 16, 6, 6, 2, 2, 1, 1},
    };
    c[3].mode = miopenGroupConv;
    return c;
  }();
  return cases;
}

// A fresh directory under TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "miopen-find-db") {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace miopen_test
