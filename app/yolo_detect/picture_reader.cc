// JPEG decoding straight into blue-green-red rows, and imread for everything else.
#include "picture_reader.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <opencv2/imgcodecs.hpp>

// The JPEG library's header needs size_t and FILE declared first.
#include <jpeglib.h>

namespace yolo_detect {
namespace {

// imread's own limit on a picture's pixels.
constexpr uint64_t kImreadMaxPixels = uint64_t{1} << 30;
// Rows asked of the library per call: a few calls per block row of any sampling.
constexpr int kRowsPerCall = 16;
// APP1 carries Exif (and XMP); only its presence matters here.
constexpr int kApp1 = JPEG_APP0 + 1;
constexpr unsigned kApp1BytesKept = 8;
// The kept memory's row length.
constexpr int kRowBytes = 4096;

// The library's errors end the decoding with a jump back to decode(); its warnings keep the
// standard handler, which writes them on standard error as it does for imread.
struct ErrorJump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jump_on_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The decoding state; destroyed whichever way decode() ends.
struct Decompressor {
  jpeg_decompress_struct cinfo;
  ErrorJump errors;
  bool created = false;
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Between setjmp and its return this function holds no object with a destructor, so a jump
// from the library skips nothing; an exception (memory for the picture) passes through.
JpegRead decode(std::FILE* file, Decompressor& d, PictureStorage* storage, cv::Mat& picture) {
  jpeg_decompress_struct* cinfo = &d.cinfo;
  cinfo->err = jpeg_std_error(&d.errors.manager);
  d.errors.manager.error_exit = jump_on_error;
  if (setjmp(d.errors.jump) != 0) return JpegRead::kElsewhere;
  jpeg_create_decompress(cinfo);
  d.created = true;
  jpeg_stdio_src(cinfo, file);
  jpeg_save_markers(cinfo, kApp1, kApp1BytesKept);
  jpeg_read_header(cinfo, TRUE);
  if (cinfo->marker_list != nullptr) return JpegRead::kElsewhere;
  if (cinfo->num_components != 1 && cinfo->num_components != 3) return JpegRead::kElsewhere;
  // The rest of the settings stay the library's defaults, as imread leaves them.
  cinfo->out_color_space = JCS_EXT_BGR;
  jpeg_calc_output_dimensions(cinfo);
  const uint64_t rows = cinfo->output_height, cols = cinfo->output_width;
  if (cinfo->output_components != 3 || rows == 0 || cols == 0 || rows * cols > kImreadMaxPixels) {
    return JpegRead::kElsewhere;
  }
  jpeg_start_decompress(cinfo);
  const int height = static_cast<int>(rows), width = static_cast<int>(cols);
  if (storage != nullptr) {
    picture = storage->picture(height, width);
  } else {
    picture.create(height, width, CV_8UC3);
  }
  JSAMPROW row_pointers[kRowsPerCall];
  while (cinfo->output_scanline < cinfo->output_height) {
    const int first = static_cast<int>(cinfo->output_scanline);
    const int count = std::min(kRowsPerCall, height - first);
    for (int i = 0; i < count; ++i) row_pointers[i] = picture.ptr<JSAMPLE>(first + i);
    if (jpeg_read_scanlines(cinfo, row_pointers, static_cast<JDIMENSION>(count)) == 0) {
      return JpegRead::kElsewhere;  // a suspending source only; never with a file
    }
  }
  jpeg_finish_decompress(cinfo);
  return JpegRead::kDecoded;
}

}  // namespace

cv::Mat PictureStorage::picture(int rows, int cols) {
  const size_t needed = static_cast<size_t>(rows) * static_cast<size_t>(cols) * 3;
  const size_t held = bytes_.total();
  if (held < needed || (held > 2 * needed && held - needed > kSlackBytes)) {
    bytes_.release();
    // Rows of kRowBytes: a picture's bytes may exceed what one int counts.
    bytes_.create(static_cast<int>((needed + kRowBytes - 1) / kRowBytes), kRowBytes, CV_8UC1);
  }
  return cv::Mat(rows, cols, CV_8UC3, bytes_.data);
}

JpegRead read_jpeg(const std::string& path, PictureStorage* storage, cv::Mat& picture) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return JpegRead::kElsewhere;
  unsigned char signature[3];
  if (std::fread(signature, 1, 3, file.get()) != 3 || signature[0] != 0xFF ||
      signature[1] != 0xD8 || signature[2] != 0xFF || std::fseek(file.get(), 0, SEEK_SET) != 0) {
    return JpegRead::kElsewhere;
  }
  Decompressor d;
  return decode(file.get(), d, storage, picture);
}

cv::Mat read_color_picture(const std::string& path, PictureStorage* storage) {
  cv::Mat picture;
  if (read_jpeg(path, storage, picture) == JpegRead::kDecoded) return picture;
  return cv::imread(path, cv::IMREAD_COLOR);
}

}  // namespace yolo_detect
