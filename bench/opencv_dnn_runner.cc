// opencv_dnn_runner: times OpenCV's DNN module on the same network, exported as ONNX from the
// PyTorch engine (bench/torch_engine.py --export-onnx).
//
//   opencv_dnn_runner MODEL.onnx INPUT [--passes N] [--warmup W] [--threads T]
//
// INPUT is the detector's raw float32 input [1, 3, 640, 640] in stored (blue, green, red)
// order; the planes are flipped to red, green, blue, as the checkpoint expects. A pass is
// setInput + forward (OpenCV's own backend and CPU target). Prints one JSON object:
//   {"engine": "opencv-dnn", "threads": T, "first_pass_ms": f, "pass_ms": [...], ...}
// Only the time is of interest: OpenCV 4.6 computes wrong head outputs for this network when
// all three heads are in one graph, so its output is not compared with anything.
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string JsonList(const std::vector<double>& v) {
  std::ostringstream s;
  s << std::setprecision(6) << "[";
  for (size_t i = 0; i < v.size(); ++i) s << (i ? ", " : "") << v[i];
  s << "]";
  return s.str();
}

int Usage(std::ostream& out, const char* argv0) {
  out << "usage: " << argv0 << " MODEL.onnx INPUT [--passes N] [--warmup W] [--threads T]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int passes = 20, warmup = 3, threads = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int* target = arg == "--passes"    ? &passes
                  : arg == "--warmup"  ? &warmup
                  : arg == "--threads" ? &threads
                                       : nullptr;
    if (target != nullptr && i + 1 < argc) {
      *target = std::atoi(argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return Usage(std::cerr, argv[0]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 || passes < 1 || warmup < 0 || threads < 1) {
    return Usage(std::cerr, argv[0]);
  }
  try {
    cv::setNumThreads(threads);
    const int h = 640, w = 640, plane = h * w;
    std::ifstream in(positional[1], std::ios::binary);
    std::vector<float> stored(3 * plane);
    if (!in.read(reinterpret_cast<char*>(stored.data()), stored.size() * sizeof(float))) {
      std::cerr << "opencv_dnn_runner: cannot read " << plane * 3 << " floats from "
                << positional[1] << "\n";
      return 1;
    }
    const int dims[4] = {1, 3, h, w};
    cv::Mat blob(4, dims, CV_32F);
    for (int c = 0; c < 3; ++c) {
      std::memcpy(blob.ptr<float>() + c * plane, stored.data() + (2 - c) * plane,
                  plane * sizeof(float));
    }

    auto t0 = Clock::now();
    cv::dnn::Net net = cv::dnn::readNetFromONNX(positional[0]);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    const double load_ms = Ms(t0, Clock::now());

    double first = 0;
    std::vector<double> times;
    cv::Mat y;
    for (int i = 0; i < 1 + warmup + passes; ++i) {
      const auto a = Clock::now();
      net.setInput(blob);
      y = net.forward();
      const double ms = Ms(a, Clock::now());
      if (i == 0) first = ms;
      if (i >= 1 + warmup) times.push_back(ms);
    }
    std::cout << "{\"engine\": \"opencv-dnn\", \"threads\": " << cv::getNumThreads()
              << ", \"opencv\": \"" << CV_VERSION << "\", \"load_ms\": " << load_ms
              << ", \"first_pass_ms\": " << first << ", \"pass_ms\": " << JsonList(times)
              << ", \"output_elements\": " << y.total() << ", \"checksum\": " << cv::sum(y)[0]
              << "}" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "opencv_dnn_runner: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
