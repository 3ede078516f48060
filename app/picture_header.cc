// The size a picture file declares, from its header: one reader per format, each walking the
// file through bounded reads.
#include "picture_header.h"

#include <detector/file_descriptor.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// What a header says about the picture's size.
enum class Verdict {
  kWithin,   // within the limit, or no size to judge (unknown format, cut off, invalid)
  kAbove,    // declares more pixels than the limit
  kUnbound,  // a header that cannot be walked within the reader's bounds
};

// Bounds of the walks over a header. No real picture comes near them.
constexpr int kMaxJpegSegments = 4096;             // marker segments before the frame header
constexpr uint64_t kMaxJpegStrayBytes = 64 << 10;  // bytes between segments, all together
constexpr int kMaxBoxes = 1024;                    // JPEG 2000 boxes
constexpr uint64_t kMaxTiffEntries = 65535;        // entries of the first directory
constexpr int kMaxExrAttributes = 1024;            // OpenEXR header attributes
constexpr size_t kTextHeaderBytes = 64 << 10;      // PxM and Radiance text headers

// The file, read at offsets. Every read is bounded by the caller's buffer and checked against
// the file's size.
class PictureFile {
 public:
  explicit PictureFile(const std::string& path)
      : fd_(posix::open_regular_file(path.c_str(), &size_)) {}

  bool is_open() const { return fd_.get() >= 0; }
  uint64_t size() const { return size_; }

  // Reads n bytes at offset into dst; false when they are not all in the file. Small reads
  // come from a window of the file, so walks byte by byte cost no system call per byte.
  bool read(uint64_t offset, void* dst, size_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    if (n <= kWindowBytes) {
      if (offset < window_offset_ || offset + n > window_offset_ + window_.size()) {
        const uint64_t left = size_ - offset;
        window_.resize(left < kWindowBytes ? static_cast<size_t>(left) : kWindowBytes);
        window_offset_ = offset;
        if (!posix::read_fully_at(fd_.get(), offset, &window_[0], window_.size())) {
          window_.clear();
          return false;
        }
      }
      std::memcpy(dst, window_.data() + (offset - window_offset_), n);
      return true;
    }
    return posix::read_fully_at(fd_.get(), offset, dst, n);
  }

  // Up to max_bytes from offset (fewer at the file's end).
  std::string read_some(uint64_t offset, size_t max_bytes) const {
    if (offset >= size_) return "";
    const uint64_t left = size_ - offset;
    std::string bytes(left < max_bytes ? static_cast<size_t>(left) : max_bytes, '\0');
    if (!read(offset, &bytes[0], bytes.size())) return "";
    return bytes;
  }

 private:
  static constexpr size_t kWindowBytes = 4096;

  uint64_t size_ = 0;  // before fd_: its initialiser stores the size here
  posix::FileDescriptor fd_;
  mutable std::string window_;  // the file's bytes from window_offset_
  mutable uint64_t window_offset_ = 0;
};

uint32_t be16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t le16(const unsigned char* p) { return uint32_t(p[1]) << 8 | p[0]; }
uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le32(const unsigned char* p) { return le16(p + 2) << 16 | le16(p); }
uint64_t be64(const unsigned char* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p + 4)) << 32 | le32(p); }

// width x height against the limit, without forming a product that could overflow.
Verdict judge(uint64_t width, uint64_t height, uint64_t max_pixels) {
  if (width != 0 && height > max_pixels / width) return Verdict::kAbove;
  return Verdict::kWithin;
}

// JPEG: the marker segments up to the first frame header (SOF0-SOF15 but DHT, JPG and DAC).
// Bytes between segments are skipped up to the next 0xFF, as the decoder skips them.
Verdict jpeg(const PictureFile& f, uint64_t max_pixels) {
  uint64_t at = 2;
  uint64_t stray = 0;
  for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
    unsigned char b = 0;
    while (f.read(at, &b, 1) && b != 0xFF) {
      if (++stray > kMaxJpegStrayBytes) return Verdict::kUnbound;
      ++at;
    }
    while (f.read(at, &b, 1) && b == 0xFF) ++at;  // fill bytes, then the marker
    if (at >= f.size()) return Verdict::kWithin;
    const unsigned marker = b;
    ++at;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return Verdict::kWithin;       // no frame header
    unsigned char h[7];
    if (!f.read(at, h, 2)) return Verdict::kWithin;
    const uint32_t length = be16(h);
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 8 || !f.read(at, h, 7)) return Verdict::kWithin;
      return judge(be16(h + 5), be16(h + 3), max_pixels);
    }
    if (length < 2) return Verdict::kWithin;
    at += length;
  }
  return Verdict::kUnbound;
}

