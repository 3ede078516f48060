// The size a picture declares: pictures written by the picture library in every format it
// writes, and crafted headers (within, above, cut off, garbage, beyond the walks' bounds).
#include "picture_header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace {

// The crafted pictures are 41 x 25 = 1025 pixels: within a limit of 1025, above one of 1024.
constexpr uint64_t kPixels = 41 * 25;

// High byte first, so be16(0x1234) gives 0x12 then 0x34; bits above the low 16 are dropped.
std::string be16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }
// Wider fields are built from halves: be32 puts the high half first, le32 and le64 the low half
// first.
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }
std::string bytes(const char* s, size_t n) { return std::string(s, n); }

class PictureHeader : public ::testing::Test {
 protected:
  // Writes the bytes in binary mode, truncating any earlier file of that name, and returns the
  // path for picture_pixels_within.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  test_support::TempDir dir_{"picture-header-test"};
};

// What the picture library itself writes, in each format it can: the size is found, exactly.
TEST_F(PictureHeader, PicturesOfTheLibrarysOwnEncoders) {
  // 25 rows by 41 columns, the same 1025 pixels as kPixels; the float copy, scaled to 0..1, is for
  // the floating-point formats.
  const cv::Mat colour(25, 41, CV_8UC3, cv::Scalar(10, 200, 30));
  const cv::Mat grey(25, 41, CV_8UC1, cv::Scalar(90));
  cv::Mat floats;
  colour.convertTo(floats, CV_32FC3, 1.0 / 255);
  // The JPEG 2000 encoder's default resolution levels need a larger picture.
  const cv::Mat large(100, 164, CV_8UC3, cv::Scalar(10, 200, 30));
  const struct {
    const char* extension;
    const cv::Mat* mat;
  } formats[] = {{".jpg", &colour},  {".png", &colour}, {".bmp", &colour}, {".webp", &colour},
                 {".tiff", &colour}, {".ppm", &colour}, {".pgm", &grey},   {".pbm", &grey},
                 {".pam", &colour},  {".pfm", &floats}, {".sr", &colour},  {".hdr", &floats},
                 {".jp2", &large}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.extension);
    const std::string path = dir_.path() + "/picture" + f.extension;
    bool written = false;
    // A missing encoder shows either as a false return or as an exception; both leave written
    // false and skip the format.
    try {
      written = cv::imwrite(path, *f.mat);
    } catch (const cv::Exception&) {
    }
    if (!written) {
      // Not every build of the library has every encoder.
      std::cerr << "no encoder for " << f.extension << "\n";
      continue;
    }
    // total() is rows × columns; accepting exactly that many and refusing one fewer shows the size
    // was read, not just bounded.
    const uint64_t pixels = f.mat->total();
    EXPECT_TRUE(picture_pixels_within(path, pixels));
    EXPECT_FALSE(picture_pixels_within(path, pixels - 1));
  }
}

TEST_F(PictureHeader, ThePhotographIsWithinTheLimit) {
  const char* env = std::getenv("DETECTOR_DATA_DIR");
  // An environment value, when set and non-empty, overrides the folder built in at compile time.
  const std::string cow = std::string(env && *env ? env : DETECTOR_DATA_DIR) + "/cow.jpg";
  ASSERT_EQ(access(cow.c_str(), R_OK), 0) << cow << " is missing (set DETECTOR_DATA_DIR)";
  EXPECT_TRUE(picture_pixels_within(cow, kMaxPicturePixels));
  // The photograph is 1440 × 960 = 1,382,400 pixels, so this limit is its exact size.
  EXPECT_TRUE(picture_pixels_within(cow, 1440 * 960));
  EXPECT_FALSE(picture_pixels_within(cow, 1440 * 960 - 1));
}

// A JPEG frame header (SOF) of the given marker and size, three components.
std::string sof(int marker, uint32_t width, uint32_t height) {
  // The length field 17 counts itself and the 15 bytes after it: precision, height, width and 10
  // bytes of component data. Height comes before width.
  return "\xFF" + std::string(1, char(marker)) + be16(17) + "\x08" + be16(height) + be16(width) +
         std::string(10, '\x01');
}
const std::string kSoi = "\xFF\xD8";
// Its length 16 covers the two length bytes and the 14 bytes that follow.
const std::string kApp0 = "\xFF\xE0" + be16(16) + bytes("JFIF\0\1\1\0\0\1\0\1\0\0", 14);

