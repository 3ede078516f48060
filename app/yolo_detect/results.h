// yolo-detect's results: boxes in the source's own pixels, their text and JSON lines, and the
// annotated picture.
#ifndef DETECTOR_APP_YOLO_DETECT_RESULTS_H_
#define DETECTOR_APP_YOLO_DETECT_RESULTS_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detector.h"

namespace yolo_detect {

// The detections of one picture or frame.
struct PictureResult {
  std::string source;          // the picture's or video's path
  int64_t frame = -1;          // frame number (0 first) in a video; -1 for a picture
  int width = 0, height = 0;   // the source picture's size in pixels
  std::vector<BoxInfo> boxes;  // survivors, highest score first, in the source's pixels
};

// box with its corners scaled from a network picture of net_width x net_height pixels (a
// stretch of the source) back to a source of width x height pixels.
BoxInfo to_source_pixels(const BoxInfo& box, int net_width, int net_height, int width, int height);

// s as a JSON string literal: quotes, backslashes and control characters escaped; bytes that
// are not UTF-8 become U+FFFD, so that the line stays valid JSON whatever a path holds.
std::string json_string(const std::string& s);

// {"source": ..., ["frame": N,] "width": W, "height": H, "detections": [{"class": I, ["name":
// NAME,] "score": S, "box": [X1, Y1, X2, Y2]}, ...]} and a newline. "name" is left out when
// names has none for the class; a corner that is not finite is null.
std::string json_line(const PictureResult& result, const std::vector<std::string>& names);

// {"source": ..., "error": MESSAGE} and a newline.
std::string json_error_line(const std::string& source, const std::string& message);

// The source's line ("PATH" or "PATH frame N") and one line per box: "  CLASS [NAME] SCORE X1 Y1
// X2 Y2".
std::string text_lines(const PictureResult& result, const std::vector<std::string>& names);

// Draws each box on picture (in its own pixels) captioned with its class name, or index when
// names has none, and its score.
void annotate(cv::Mat& picture, const std::vector<BoxInfo>& boxes,
              const std::vector<std::string>& names);

}  // namespace yolo_detect

#endif  // DETECTOR_APP_YOLO_DETECT_RESULTS_H_
