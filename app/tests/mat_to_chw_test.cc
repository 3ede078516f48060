// Input conversion: interleaved B, G, R bytes to planar floats, checked against plain loops.
#include <gtest/gtest.h>

#include <vector>

#include "chw_reference.h"
#include "detector.h"

namespace {

TEST(MatToChw, PlanesInStoredOrderMatchPlainLoops) {
  cv::Mat frame(640, 640, CV_8UC3);
  cv::randu(frame, 0, 256);
  frame.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 0, 128);
  frame.at<cv::Vec3b>(639, 639) = cv::Vec3b(0, 255, 7);
  std::vector<float> data(kInputSize, -1.0f);  // every value must be overwritten
  Mat_to_CHW(data.data(), frame);

  EXPECT_EQ(app_test::count_chw_mismatches(data.data(), frame), 0);
  // First pixel: 255 and 0 are exact; planes are blue, green, red as stored.
  EXPECT_EQ(data[0], 1.0f);
  EXPECT_EQ(data[409600], 0.0f);
  EXPECT_FLOAT_EQ(data[819200], 128.0f / 255.0f);
  // Last pixel: the last value of each plane.
  EXPECT_EQ(data[409599], 0.0f);
  EXPECT_EQ(data[819199], 1.0f);
  EXPECT_FLOAT_EQ(data[1228799], 7.0f / 255.0f);
}

// Each precondition has an assertion of its own, so the report names the one that failed: the
// message holds the whole expression of the assertion that fired, in the function it guards.
TEST(MatToChwDeathTest, RefusesWhatItCannotConvertNamingTheFailedCondition) {
  std::vector<float> data(kInputSize);
  cv::Mat good(640, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat empty;
  cv::Mat small(320, 320, CV_8UC3, cv::Scalar::all(0));
  cv::Mat four_channels(640, 640, CV_8UC4, cv::Scalar::all(0));
  cv::Mat larger(700, 700, CV_8UC3, cv::Scalar::all(0));
  cv::Mat strided = larger(cv::Rect(0, 0, 640, 640));  // 640 x 640, rows with gaps
  struct Case {
    const char* name;
    float* img_data;
    cv::Mat* frame;
    const char* expression;  // a regular expression for the assertion's text
  };
  const Case cases[] = {
      {"null buffer", nullptr, &good, "img_data && !frame.empty\\(\\)"},
      {"empty frame", data.data(), &empty, "img_data && !frame.empty\\(\\)"},
      {"four channels", data.data(), &four_channels, "frame.type\\(\\) == CV_8UC3"},
      {"rows with gaps", data.data(), &strided, "frame.isContinuous\\(\\)"},
      {"320 x 320", data.data(), &small, "frame.total\\(\\) == kInputPixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(Mat_to_CHW(c.img_data, *c.frame),
                 std::string("void Mat_to_CHW\\(float\\*, cv::Mat&\\): Assertion `") +
                     c.expression + "' failed");
  }
}

}  // namespace
