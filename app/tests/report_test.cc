// Reporting and annotation: the report text, and the drawing compared with the same picture
// annotated directly with OpenCV.
#include <gtest/gtest.h>

#include <limits>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <vector>

#include "detector.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

cv::Mat canvas() {
  cv::Mat picture(640, 640, CV_8UC3);
  cv::setRNGSeed(7);
  cv::randu(picture, 0, 256);
  return picture;
}

void draw_expected(cv::Mat& picture, cv::Point p1, cv::Point p2, const char* text, int text_y) {
  cv::rectangle(picture, p1, p2, cv::Scalar(0, 0, 255), 2, cv::LINE_8, 0);
  cv::putText(picture, text, cv::Point(p1.x, text_y), cv::FONT_HERSHEY_SIMPLEX, 0.75,
              cv::Scalar(0, 255, 0), 1, cv::LINE_8, false);
}

double difference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(ReportBoxes, LinesAndDrawing) {
  // The later (lower-scoring) box is painted over the earlier one where they overlap.
  const std::vector<BoxInfo> boxes = {{10.9f, 20.2f, 50.99f, 60.5f, 0.9f, 17},
                                      {-3.7f, 30.5f, 30, 60, 0.755f, 0},
                                      {40, 7.5f, 100, 100, 0.7f, 79}};
  cv::Mat picture = canvas();
  std::ostringstream out;
  report_boxes(boxes, picture, out);
  EXPECT_EQ(out.str(),
            "3\n"
            "xmin:10.9\nxmax:50.99\nymin:20.2\nymax:60.5\nscore:0.9\nclasses:17\n"
            "xmin:-3.7\nxmax:30\nymin:30.5\nymax:60\nscore:0.755\nclasses:0\n"
            "xmin:40\nxmax:100\nymin:7.5\nymax:100\nscore:0.7\nclasses:79\n"
            "----------\n");

  // Truncation toward zero: -3.7 gives -3 (the text starts on the canvas at -3, not -4); the
  // text baseline of y1 7.5 is 7.5 - 5 = 2.5, giving 2.
  cv::Mat expected = canvas();
  draw_expected(expected, {10, 20}, {50, 60}, "0.90", 15);
  draw_expected(expected, {-3, 30}, {30, 60}, "0.75", 25);
  draw_expected(expected, {40, 7}, {100, 100}, "0.70", 2);
  EXPECT_EQ(difference(picture, expected), 0.0);
}

TEST(ReportBoxes, EmptyListLeavesThePictureAlone) {
  cv::Mat picture = canvas();
  std::ostringstream out;
  report_boxes({}, picture, out);
  EXPECT_EQ(out.str(), "0\n----------\n");
  EXPECT_EQ(difference(picture, canvas()), 0.0);
}

// Boxes a broken model library can produce: a NaN corner draws nothing; infinite and huge
// corners draw what a box reaching far beyond the canvas draws.
TEST(ReportBoxes, NonFiniteAndHugeCorners) {
  struct Case {
    const char* name;
    BoxInfo box;
    bool drawn;
    cv::Point p1, p2;
    int text_y;
  };
  const Case cases[] = {
      {"NaN x1", {kNaN, 10, 100, 100, 0.9f, 0}, false, {}, {}, 0},
      {"NaN y2", {10, 10, 100, kNaN, 0.9f, 0}, false, {}, {}, 0},
      {"infinite width",
       {-kInf, 270, kInf, 370, 0.9f, 0},
       true,
       {-100000, 270},
       {100000, 370},
       265},
      {"infinite height",
       {200, -kInf, 300, kInf, 0.9f, 0},
       true,
       {200, -100000},
       {300, 100000},
       -100000},
      {"beyond int",
       {100, 3e9f, 5e12f, -3e9f, 0.9f, 0},
       true,
       {100, 100000},
       {100000, -100000},
       100000},
      {"beyond the canvas",
       {-1e5f, 100, 1e5f, 200, 0.9f, 0},
       true,
       {-100000, 100},
       {100000, 200},
       95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat picture = canvas();
    std::ostringstream out;
    report_boxes({c.box}, picture, out);
    cv::Mat expected = canvas();
    if (c.drawn) draw_expected(expected, c.p1, c.p2, "0.90", c.text_y);
    EXPECT_EQ(difference(picture, expected), 0.0);
  }
}

TEST(ToDrawCoordinate, TruncatesAndLimits) {
  const struct {
    float value;
    int expected;
  } cases[] = {
      {10.9f, 10},
      {-3.7f, -3},
      {-0.5f, 0},
      {65535.9f, 65535},
      {65536.0f, 65536},
      {1e30f, kDrawLimit},
      {-1e30f, -kDrawLimit},
      {kInf, kDrawLimit},
      {-kInf, -kDrawLimit},
      {kNaN, 0},
      {-2147483648.0f, -kDrawLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(to_draw_coordinate(c.value), c.expected) << c.value;
}

}  // namespace
