// Formatting and drawing yolo-detect's results.
#include "results.h"

#include <cmath>
#include <cstdio>

namespace yolo_detect {
namespace {

// Shortest of at most 6 significant digits, as the detector's report prints its floats.
std::string number(double v) {
  // Non-finite values print as null, which keeps a JSON line valid; the text format prints the
  // same word. %.6g drops trailing zeros and switches to exponent form for large values: 0.5 gives
  // 0.5, 1234567.0 gives 1.23457e+06.
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// A label outside names, negative ones included, gives nullptr, which callers take as no name; the
// pointer stays valid only while names is unchanged.
const std::string* class_name(const std::vector<std::string>& names, int32_t label) {
  if (label < 0 || static_cast<size_t>(label) >= names.size()) return nullptr;
  return &names[static_cast<size_t>(label)];
}

// Length of the UTF-8 sequence starting at s[i], 0 when it is not a valid one.
size_t utf8_length(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Lead bytes C0, C1 and F5 and above are refused below, since they start only overlong or
  // out-of-range sequences. Example: C3 A9 takes n = 2, code = 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9, U+00E9, and returns 2.
  const unsigned char c = byte(i);
  size_t n;
  uint32_t code;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    // A byte that is not a continuation (10xxxxxx) makes the whole sequence invalid; the caller
    // then moves on by one byte only.
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && code < 0x800) || (n == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

// Each axis is scaled on its own, which undoes the stretch: with a 640 x 640 network picture and a
// 1280 x 720 source, sx = 2 and sy = 1.125, so corner (100, 320) becomes (200, 360). Label and
// score are kept as they are.
BoxInfo to_source_pixels(const BoxInfo& box, int net_width, int net_height, int width, int height) {
  const double sx = static_cast<double>(width) / net_width;
  const double sy = static_cast<double>(height) / net_height;
  BoxInfo b = box;
  b.x1 = static_cast<float>(box.x1 * sx);
  b.x2 = static_cast<float>(box.x2 * sx);
  b.y1 = static_cast<float>(box.y1 * sy);
  b.y2 = static_cast<float>(box.y2 * sy);
  return b;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = utf8_length(s, i);
    // An invalid byte becomes one replacement escape and only that byte is skipped, so a valid
    // sequence right after it is still copied.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out + "\"";
}

std::string json_line(const PictureResult& result, const std::vector<std::string>& names) {
  std::string out = "{\"source\": " + json_string(result.source);
  // Pictures carry frame -1, so the frame key appears only for video frames.
  if (result.frame >= 0) out += ", \"frame\": " + std::to_string(result.frame);
  out += ", \"width\": " + std::to_string(result.width) +
         ", \"height\": " + std::to_string(result.height) + ", \"detections\": [";
  for (size_t i = 0; i < result.boxes.size(); ++i) {
    const BoxInfo& b = result.boxes[i];
    out += i ? ", {\"class\": " : "{\"class\": ";
    out += std::to_string(b.label);
    if (const std::string* name = class_name(names, b.label))
      out += ", \"name\": " + json_string(*name);
    out += ", \"score\": " + number(b.score) + ", \"box\": [" + number(b.x1) + ", " + number(b.y1) +
           ", " + number(b.x2) + ", " + number(b.y2) + "]}";
  }
  return out + "]}\n";
}

std::string json_error_line(const std::string& source, const std::string& message) {
  return "{\"source\": " + json_string(source) + ", \"error\": " + json_string(message) + "}\n";
}

std::string text_lines(const PictureResult& result, const std::vector<std::string>& names) {
  std::string out = result.source;
  if (result.frame >= 0) out += " frame " + std::to_string(result.frame);
  out += "\n";
  for (const BoxInfo& b : result.boxes) {
    out += "  " + std::to_string(b.label);
    if (const std::string* name = class_name(names, b.label)) out += " " + *name;
    out += " " + number(b.score) + " " + number(b.x1) + " " + number(b.y1) + " " + number(b.x2) +
           " " + number(b.y2) + "\n";
  }
  return out;
}

void annotate(cv::Mat& picture, const std::vector<BoxInfo>& boxes,
              const std::vector<std::string>& names) {
  for (const BoxInfo& b : boxes) {
    const std::string* name = class_name(names, b.label);
    // The caption is the class name, or the label number when names lacks it, then the score to
    // two decimals: label 3 with no name and score 0.876 gives "3 0.88".
    draw_box(picture, b, (name ? *name : std::to_string(b.label)) + cv::format(" %.2f", b.score));
  }
}

}  // namespace yolo_detect
