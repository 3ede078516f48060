// no_codecs_floor: a program that does nothing but is linked like the detector without OpenCV's
// picture codecs: the runtime layer, the convolution library and the extension's registered
// routines (with their initialisers), OpenCV's core and imgproc. The timeline's "libraries
// loaded" phase of the detector against this program's is what the codec module costs at start.
#include <miopen/miopen.h>
#include <tvm/runtime/c_runtime_api.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
  // Never true: keeps a real reference into each library, so that no linker drops one.
  if (argc > 1000) {
    cv::Mat picture(2, 2, CV_8UC3), small;
    cv::resize(picture, small, cv::Size(1, 1));
    miopenHandle_t handle = nullptr;
    return miopenCreate(&handle) + (TVMGetLastError() == argv[0]) + small.rows;
  }
  return 0;
}