// PNG: the IHDR chunk, which must come first.
Verdict png(const PictureFile& f, uint64_t max_pixels) {
  unsigned char h[16];
  if (!f.read(8, h, 16) || std::memcmp(h + 4, "IHDR", 4) != 0) return Verdict::kWithin;
  return judge(be32(h + 8), be32(h + 12), max_pixels);
}

// BMP: the information header's width and height (negative height: rows top-down).
Verdict bmp(const PictureFile& f, uint64_t max_pixels) {
  unsigned char h[12];
  if (!f.read(14, h, 12)) return Verdict::kWithin;
  const uint32_t header_size = le32(h);
  if (header_size == 12) return judge(le16(h + 4), le16(h + 6), max_pixels);  // OS/2 1.x
  if (header_size < 16) return Verdict::kWithin;
  const auto magnitude = [](uint32_t v) -> uint64_t {
    return v & 0x80000000u ? uint64_t{0x100000000u} - v : v;
  };
  return judge(magnitude(le32(h + 4)), magnitude(le32(h + 8)), max_pixels);
}

// WebP: the first chunk after the RIFF header, VP8 (lossy), VP8L (lossless) or VP8X (extended:
// the canvas).
Verdict webp(const PictureFile& f, uint64_t max_pixels) {
  unsigned char h[18];
  if (!f.read(12, h, 18)) return Verdict::kWithin;
  const unsigned char* d = h + 8;  // the chunk's data
  if (std::memcmp(h, "VP8 ", 4) == 0) {
    if (d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return Verdict::kWithin;
    return judge(le16(d + 6) & 0x3FFF, le16(d + 8) & 0x3FFF, max_pixels);
  }
  if (std::memcmp(h, "VP8L", 4) == 0) {
    if (d[0] != 0x2F) return Verdict::kWithin;
    const uint32_t bits = le32(d + 1);
    return judge((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, max_pixels);
  }
  if (std::memcmp(h, "VP8X", 4) == 0) {
    const uint64_t width = (le32(d + 4) & 0xFFFFFF) + uint64_t{1};
    const uint64_t height = (le32(d + 6) >> 8) + uint64_t{1};
    return judge(width, height, max_pixels);
  }
  return Verdict::kWithin;
}

// TIFF and BigTIFF: ImageWidth (256) and ImageLength (257) of the first directory.
Verdict tiff(const PictureFile& f, uint64_t max_pixels) {
  unsigned char h[16];
  if (!f.read(0, h, 16)) return Verdict::kWithin;
  const bool little = h[0] == 'I';
  auto u16 = [&](const unsigned char* p) { return little ? le16(p) : be16(p); };
  auto u32 = [&](const unsigned char* p) { return little ? le32(p) : be32(p); };
  auto u64 = [&](const unsigned char* p) { return little ? le64(p) : be64(p); };
  const bool big = u16(h + 2) == 43;
  if (big && (u16(h + 4) != 8 || u16(h + 6) != 0)) return Verdict::kWithin;
  const uint64_t directory = big ? u64(h + 8) : u32(h + 4);
  const size_t count_size = big ? 8 : 2;
  const size_t entry_size = big ? 20 : 12;
  unsigned char e[20];
  if (!f.read(directory, e, count_size)) return Verdict::kWithin;
  const uint64_t count = big ? u64(e) : u16(e);
  if (count > kMaxTiffEntries) return Verdict::kWithin;  // the decoder refuses such a directory
  uint64_t width = 0, height = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // directory + count_size + i * entry_size stays far below 2^64: i < 2^16.
    if (directory > UINT64_MAX - (1 << 22)) return Verdict::kWithin;
    if (!f.read(directory + count_size + i * entry_size, e, entry_size)) return Verdict::kWithin;
    const uint32_t tag = u16(e);
    if (tag != 256 && tag != 257) continue;
    const unsigned char* value = e + (big ? 12 : 8);
    uint64_t v = 0;
    switch (u16(e + 2)) {
      case 3:  // SHORT
        v = u16(value);
        break;
      case 4:  // LONG
        v = u32(value);
        break;
      case 16:  // LONG8 (BigTIFF)
        v = big ? u64(value) : 0;
        break;
      default:
        return Verdict::kWithin;  // the decoder refuses other types for these tags
    }
    (tag == 256 ? width : height) = v;
    if (width != 0 && height != 0) return judge(width, height, max_pixels);
  }
  return Verdict::kWithin;
}

// Sun raster: width and height follow the magic number, big-endian.
Verdict sun_raster(const PictureFile& f, uint64_t max_pixels) {
  unsigned char h[8];
  if (!f.read(4, h, 8)) return Verdict::kWithin;
  return judge(be32(h), be32(h + 4), max_pixels);
}

// Reads a decimal number at text[*at], saturating far above any limit; false when there is
// none.
bool read_number(const std::string& text, size_t* at, uint64_t* value) {
  size_t i = *at;
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v > (uint64_t{1} << 40) ? v : v * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == *at) return false;
  *at = i;
  *value = v;
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// PBM, PGM, PPM (P1-P6) and PFM (PF, Pf): width and height after the magic, separated by white
// space and '#' comments. PAM (P7): the WIDTH and HEIGHT lines before ENDHDR.
Verdict pxm(const PictureFile& f, uint64_t max_pixels) {
  const std::string text = f.read_some(0, kTextHeaderBytes);
  const bool cut = f.size() > text.size();  // the header may go on beyond what was read
  uint64_t n[2] = {0, 0};
  if (text[1] == '7') {
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) return cut ? Verdict::kUnbound : Verdict::kWithin;
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.compare(0, 6, "ENDHDR") == 0) break;
      for (int k = 0; k < 2; ++k) {
        const std::string key = k == 0 ? "WIDTH" : "HEIGHT";
        size_t p = key.size();
        if (line.compare(0, p, key) != 0 || p >= line.size() || !is_space(line[p])) continue;
        while (p < line.size() && is_space(line[p])) ++p;
        read_number(line, &p, &n[k]);
      }
    }
    return judge(n[0], n[1], max_pixels);
  }
  size_t at = 2;
  for (uint64_t& v : n) {
    for (;;) {
      while (at < text.size() && is_space(text[at])) ++at;
      if (at >= text.size() || text[at] != '#') break;
      at = text.find('\n', at);
      if (at == std::string::npos) at = text.size();
    }
    if (at >= text.size()) return cut ? Verdict::kUnbound : Verdict::kWithin;
    if (!read_number(text, &at, &v)) return Verdict::kWithin;
  }
  return judge(n[0], n[1], max_pixels);
}

