// Test support: the small problems of the find-database tests and of their child process, the
// probe.
#pragma once

#include <test_support/temp_dir.h>

#include <vector>

#include "conv_reference.h"

namespace miopen_test {

using test_support::TempDir;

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

}  // namespace miopen_test
