// Reading picture files on yolo-detect's reader thread: cv::imread's pictures, with less work
// for the commonest ones. imread decodes a JPEG into red, green, blue rows and then swaps the
// bytes of every pixel in a plain loop, into a new picture each time: memory that the system
// hands out zeroed and takes back (with every core's address translations) at each picture.
// That work competes with the network's threads for the same cores.
#ifndef DETECTOR_APP_YOLO_DETECT_PICTURE_READER_H_
#define DETECTOR_APP_YOLO_DETECT_PICTURE_READER_H_

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>

namespace yolo_detect {

// Memory for one picture at a time, kept from one picture to the next.
class PictureStorage {
 public:
  // A rows x cols 8-bit 3-channel picture over the kept memory: valid until the next call.
  // The memory is made anew when it is too small, or much larger than needed (more than
  // twice and more than kSlackBytes over), so that one huge picture is not held for the run.
  cv::Mat picture(int rows, int cols);

  static constexpr size_t kSlackBytes = size_t{32} << 20;

 private:
  cv::Mat bytes_;  // one row of bytes, from the picture library's allocator
};

// How read_jpeg ended.
enum class JpegRead {
  kDecoded,    // picture holds the file's pixels
  kElsewhere,  // the file is for cv::imread (not a JPEG, or one that imread treats apart)
};

// Decodes the JPEG file at path as cv::imread(path, cv::IMREAD_COLOR) would, into picture:
// with the same JPEG library and the same decoding settings, but straight into blue, green,
// red rows. picture is storage's when storage is given, else memory of its own. Files that
// imread would treat differently, and every failure, are left to imread (kElsewhere, picture
// unspecified): a file that does not start with a JPEG signature; an APP1 marker (Exif, whose
// orientation imread applies); other than one or three components (CMYK); more pixels than
// imread's limit (2^30); any error of the JPEG library. Its warnings (a truncated file) go
// where imread's go: standard error. Throws only when memory runs out.
JpegRead read_jpeg(const std::string& path, PictureStorage* storage, cv::Mat& picture);

// cv::imread(path, cv::IMREAD_COLOR), the same pixels or the same empty picture and the same
// exceptions, through read_jpeg where it can.
cv::Mat read_color_picture(const std::string& path, PictureStorage* storage);

}  // namespace yolo_detect

#endif  // DETECTOR_APP_YOLO_DETECT_PICTURE_READER_H_
