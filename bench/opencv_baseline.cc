// opencv_baseline: a program that does nothing but is linked against the same OpenCV libraries
// as the detector (core, imgproc and the picture codecs of the build: cmake/opencv.cmake). Its
// wall time and peak resident memory are the part of the detector's that comes with loading
// those libraries (Debian's own codec module pulls in GDAL, GDCM, poppler and more; the
// project's build of it does not).
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv) {
  // Never true: keeps a real reference to imgcodecs so that the linker keeps the library.
  if (argc > 1000) return cv::imread(argv[0]).empty() ? 1 : 0;
  return 0;
}
