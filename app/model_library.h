// Loading a model library and running its network: shared by the detector's driver and by
// yolo-detect.
#ifndef DETECTOR_APP_MODEL_LIBRARY_H_
#define DETECTOR_APP_MODEL_LIBRARY_H_

#include <dlpack/dlpack.h>
#include <tvm/runtime/module.h>
#include <tvm/runtime/ndarray.h>
#include <tvm/runtime/packed_func.h>

#include <cstdint>
#include <string>
#include <vector>

// The device every model library runs on: {10, 0} (kDLROCM in DLPack's numbering, GPU 0).
constexpr int kDeviceTypeRocm = 10;
constexpr int kDeviceId = 0;

// Looks up a function of mod; throws std::runtime_error naming it and owner when it is missing.
tvm::runtime::PackedFunc require_function(tvm::runtime::Module& mod, const char* name,
                                          const char* owner);

// Calls the library's "default" on dev and returns the executor module (the call's handle and
// return value are released before it returns); throws naming library_path when "default" is
// missing or returns no module.
tvm::runtime::Module create_executor(tvm::runtime::Module& lib, const std::string& library_path,
                                     DLDevice dev);

// Throws std::runtime_error "<what> failed: <the runtime's last error>" when status is not 0.
void check_status(int status, const char* what);

// A model library loaded once, with its executor and its arrays: passes of one thread at a time.
// Its geometry comes from the library: input "images" [1, 3, height, width] float32, output 0
// [1, rows, 5 + classes] float32.
class Network {
 public:
  // Loads library_path and creates the executor. Throws the runtime's error, or
  // std::runtime_error naming the library when a function is missing or a shape or element
  // type is not the one above.
  explicit Network(const std::string& library_path);

  int input_width() const { return input_width_; }
  int input_height() const { return input_height_; }
  int64_t rows() const { return rows_; }
  int row_size() const { return row_size_; }
  size_t input_floats() const { return size_t{3} * input_width_ * input_height_; }
  size_t output_floats() const { return static_cast<size_t>(rows_) * row_size_; }
  // The class names the library holds ("class_names": one per line), empty when it holds none.
  const std::vector<std::string>& class_names() const { return class_names_; }

  // One pass: input holds input_floats() planar floats, copied into the executor's input;
  // output receives output_floats() copied from its output. Throws the runtime's error.
  void infer(const float* input, float* output);

 private:
  tvm::runtime::Module library_;
  tvm::runtime::Module executor_;
  tvm::runtime::PackedFunc run_, get_output_;
  tvm::runtime::NDArray input_;  // the executor's input "images"
  int input_width_ = 0, input_height_ = 0;
  int64_t rows_ = 0;
  int row_size_ = 0;
  std::vector<std::string> class_names_;
};

#endif  // DETECTOR_APP_MODEL_LIBRARY_H_
