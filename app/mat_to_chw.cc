// Input preparation: interleaved 8-bit B, G, R pixels to planar floats in [0, 1].
// The preconditions are checked by assertions that stay active in release builds: reading
// 1,228,800 bytes from a smaller picture would read past its end.
#undef NDEBUG
#include <cassert>
#include <opencv2/imgproc.hpp>

#include "detector.h"

void Mat_to_CHW(float* img_data, cv::Mat& frame) {
  assert(img_data && !frame.empty());
  assert(frame.type() == CV_8UC3);
  assert(frame.isContinuous());
  assert(frame.total() == kInputPixels);
  picture_to_planes(img_data, frame);
}

namespace {

// The loop twice over: for processors with AVX2, whose vector division gives eight quotients at
// once (each the one a scalar division gives), and for any x86-64; chosen once, at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void bytes_to_planes(float* img_data, const uint8_t* src, size_t pixels) {
  for (size_t c = 0; c < 3; ++c) {
    float* plane = img_data + c * pixels;
    for (size_t j = 0; j < pixels; ++j) {
      // A true division in single precision, not a multiplication by 1/255: 255 gives 1.0 exactly.
      plane[j] = static_cast<float>(src[3 * j + c]) / 255.0f;
    }
  }
}

}  // namespace

void picture_to_planes(float* img_data, const cv::Mat& frame) {
  assert(img_data && frame.type() == CV_8UC3 && frame.isContinuous());
  bytes_to_planes(img_data, frame.data, frame.total());
}

void prepare_input(const cv::Mat& picture, int width, int height, cv::Mat& resized,
                   float* img_data) {
  cv::resize(picture, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  picture_to_planes(img_data, resized);
}
