// Reporting and annotation of the surviving boxes.
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "detector.h"

int to_draw_coordinate(float v) {
  if (std::isnan(v)) return 0;
  // Compare before converting: a float outside the int range must not reach the conversion.
  if (v >= static_cast<float>(kDrawLimit)) return kDrawLimit;
  if (v <= -static_cast<float>(kDrawLimit)) return -kDrawLimit;
  return static_cast<int>(v);  // truncation toward zero
}

void draw_box(cv::Mat& picture, const BoxInfo& box, const std::string& text) {
  if (std::isnan(box.x1) || std::isnan(box.y1) || std::isnan(box.x2) || std::isnan(box.y2)) {
    return;
  }
  const int x1 = to_draw_coordinate(box.x1);
  const int y1 = to_draw_coordinate(box.y1);
  const int x2 = to_draw_coordinate(box.x2);
  const int y2 = to_draw_coordinate(box.y2);
  cv::rectangle(picture, cv::Point(x1, y1), cv::Point(x2, y2), cv::Scalar(0, 0, 255, 0), 2, 8, 0);
  // The text baseline sits 5 pixels above the top edge, computed in float before truncation.
  const int text_y = to_draw_coordinate(box.y1 - 5.0f);
  cv::putText(picture, text, cv::Point(x1, text_y), 0, 0.75, cv::Scalar(0, 255, 0, 0), 1, 8, false);
}

void draw_box(cv::Mat& picture, const BoxInfo& box) {
  draw_box(picture, box, cv::format("%.2f", box.score));
}

void report_boxes(const std::vector<BoxInfo>& boxes, cv::Mat& picture, std::ostream& out) {
  out << boxes.size() << std::endl;
  for (const BoxInfo& box : boxes) {
    draw_box(picture, box);
    out << "xmin:" << box.x1 << std::endl;
    out << "xmax:" << box.x2 << std::endl;
    out << "ymin:" << box.y1 << std::endl;
    out << "ymax:" << box.y2 << std::endl;
    out << "score:" << box.score << std::endl;
    out << "classes:" << box.label << std::endl;
  }
  out << "----------" << std::endl;
}
