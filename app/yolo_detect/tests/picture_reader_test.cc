// yolo-detect's picture reading against cv::imread itself, the oracle: JPEG files of every
// layout the JPEG library writes, the ones that go to imread, and damaged files.
#include "picture_reader.h"

#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

// The JPEG library's header needs size_t and FILE declared first.
#include <jpeglib.h>

namespace {

using yolo_detect::JpegRead;
using yolo_detect::PictureStorage;

// How a test picture is written with the JPEG library.
struct JpegLayout {
  int components = 3;                // 1 gray, 3 colour, 4 CMYK
  J_COLOR_SPACE stored = JCS_YCbCr;  // the file's colour space
  int luma_h = 2, luma_v = 2;        // the first component's sampling (4:2:0 here)
  bool progressive = false;
  bool arithmetic = false;
  unsigned restart_rows = 0;  // restart markers every so many MCU rows
  int quality = 90;
};

// A picture with detail in every channel: gradients, a few hard edges and noise.
cv::Mat test_pixels(int rows, int cols, int channels, int seed) {
  cv::Mat picture(rows, cols, CV_8UC(channels));
  cv::RNG rng(static_cast<uint64_t>(seed));
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int v =
            (x * (3 + c) + y * (5 - c)) % 256 + ((x / 7 + y / 5) % 2) * 60 + rng.uniform(-12, 13);
        picture.ptr<uchar>(y)[x * channels + c] = cv::saturate_cast<uchar>(v);
      }
    }
  }
  return picture;
}

// Writes pixels (rows of `components` bytes, as the colour space `input` orders them) as a
// JPEG file laid out as `layout` says.
void write_jpeg(const std::string& path, const cv::Mat& pixels, J_COLOR_SPACE input,
                const JpegLayout& layout) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(pixels.cols);
  cinfo.image_height = static_cast<JDIMENSION>(pixels.rows);
  cinfo.input_components = layout.components;
  cinfo.in_color_space = input;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, layout.stored);
  jpeg_set_quality(&cinfo, layout.quality, TRUE);
  cinfo.comp_info[0].h_samp_factor = layout.luma_h;
  cinfo.comp_info[0].v_samp_factor = layout.luma_v;
  for (int c = 1; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }
  if (layout.progressive) jpeg_simple_progression(&cinfo);
  cinfo.arith_code = layout.arithmetic ? TRUE : FALSE;
  cinfo.restart_in_rows = static_cast<int>(layout.restart_rows);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.ptr<JSAMPLE>(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An APP1 Exif segment whose first directory holds one entry: the orientation.
std::string exif_orientation_segment(uint16_t orientation) {
  std::string tiff("II*\0\x08\0\0\0", 8);              // little-endian, first directory at 8
  tiff += std::string("\x01\0", 2);                    // one entry
  tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);  // 0x0112 orientation, SHORT, count 1
  tiff += static_cast<char>(orientation & 0xFF);
  tiff += static_cast<char>(orientation >> 8);
  tiff += std::string("\0\0\0\0\0\0", 6);  // value padding, no next directory
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const size_t length = body.size() + 2;
  return std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + body;
}

// Empty with empty, else the same size, type and bytes.
::testing::AssertionResult same_picture(const cv::Mat& expected, const cv::Mat& actual) {
  if (expected.empty() || actual.empty()) {
    if (expected.empty() == actual.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "imread's picture is " << (expected.empty() ? "empty" : "not empty")
           << ", the reader's " << (actual.empty() ? "empty" : "not empty");
  }
  if (expected.size() != actual.size() || expected.type() != actual.type()) {
    return ::testing::AssertionFailure()
           << "imread: " << expected.cols << " x " << expected.rows << " type " << expected.type()
           << "; reader: " << actual.cols << " x " << actual.rows << " type " << actual.type();
  }
  const double differ = cv::norm(expected, actual, cv::NORM_INF);
  if (differ == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "bytes differ by up to " << differ;
}

class YoloDetectPictureReader : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"picture-reader-test"};
};

