// picture_probe: writes and reads pictures of every kind the project's codecs must handle alike
// with Debian's build. The test builds it twice, against the project's codec module and against
// Debian's libopencv_imgcodecs, and compares what the two make of the same files.
//
//   picture_probe write DIR       writes the same synthetic pictures into DIR, one per kind
//   picture_probe read FILE...    prints one line per file and read mode:
//                                 <file name> <mode> <rows> <cols> <type> <FNV-1a of the pixels>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// 64-bit FNV-1a over the pixels, row by row (a view's padding is not part of the picture).
uint64_t pixel_hash(const cv::Mat& m) {
  uint64_t h = 14695981039346656037ull;
  const size_t row_bytes = m.cols * m.elemSize();
  for (int r = 0; r < m.rows; ++r) {
    const uint8_t* p = m.ptr<uint8_t>(r);
    for (size_t i = 0; i < row_bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

// A picture with smooth areas and sharp edges, so that lossy codecs have work to do.
cv::Mat pattern(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(23);
  const double top = CV_MAT_DEPTH(type) == CV_16U ? 65535 : CV_MAT_DEPTH(type) == CV_32F ? 4 : 255;
  rng.fill(m, cv::RNG::UNIFORM, 0, top);
  cv::Mat smooth(rows / 2, cols, type);
  for (int r = 0; r < smooth.rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      for (int k = 0; k < m.channels(); ++k) {
        const double v = top * ((r + c * (k + 1)) % 97) / 96.0;
        switch (CV_MAT_DEPTH(type)) {
          case CV_8U:
            smooth.ptr<uint8_t>(r)[c * m.channels() + k] = cv::saturate_cast<uint8_t>(v);
            break;
          case CV_16U:
            smooth.ptr<uint16_t>(r)[c * m.channels() + k] = cv::saturate_cast<uint16_t>(v);
            break;
          default:
            smooth.ptr<float>(r)[c * m.channels() + k] = static_cast<float>(v);
            break;
        }
      }
    }
  }
  smooth.copyTo(m.rowRange(0, smooth.rows));
  return m;
}

// The JPEG file with an EXIF block (APP1) right after its start marker that says "rotate 90
// degrees clockwise to display" (orientation 6), as cameras write it.
std::vector<uint8_t> with_exif_orientation(const std::vector<uint8_t>& jpeg, uint16_t orientation) {
  const uint8_t tiff[] = {'I',
                          'I',
                          42,
                          0,
                          8,
                          0,
                          0,
                          0,  // little-endian TIFF header, IFD at 8
                          1,
                          0,  // one entry
                          0x12,
                          0x01,
                          3,
                          0,
                          1,
                          0,
                          0,
                          0,  // tag 0x0112 (orientation), SHORT, 1
                          static_cast<uint8_t>(orientation),
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0};  // no next IFD
  std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), std::begin(tiff), std::end(tiff));
  const size_t length = app1.size() + 2;
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  out.insert(out.end(),
             {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)});
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

void write_all(const std::string& dir) {
  struct Kind {
    const char* name;
    int type;
  };
  // One file per kind: the extension picks the encoder.
  const Kind kinds[] = {
      {"colour.jpg", CV_8UC3}, {"grey.jpg", CV_8UC1},    {"grey.png", CV_8UC1},
      {"colour.png", CV_8UC3}, {"alpha.png", CV_8UC4},   {"deep.png", CV_16UC3},
      {"colour.bmp", CV_8UC3}, {"grey.bmp", CV_8UC1},    {"colour.webp", CV_8UC3},
      {"alpha.webp", CV_8UC4}, {"colour.tiff", CV_8UC3}, {"deep.tiff", CV_16UC1},
      {"colour.jp2", CV_8UC3}, {"colour.exr", CV_32FC3}, {"colour.ppm", CV_8UC3},
      {"grey.pgm", CV_8UC1},   {"colour.pfm", CV_32FC3}, {"colour.hdr", CV_32FC3},
      {"colour.ras", CV_8UC3}, {"colour.pam", CV_8UC3},
  };
  for (const Kind& k : kinds) {
    const std::string path = dir + "/" + k.name;
    if (!cv::imwrite(path, pattern(48, 64, k.type)))
      throw std::runtime_error("cannot write " + path);
  }
  std::vector<uint8_t> jpeg;
  if (!cv::imencode(".jpg", pattern(48, 64, CV_8UC3), jpeg))
    throw std::runtime_error("cannot encode a JPEG");
  const std::vector<uint8_t> rotated = with_exif_orientation(jpeg, 6);
  std::ofstream(dir + "/exif-rotated.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(rotated.data()),
             static_cast<std::streamsize>(rotated.size()));
}

void read_all(int count, char** files) {
  const struct {
    const char* name;
    int flags;
  } modes[] = {{"unchanged", cv::IMREAD_UNCHANGED},
               {"colour", cv::IMREAD_COLOR},
               {"grey", cv::IMREAD_GRAYSCALE},
               {"anydepth", cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR}};
  for (int i = 0; i < count; ++i) {
    std::string name = files[i];
    name = name.substr(name.rfind('/') + 1);
    for (const auto& mode : modes) {
      const cv::Mat m = cv::imread(files[i], mode.flags);
      std::printf("%s %s %d %d %d %016llx\n", name.c_str(), mode.name, m.rows, m.cols, m.type(),
                  static_cast<unsigned long long>(pixel_hash(m)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "write") {
      write_all(argv[2]);
      return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "read") {
      read_all(argc - 2, argv + 2);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picture_probe: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: picture_probe write DIR | picture_probe read FILE...\n");
  return 2;
}
