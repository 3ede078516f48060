// Input preparation: interleaved 8-bit B, G, R pixels to planar floats in [0, 1].
// The preconditions are checked by assertions that stay active in release builds: reading
// 1,228,800 bytes from a smaller picture would read past its end.
#undef NDEBUG
#include <cassert>

#include "detector.h"

void Mat_to_CHW(float* img_data, cv::Mat& frame) {
  assert(img_data && !frame.empty());
  assert(frame.type() == CV_8UC3);
  assert(frame.isContinuous());
  assert(frame.total() == kInputPixels);
  const uint8_t* src = frame.data;
  for (int c = 0; c < 3; ++c) {
    float* plane = img_data + c * kInputPixels;
    for (int j = 0; j < kInputPixels; ++j) {
      // A true division in single precision, not a multiplication by 1/255: 255 gives 1.0 exactly.
      plane[j] = static_cast<float>(src[3 * j + c]) / 255.0f;
    }
  }
}
