// prepare_input: turns a picture into the network input the way the detector does,
// and writes it as a raw float32 file.
//
//   prepare_input PICTURE OUTPUT [H[xW]]
//
// The picture is read as 8-bit, three channels (cv::imread flag 1), stretched to
// H x W pixels (height, width; default 640 x 640) with bilinear interpolation, and
// written as planes in stored order (blue, green, red), each byte divided by 255 in
// single precision: float32 [3, H, W], little-endian, value of channel c at pixel
// (x, y) at c * H * W + y * W + x.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

int Usage(const char* argv0) {
  std::cerr << "usage: " << argv0 << " PICTURE OUTPUT [H[xW]]\n"
            << "Writes the detector's network input for PICTURE (float32 planes in stored\n"
            << "blue, green, red order, H x W pixels, default 640 x 640) to OUTPUT.\n";
  return 2;
}

// One side length; 0 when the text is not a positive integer.
int ParseSide(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value <= 0 || value > 65536) return 0;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    Usage(argv[0]);
    return 0;
  }
  if (argc < 3 || argc > 4) return Usage(argv[0]);
  int height = 640, width = 640;
  if (argc == 4) {
    const std::string size = argv[3];
    const size_t x = size.find('x');
    height = ParseSide(size.substr(0, x));
    width = x == std::string::npos ? height : ParseSide(size.substr(x + 1));
    if (height == 0 || width == 0) {
      std::cerr << "prepare_input: bad size '" << size << "' (expected H or HxW)\n";
      return 2;
    }
  }

  cv::Mat picture = cv::imread(argv[1], 1);
  if (picture.empty()) {
    std::cerr << "prepare_input: cannot read picture " << argv[1] << "\n";
    return 1;
  }
  cv::Mat resized;
  cv::resize(picture, resized, cv::Size(width, height), 0, 0, 1);

  const size_t plane = static_cast<size_t>(height) * width;
  std::vector<float> planes(3 * plane);
  const unsigned char* bytes = resized.ptr<unsigned char>(0);  // freshly allocated: continuous
  for (size_t c = 0; c < 3; ++c) {
    for (size_t j = 0; j < plane; ++j) {
      planes[c * plane + j] = static_cast<float>(bytes[3 * j + c]) / 255.0f;
    }
  }

  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(planes.data()),
            static_cast<std::streamsize>(planes.size() * sizeof(float)));
  if (!out.flush()) {
    std::cerr << "prepare_input: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