// Radiance HDR: header lines up to an empty one, then the resolution line ("-Y 768 +X 1024",
// either axis first).
Verdict radiance(const PictureFile& f, uint64_t max_pixels) {
  const std::string text = f.read_some(0, kTextHeaderBytes);
  const size_t end = text.find("\n\n");
  if (end == std::string::npos)
    return f.size() > text.size() ? Verdict::kUnbound : Verdict::kWithin;
  size_t at = end + 2;
  uint64_t n[2] = {0, 0};
  for (uint64_t& v : n) {
    if (at + 3 > text.size() || (text[at] != '+' && text[at] != '-') ||
        (text[at + 1] != 'X' && text[at + 1] != 'Y') || text[at + 2] != ' ') {
      return Verdict::kWithin;
    }
    at += 3;
    if (!read_number(text, &at, &v)) return Verdict::kWithin;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  return judge(n[0], n[1], max_pixels);
}

// JPEG 2000 codestream: the SIZ segment right after SOC gives the reference grid and the image
// offset on it.
Verdict jpeg2000_codestream(const PictureFile& f, uint64_t at, uint64_t max_pixels) {
  unsigned char h[24];
  if (!f.read(at, h, 24) || be16(h) != 0xFF4F || be16(h + 2) != 0xFF51) return Verdict::kWithin;
  const uint32_t x = be32(h + 8), y = be32(h + 12), x0 = be32(h + 16), y0 = be32(h + 20);
  if (x0 >= x || y0 >= y) return Verdict::kWithin;
  return judge(x - x0, y - y0, max_pixels);
}

// JP2: the boxes after the signature box; the image header box (in the JP2 header box) and the
// codestream box are judged, the codestream's size being what is decoded.
Verdict jp2(const PictureFile& f, uint64_t max_pixels) {
  uint64_t at = 12;
  uint64_t end = f.size();
  for (int box = 0; box < kMaxBoxes; ++box) {
    unsigned char h[16];
    if (at >= end || !f.read(at, h, 8)) return Verdict::kWithin;
    uint64_t length = be32(h);
    uint64_t header = 8;
    if (length == 1) {
      if (!f.read(at + 8, h + 8, 8)) return Verdict::kWithin;
      length = be64(h + 8);
      header = 16;
    } else if (length == 0) {
      length = end - at;  // to the end of the file
    }
    if (length < header || length > end - at) return Verdict::kWithin;
    if (std::memcmp(h + 4, "jp2h", 4) == 0) {
      end = at + length;  // walk into the header box
      at += header;
      continue;
    }
    if (std::memcmp(h + 4, "ihdr", 4) == 0) {
      unsigned char d[8];
      if (!f.read(at + header, d, 8)) return Verdict::kWithin;
      if (judge(be32(d + 4), be32(d), max_pixels) == Verdict::kAbove) return Verdict::kAbove;
    } else if (std::memcmp(h + 4, "jp2c", 4) == 0) {
      return jpeg2000_codestream(f, at + header, max_pixels);
    }
    at += length;
    if (at == end && end != f.size()) end = f.size();  // out of the header box again
  }
  return Verdict::kUnbound;
}

// OpenEXR: the header's attributes (name, type name, size, value) up to "dataWindow", a box2i
// of inclusive corners.
Verdict openexr(const PictureFile& f, uint64_t max_pixels) {
  uint64_t at = 8;
  for (int attribute = 0; attribute < kMaxExrAttributes; ++attribute) {
    // Names are at most 255 bytes, and so are type names.
    const std::string text = f.read_some(at, 2 * 256 + 4);
    const size_t name_end = text.find('\0');
    if (name_end == std::string::npos || name_end == 0) return Verdict::kWithin;
    const size_t type_end = text.find('\0', name_end + 1);
    if (type_end == std::string::npos || type_end + 4 > text.size()) return Verdict::kWithin;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const uint32_t size = le32(bytes + type_end + 1);
    const uint64_t value = at + type_end + 5;
    if (text.compare(0, name_end, "dataWindow") == 0 &&
        text.compare(name_end + 1, type_end - name_end - 1, "box2i") == 0 && size == 16) {
      unsigned char d[16];
      if (!f.read(value, d, 16)) return Verdict::kWithin;
      const int64_t x_min = static_cast<int32_t>(le32(d)),
                    y_min = static_cast<int32_t>(le32(d + 4));
      const int64_t x_max = static_cast<int32_t>(le32(d + 8)),
                    y_max = static_cast<int32_t>(le32(d + 12));
      if (x_max < x_min || y_max < y_min) return Verdict::kWithin;
      return judge(static_cast<uint64_t>(x_max - x_min) + 1,
                   static_cast<uint64_t>(y_max - y_min) + 1, max_pixels);
    }
    at = value + size;
  }
  return Verdict::kUnbound;
}

// Picks the reader from the file's first bytes, as the picture library picks its decoder.
Verdict read_header(const PictureFile& f, uint64_t max_pixels) {
  unsigned char m[12] = {};
  if (!f.read(0, m, f.size() < sizeof m ? static_cast<size_t>(f.size()) : sizeof m)) {
    return Verdict::kWithin;
  }
  if (m[0] == 0xFF && m[1] == 0xD8) return jpeg(f, max_pixels);
  if (std::memcmp(m, "\x89PNG\r\n\x1a\n", 8) == 0) return png(f, max_pixels);
  if (m[0] == 'B' && m[1] == 'M') return bmp(f, max_pixels);
  if (std::memcmp(m, "RIFF", 4) == 0 && std::memcmp(m + 8, "WEBP", 4) == 0)
    return webp(f, max_pixels);
  if ((m[0] == 'I' && m[1] == 'I' && (m[2] == 42 || m[2] == 43) && m[3] == 0) ||
      (m[0] == 'M' && m[1] == 'M' && m[2] == 0 && (m[3] == 42 || m[3] == 43))) {
    return tiff(f, max_pixels);
  }
  if (m[0] == 'P' && ((m[1] >= '1' && m[1] <= '7') || m[1] == 'F' || m[1] == 'f') &&
      is_space(static_cast<char>(m[2]))) {
    return pxm(f, max_pixels);
  }
  if (be32(m) == 0x59A66A95) return sun_raster(f, max_pixels);
  if (std::memcmp(m, "#?RADIANCE", 10) == 0 || std::memcmp(m, "#?RGBE", 6) == 0)
    return radiance(f, max_pixels);
  if (std::memcmp(m, "\0\0\0\x0CjP  \r\n\x87\n", 12) == 0) return jp2(f, max_pixels);
  if (be16(m) == 0xFF4F && be16(m + 2) == 0xFF51) return jpeg2000_codestream(f, 0, max_pixels);
  if (be32(m) == 0x762F3101) return openexr(f, max_pixels);
  return Verdict::kWithin;
}

}  // namespace

bool picture_pixels_within(const std::string& path, uint64_t max_pixels) {
  const PictureFile file(path);
  if (!file.is_open()) return true;
  return read_header(file, max_pixels) == Verdict::kWithin;
}
