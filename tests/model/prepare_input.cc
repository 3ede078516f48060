// prepare_input: turns a picture into the network input the way the detector does,
// and writes it as a raw float32 file.
//
//   prepare_input PICTURE OUTPUT [SIZE]
//
// The picture is read as 8-bit, three channels (cv::imread flag 1), stretched to
// SIZE x SIZE (default 640) with bilinear interpolation, and written as planes in
// stored order (blue, green, red), each byte divided by 255 in single precision:
// float32 [3, SIZE, SIZE], little-endian, value of channel c at pixel (x, y) at
// c * SIZE * SIZE + y * SIZE + x.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

int Usage(const char* argv0) {
  std::cerr << "usage: " << argv0 << " PICTURE OUTPUT [SIZE]\n"
            << "Writes the detector's network input for PICTURE (float32 planes in stored\n"
            << "blue, green, red order, SIZE x SIZE, default 640) to OUTPUT.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    Usage(argv[0]);
    return 0;
  }
  if (argc < 3 || argc > 4) return Usage(argv[0]);
  int size = 640;
  if (argc == 4) {
    char* end = nullptr;
    long value = std::strtol(argv[3], &end, 10);
    if (*end != '\0' || value <= 0 || value > 65536) {
      std::cerr << "prepare_input: bad SIZE '" << argv[3] << "'\n";
      return 2;
    }
    size = static_cast<int>(value);
  }

  cv::Mat picture = cv::imread(argv[1], 1);
  if (picture.empty()) {
    std::cerr << "prepare_input: cannot read picture " << argv[1] << "\n";
    return 1;
  }
  cv::Mat resized;
  cv::resize(picture, resized, cv::Size(size, size), 0, 0, 1);

  const size_t plane = static_cast<size_t>(size) * size;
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
