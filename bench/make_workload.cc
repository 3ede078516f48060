// make_workload: the pictures and the video of yolo-detect's benchmark, made from one picture.
//
//   make_workload PICTURE --pictures DIR --count N      N JPEG pictures in DIR, cycling through
//                                                       1920 x 1080, 1440 x 960 and 1280 x 720
//   make_workload PICTURE --video PATH --frames N       an N-frame 1280 x 720 video at 30 frames
//                                                       per second, panning across the picture
//
// Pictures are the source stretched to each size (named 0000.jpg, 0001.jpg, ...); a picture
// already there is left as it is. The video is MPEG-4 (FFmpeg's "mp4v") when PATH ends in .mp4,
// else Motion JPEG in AVI.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: make_workload PICTURE (--pictures DIR --count N | --video PATH --frames N)\n");
  return 2;
}

int make_pictures(const cv::Mat& source, const std::string& dir, int count) {
  const cv::Size sizes[] = {{1920, 1080}, {1440, 960}, {1280, 720}};
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.jpg", i);
    const std::string path = dir + name;
    if (std::filesystem::exists(path)) continue;
    cv::Mat picture;
    cv::resize(source, picture, sizes[i % 3], 0, 0, cv::INTER_LINEAR);
    if (!cv::imwrite(path, picture)) {
      std::fprintf(stderr, "make_workload: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

int make_video(const cv::Mat& source, const std::string& path, int frames) {
  const cv::Size size(1280, 720);
  const bool mp4 = path.size() > 4 && path.compare(path.size() - 4, 4, ".mp4") == 0;
  cv::VideoWriter writer;
  if (mp4) {
    writer.open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, size);
  } else {
    writer.open(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0,
                size);
  }
  if (!writer.isOpened()) {
    std::fprintf(stderr, "make_workload: cannot write the video %s\n", path.c_str());
    return 1;
  }
  // Wider than a frame: each frame is a window a little further along.
  const int pan = 2;
  cv::Mat wide;
  cv::resize(source, wide, cv::Size(size.width + pan * frames, size.height), 0, 0,
             cv::INTER_LINEAR);
  for (int f = 0; f < frames; ++f)
    writer.write(wide(cv::Rect(pan * f, 0, size.width, size.height)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  const cv::Mat source = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (source.empty()) {
    std::fprintf(stderr, "make_workload: cannot read picture %s\n", argv[1]);
    return 1;
  }
  const std::string mode = argv[2], count_option = argv[4];
  const int count = std::atoi(argv[5]);
  if (count < 1) return usage();
  if (mode == "--pictures" && count_option == "--count")
    return make_pictures(source, argv[3], count);
  if (mode == "--video" && count_option == "--frames") return make_video(source, argv[3], count);
  return usage();
}