// Every JPEG layout the library writes is decoded here, to imread's pixels, whether into kept
// memory or memory of its own.
TEST_F(YoloDetectPictureReader, JpegLayoutsDecodeToImreadsPixels) {
  struct Case {
    const char* name;
    int rows, cols;
    JpegLayout layout;
  };
  JpegLayout s444, s422, s440, s411, progressive, arithmetic, restarts, gray, rgb, low;
  s444.luma_h = s444.luma_v = 1;
  s422.luma_v = 1;
  s440.luma_h = 1;
  s411.luma_h = 4;
  s411.luma_v = 1;
  progressive.progressive = true;
  arithmetic.arithmetic = true;
  arithmetic.progressive = true;
  restarts.restart_rows = 1;
  gray.components = 1;
  gray.stored = JCS_GRAYSCALE;
  gray.luma_h = gray.luma_v = 1;
  rgb.stored = JCS_RGB;  // Adobe marker, no colour transform
  rgb.luma_h = rgb.luma_v = 1;
  low.quality = 5;
  const Case cases[] = {
      {"4:2:0", 48, 64, JpegLayout{}},
      {"4:2:0, sizes off the block grid", 37, 53, JpegLayout{}},
      {"4:4:4", 40, 40, s444},
      {"4:2:2", 33, 70, s422},
      {"4:4:0", 70, 33, s440},
      {"4:1:1", 20, 75, s411},
      {"progressive", 61, 45, progressive},
      {"arithmetic, progressive", 30, 50, arithmetic},
      {"restart marker every block row", 50, 30, restarts},
      {"grayscale", 29, 31, gray},
      {"stored as RGB", 24, 24, rgb},
      {"quality 5", 32, 48, low},
      {"one pixel", 1, 1, JpegLayout{}},
      {"one row", 1, 300, JpegLayout{}},
      {"one column", 300, 1, JpegLayout{}},
  };
  PictureStorage storage;
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("picture.jpg");
    const cv::Mat pixels = test_pixels(c.rows, c.cols, c.layout.components, ++seed);
    write_jpeg(path, pixels, c.layout.components == 1 ? JCS_GRAYSCALE : JCS_RGB, c.layout);
    const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(expected.empty());
    for (PictureStorage* kept : {&storage, static_cast<PictureStorage*>(nullptr)}) {
      cv::Mat picture;
      ASSERT_EQ(yolo_detect::read_jpeg(path, kept, picture), JpegRead::kDecoded);
      EXPECT_TRUE(same_picture(expected, picture));
      EXPECT_TRUE(same_picture(expected, yolo_detect::read_color_picture(path, kept)));
    }
  }
}

// Files that imread reads otherwise, or that fail, go to imread: the reader gives its result.
TEST_F(YoloDetectPictureReader, OtherFilesGoToImread) {
  const cv::Mat colour = test_pixels(40, 60, 3, 7);
  const std::string plain = dir_.file("plain.jpg");
  cv::imwrite(plain, colour);
  const std::string jpeg = read_bytes(plain);
  ASSERT_GT(jpeg.size(), 200u);

  // Exif orientation 6: imread turns the picture a quarter to the right.
  write_bytes(dir_.file("exif.jpg"),
              jpeg.substr(0, 2) + exif_orientation_segment(6) + jpeg.substr(2));
  JpegLayout cmyk;
  cmyk.components = 4;
  cmyk.stored = JCS_CMYK;
  cmyk.luma_h = cmyk.luma_v = 1;
  write_jpeg(dir_.file("cmyk.jpg"), test_pixels(20, 30, 4, 8), JCS_CMYK, cmyk);
  cv::imwrite(dir_.file("picture.png"), colour);
  write_bytes(dir_.file("png-named.jpg"), read_bytes(dir_.file("picture.png")));
  write_bytes(dir_.file("jpeg-named.png"), jpeg);
  write_bytes(dir_.file("truncated.jpg"), jpeg.substr(0, jpeg.size() * 2 / 3));
  write_bytes(dir_.file("signature-only.jpg"), jpeg.substr(0, 3) + std::string(300, '\x55'));
  write_bytes(dir_.file("empty.jpg"), "");

  struct Case {
    const char* file;
    JpegRead way;
    bool empty;  // imread's picture is empty
  };
  const Case cases[] = {
      {"exif.jpg", JpegRead::kElsewhere, false},
      {"cmyk.jpg", JpegRead::kElsewhere, false},
      {"picture.png", JpegRead::kElsewhere, false},
      {"png-named.jpg", JpegRead::kElsewhere, false},
      // Chosen by content, as imread chooses its decoder.
      {"jpeg-named.png", JpegRead::kDecoded, false},
      // The library fills the missing rows and warns; the picture is imread's.
      {"truncated.jpg", JpegRead::kDecoded, false},
      {"signature-only.jpg", JpegRead::kElsewhere, true},
      {"empty.jpg", JpegRead::kElsewhere, true},
      {"missing.jpg", JpegRead::kElsewhere, true},
  };
  PictureStorage storage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_.file(c.file);
    const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_EQ(expected.empty(), c.empty);
    cv::Mat picture;
    EXPECT_EQ(yolo_detect::read_jpeg(path, &storage, picture), c.way);
    EXPECT_TRUE(same_picture(expected, yolo_detect::read_color_picture(path, &storage)));
  }
  // The orientation was applied: the oracle did what the reader leaves to it.
  EXPECT_EQ(cv::imread(dir_.file("exif.jpg"), cv::IMREAD_COLOR).size(), cv::Size(40, 60));
}

// Pictures of changing sizes through one storage: each read is whole and right, however the
// memory before it was used. Pictures read without storage stay valid after later reads.
TEST_F(YoloDetectPictureReader, KeptMemoryServesPicturesOfAnySizeInTurn) {
  const int sizes[][2] = {{120, 200}, {30, 20}, {120, 200}, {2000, 1500}, {10, 10}, {121, 199}};
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    paths.push_back(dir_.file("p" + std::to_string(i) + ".jpg"));
    cv::imwrite(paths.back(), test_pixels(sizes[i][0], sizes[i][1], 3, static_cast<int>(i)));
  }
  PictureStorage storage;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(same_picture(cv::imread(path), yolo_detect::read_color_picture(path, &storage)));
  }
  std::vector<cv::Mat> own;
  for (const std::string& path : paths)
    own.push_back(yolo_detect::read_color_picture(path, nullptr));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_TRUE(same_picture(cv::imread(paths[i]), own[i]));
  }
}

}  // namespace
