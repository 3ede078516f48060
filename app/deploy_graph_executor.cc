// The detection driver: one run from loading the model library to writing "result.jpg".
#include <dlpack/dlpack.h>
#include <tvm/runtime/c_runtime_api.h>
#include <tvm/runtime/logging.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/packed_func.h>

#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "deploy.h"
#include "detector.h"
#include "model_library.h"
#include "picture_header.h"

namespace {

const char kModelLibrary[] = "lib/yolov5s_miopen_rocblas.so";
const char kPicture[] = "./cow.jpg";
const char kResultPicture[] = "result.jpg";

// The raw network output, row after row. Static: 8.5 MB does not belong on the stack. On a
// 2 MB boundary, so that all but its last 180 KB can be committed on huge pages.
alignas(2 << 20) float result[kOutputSize];

// The device arrays are never freed: they go with the process. Held here, in static storage,
// so that they stay reachable until then (a leak checker sees them as such).
DLTensor* output_array = nullptr;
DLTensor* input_array = nullptr;

}  // namespace

void DeployGraphExecutor() {
  LOG(INFO) << "Running graph executor...";
  tvm::runtime::Module mod_factory = tvm::runtime::Module::LoadFromFile(kModelLibrary, "");
  DLDevice dev{static_cast<DLDeviceType>(kDeviceTypeRocm), kDeviceId};
  tvm::runtime::Module gmod = create_executor(mod_factory, kModelLibrary, dev);
  std::cout << "---------------" << std::endl;

  tvm::runtime::PackedFunc set_input = require_function(gmod, "set_input", "graph executor");
  tvm::runtime::PackedFunc get_output = require_function(gmod, "get_output", "graph executor");
  tvm::runtime::PackedFunc run = require_function(gmod, "run", "graph executor");

  // The pictures' buffers are committed when made rather than page by page as they are filled.
  cv::Mat::setDefaultAllocator(committing_picture_allocator());
  // The picture library works on this thread: starting its thread pool (and ending it at exit)
  // costs more than it saves on one resize.
  cv::setNumThreads(0);
  // Anything but a regular file (a FIFO blocks the reader for ever) is no picture, and nor is
  // one whose header claims more pixels than the limit (a few bytes can claim gigabytes).
  cv::Mat image;
  if (is_regular_file(kPicture) && picture_pixels_within(kPicture, kMaxPicturePixels)) {
    image = cv::imread(kPicture, 1);
  }
  if (image.empty()) {
    throw std::runtime_error(std::string("cannot read picture ") + kPicture +
                             ": the file is missing or is not a picture");
  }
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(kInputWidth, kInputHeight), 0, 0, 1);
  // An automatic array, as the driver's own frame holds it: 4.9 MB of the 8 MB main stack.
  float img_data[kInputSize];
  commit_memory(img_data, sizeof(img_data), true);
  Mat_to_CHW(img_data, resized);

  const tvm_index_t output_shape[3] = {1, kNumProposals, kProposalSize};
  const tvm_index_t input_shape[4] = {1, 3, kInputHeight, kInputWidth};
  check_status(
      TVMArrayAlloc(output_shape, 3, kDLFloat, 32, 1, kDeviceTypeRocm, kDeviceId, &output_array),
      "allocating the output array {1, 25200, 85}");
  check_status(
      TVMArrayAlloc(input_shape, 4, kDLFloat, 32, 1, kDeviceTypeRocm, kDeviceId, &input_array),
      "allocating the input array {1, 3, 640, 640}");
  check_status(TVMArrayCopyFromBytes(input_array, img_data, sizeof(img_data)),
               "copying the input to the device");

  set_input("images", input_array);
  run();
  get_output(0, output_array);
  // Its first touch would otherwise cost more than the copy itself.
  commit_memory(result, sizeof(result), true);
  check_status(TVMArrayCopyToBytes(output_array, result, sizeof(result)),
               "copying the output from the device");

  std::vector<BoxInfo> boxes;
  decode_output(result, boxes, std::cout);
  nms(boxes);
  report_boxes(boxes, resized, std::cout);

  if (!write_picture(kResultPicture, resized)) {
    throw std::runtime_error(std::string("cannot write ") + kResultPicture);
  }
}
