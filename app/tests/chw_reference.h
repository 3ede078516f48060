// The plain reference of the input conversion, shared by the conversion's unit test and the
// end-to-end run that checks what the program fed the network.
#pragma once

#include <opencv2/core.hpp>

namespace app_test {

// Number of the 3 x 640 x 640 values of chw that differ from the planar B, G, R planes of the
// 640 x 640 three-byte picture, each byte / 255.
inline int count_chw_mismatches(const float* chw, const cv::Mat& picture) {
  int wrong = 0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 640; ++y) {
      for (int x = 0; x < 640; ++x) {
        wrong += chw[c * 409600 + y * 640 + x] != picture.at<cv::Vec3b>(y, x)[c] / 255.0f;
      }
    }
  }
  return wrong;
}

}  // namespace app_test