std::string png(const char* chunk, uint32_t width, uint32_t height) {
  // A signature, then a 13-byte first chunk of the given type holding width and height big-endian
  // and five more bytes, then a zero checksum field; the IDAT case shows the size is taken only
  // from IHDR.
  return bytes("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(width) + be32(height) +
         bytes("\x08\x02\0\0\0", 5) + be32(0);
}

std::string bmp(uint32_t header_size, const std::string& size_fields) {
  // After the file fields comes the info header's size, which decides how the size fields are
  // read: 40 gives two 32-bit fields, 12 two 16-bit ones, and 8 gives no size at all.
  return "BM" + le32(0) + le32(0) + le32(54) + le32(header_size) + size_fields +
         std::string(28, '\0');
}

std::string webp(const char* chunk, const std::string& data) {
  // The RIFF size counts the WEBP tag (4), the chunk header (8) and the data.
  return "RIFF" + le32(uint32_t(4 + 8 + data.size())) + "WEBP" + chunk +
         le32(uint32_t(data.size())) + data;
}
std::string vp8(uint32_t width, uint32_t height) {
  return bytes("\0\0\0\x9D\x01\x2A", 6) + le16(width) + le16(height) + std::string(8, '\0');
}
std::string vp8l(uint32_t width, uint32_t height) {
  // Width − 1 sits in the low 14 bits and height − 1 from bit 14: for 41 × 25 that is 40 | 24 <<
  // 14.
  return "\x2F" + le32((width - 1) | (height - 1) << 14) + std::string(8, '\0');
}
std::string vp8x(uint32_t width, uint32_t height) {
  // Four zero bytes, then width − 1 and height − 1 in three bytes each; 1 << 24 gives 0xFFFFFF,
  // the largest that fits.
  const std::string w = le32(width - 1), h = le32(height - 1);
  return le32(0) + w.substr(0, 3) + h.substr(0, 3);
}

// A little-endian TIFF whose first directory holds the entries given (tag, type, value).
std::string tiff(const std::vector<std::array<uint32_t, 3>>& entries) {
  // Version 42 with the directory at offset 8, then the entry count; each 12-byte entry has a
  // count of 1 and a value that is 16 bits plus padding for type 3, else 32 bits. A zero
  // next-directory offset ends it.
  std::string s = "II" + le16(42) + le32(8) + le16(uint32_t(entries.size()));
  for (const auto& e : entries) {
    s += le16(e[0]) + le16(e[1]) + le32(1) + (e[1] == 3 ? le16(e[2]) + le16(0) : le32(e[2]));
  }
  return s + le32(0);
}
// The same directory in big-endian order.
std::string tiff_be(uint32_t width, uint32_t height) {
  return "MM" + be16(42) + be32(8) + be16(2) + be16(256) + be16(4) + be32(1) + be32(width) +
         be16(257) + be16(3) + be32(1) + be16(height) + be16(0) + be32(0);
}
std::string bigtiff(uint64_t width, uint64_t height) {
  // Version 43, then the 64-bit directory offset 16 and entry count 2; entries have 64-bit count
  // and value fields, so a width of 2^40 can be written.
  return "II" + le16(43) + le16(8) + le16(0) + le64(16) + le64(2) + le16(256) + le16(16) + le64(1) +
         le64(width) + le16(257) + le16(4) + le64(1) + le64(height) + le64(0);
}

std::string j2k(uint32_t x, uint32_t y, uint32_t x0, uint32_t y0) {
  // Two markers and a length of 41, then the extent x, y and the origin x0, y0. The size is (x −
  // x0) × (y − y0), so j2k(50, 30, 9, 5) gives 41 × 25; an origin past the extent gives no size.
  return "\xFF\x4F\xFF\x51" + be16(41) + be16(0) + be32(x) + be32(y) + be32(x0) + be32(y0) +
         std::string(20, '\0');
}
std::string box(const char* type, const std::string& content) {
  // A box's 32-bit length counts its own 8-byte header.
  return be32(uint32_t(8 + content.size())) + type + content;
}
std::string jp2(uint32_t header_width, uint32_t header_height, const std::string& codestream) {
  // The ihdr box holds height before width; a small header with a large codestream and the reverse
  // are both refused, so both sizes are checked.
  return bytes("\0\0\0\x0CjP  \r\n\x87\n", 12) + box("ftyp", "jp2 " + be32(0) + "jp2 ") +
         box("jp2h", box("ihdr", be32(header_height) + be32(header_width) + std::string(6, '\0'))) +
         box("jp2c", codestream);
}

std::string exr_attribute(const char* name, const char* type, const std::string& value) {
  // The name, a zero byte, the type, a zero byte, the value's 32-bit length, then the value.
  return std::string(name) + '\0' + type + '\0' + le32(uint32_t(value.size())) + value;
}
std::string exr(int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max) {
  // The data window's bounds are inclusive: exr(0, 0, 40, 24) and exr(−20, −10, 20, 14) both give
  // 41 × 25. The full int range gives 2^32 × 2^32 = 2^64 pixels and must still be refused. A lone
  // zero byte ends the header.
  return "\x76\x2F\x31\x01" + le32(2) + exr_attribute("channels", "chlist", std::string(18, 'c')) +
         exr_attribute("compression", "compression", std::string(1, '\0')) +
         exr_attribute("dataWindow", "box2i",
                       le32(uint32_t(x_min)) + le32(uint32_t(y_min)) + le32(uint32_t(x_max)) +
                           le32(uint32_t(y_max))) +
         '\0';
}

TEST_F(PictureHeader, CraftedHeaders) {
  // 5000 empty segments go past the walk's bound on segments, while the 4000 of tiny_then_sof stay
  // within it, so the bound lies between the two.
  std::string many_segments = kSoi;
  for (int i = 0; i < 5000; ++i) many_segments += "\xFF\xFE" + be16(2);
  many_segments += sof(0xC0, 41, 25);
  std::string tiny_then_sof = kSoi;
  for (int i = 0; i < 4000; ++i) tiny_then_sof += "\xFF\xFE" + be16(2);
  tiny_then_sof += sof(0xC0, 41, 25);
  std::string long_comment = "P6\n";
  // 10,000 comment lines of 17 bytes, 170,000 in all, push the size past the bound on how much
  // header is read.
  for (int i = 0; i < 10000; ++i) long_comment += "# a comment line\n";
  long_comment += "41 25\n255\n";

  // A size found within the limit, or none found at all (cut, garbage, unknown layout), gives
  // true. A size above the limit, or a walk that runs past its bounds, gives false.
  const struct Case {
    const char* name;
    std::string content;
    bool within_1025;  // expected at a limit of 1025 pixels
    bool within_1024;  // expected at a limit of 1024 pixels
  } cases[] = {
      {"jpeg", kSoi + kApp0 + sof(0xC0, 41, 25), true, false},
      {"jpeg progressive, fill and stray bytes",
       kSoi + kApp0 + "junk\xFF\xFF" + sof(0xC2, 41, 25).substr(1), true, false},
      {"jpeg 32000 x 32000", kSoi + kApp0 + sof(0xC0, 32000, 32000), false, false},
      {"jpeg huffman table is no frame",
       kSoi + "\xFF\xC4" + be16(6) + be16(65535) + be16(65535) + sof(0xC1, 2, 2), true, true},
      {"jpeg cut inside its frame header", kSoi + kApp0 + sof(0xC0, 32000, 32000).substr(0, 6),
       true, true},
      {"jpeg scan before any frame", kSoi + "\xFF\xDA" + be16(2) + sof(0xC0, 32000, 32000), true,
       true},
      {"jpeg segment length below 2", kSoi + "\xFF\xE1" + be16(1) + sof(0xC0, 32000, 32000), true,
       true},
      {"jpeg 4000 segments before its frame", tiny_then_sof, true, false},
      {"jpeg too many segments", many_segments, false, false},
      {"jpeg too many stray bytes", kSoi + std::string(70000, 'x') + sof(0xC0, 2, 2), false, false},
      {"png", png("IHDR", 41, 25), true, false},
      {"png 2^32 - 1 square", png("IHDR", 0xFFFFFFFF, 0xFFFFFFFF), false, false},
      {"png without IHDR first", png("IDAT", 32000, 32000), true, true},
      {"png cut", png("IHDR", 32000, 32000).substr(0, 20), true, true},
      {"bmp", bmp(40, le32(41) + le32(25)), true, false},
      {"bmp top-down", bmp(40, le32(41) + le32(uint32_t(-25))), true, false},
      {"bmp height -2^31", bmp(40, le32(1) + le32(0x80000000u)), false, false},
      {"bmp OS/2", bmp(12, le16(41) + le16(25)), true, false},
      {"bmp unknown header size", bmp(8, le32(32000) + le32(32000)), true, true},
      {"webp lossy", webp("VP8 ", vp8(41, 25)), true, false},
      {"webp lossy 16383 square", webp("VP8 ", vp8(16383, 16383)), false, false},
      {"webp lossless", webp("VP8L", vp8l(41, 25)), true, false},
      {"webp extended", webp("VP8X", vp8x(41, 25)), true, false},
      {"webp extended 2^24 square", webp("VP8X", vp8x(1 << 24, 1 << 24)), false, false},
      {"webp cut", webp("VP8X", vp8x(32000, 32000)).substr(0, 25), true, true},
      {"tiff", tiff({{254, 4, 0}, {256, 3, 41}, {257, 4, 25}}), true, false},
      {"tiff big-endian", tiff_be(41, 25), true, false},
      {"tiff without a height", tiff({{256, 4, 32000}}), true, true},
      {"tiff directory beyond the file",
       "II" + le16(42) + le32(0xFFFFFFF0u) + std::string(16, '\0'), true, true},
      {"tiff cut in its directory", tiff({{256, 4, 32000}, {257, 4, 32000}}).substr(0, 24), true,
       true},
      {"bigtiff", bigtiff(41, 25), true, false},
      {"bigtiff 2^40 wide", bigtiff(uint64_t{1} << 40, 1), false, false},
      {"ppm with comments", "P6\n# made by hand\n41 # width\n25\n255\n", true, false},
      {"pbm", "P4 41 25 ", true, false},
      {"ppm huge numbers", "P6 99999999999999999999999 2 255\n", false, false},
      {"ppm cut before its height", "P6\n41", true, true},
      {"ppm comments beyond the header bound", long_comment, false, false},
      {"pam", "P7\nWIDTH 41\nHEIGHT 25\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", true, false},
      {"pfm", "PF\n41 25\n-1.0\n", true, false},
      {"sun raster", "\x59\xA6\x6A\x95" + be32(41) + be32(25) + be32(24) + std::string(20, '\0'),
       true, false},
      {"radiance", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 25 +X 41\n", true, false},
      {"radiance x first", "#?RGBE\n\n+X 41 -Y 25\n", true, false},
      {"radiance without resolution", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", true, true},
      {"jpeg 2000 codestream", j2k(50, 30, 9, 5), true, false},
      {"jpeg 2000 codestream offset past its end", j2k(50, 30, 60, 5), true, true},
      {"jp2", jp2(41, 25, j2k(41, 25, 0, 0)), true, false},
      {"jp2 header small, codestream large", jp2(2, 2, j2k(32000, 32000, 0, 0)), false, false},
      {"jp2 header large", jp2(32000, 32000, j2k(2, 2, 0, 0)), false, false},
      {"jp2 box longer than the file", bytes("\0\0\0\x0CjP  \r\n\x87\n", 12) + be32(1000) + "jp2h",
       true, true},
      {"openexr", exr(0, 0, 40, 24), true, false},
      {"openexr negative origin", exr(-20, -10, 20, 14), true, false},
      {"openexr full int range", exr(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), false, false},
      {"openexr empty window", exr(5, 5, 4, 4), true, true},
      {"openexr cut", exr(0, 0, 32000, 32000).substr(0, 40), true, true},
      {"empty file", "", true, true},
      {"text", "not a picture at all\n", true, true},
      {"two bytes of a jpeg", kSoi, true, true},
  };
  // Every case overwrites the same file. The two limits, 1025 and 1024, tell an exact reading from
  // one that is off by a pixel.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("case", c.content);
    EXPECT_EQ(picture_pixels_within(path, kPixels), c.within_1025);
    EXPECT_EQ(picture_pixels_within(path, kPixels - 1), c.within_1024);
  }
}

// What is not a regular file is left to the caller: missing, a folder, a FIFO (never opened
// for a blocking read).
TEST_F(PictureHeader, NoRegularFile) {
  alarm(60);  // a blocking open fails the test instead of hanging it
  const std::string fifo = dir_.path() + "/fifo.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A limit of 1 would refuse any picture, so true here means the path was not read as one.
  EXPECT_TRUE(picture_pixels_within(fifo, 1));
  EXPECT_TRUE(picture_pixels_within(dir_.path(), 1));
  EXPECT_TRUE(picture_pixels_within(dir_.path() + "/missing.jpg", 1));
  // Cancels the alarm so that it cannot end a later test.
  alarm(0);
}

}  // namespace
