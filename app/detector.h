// The detection application: one detection record, the input conversion, non-maximum
// suppression, and the decoding and reporting stages of the driver.
#ifndef DETECTOR_APP_DETECTOR_H_
#define DETECTOR_APP_DETECTOR_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>
#include <vector>

// One detection. Corners are in pixels of the 640 x 640 network picture, never rescaled.
struct BoxInfo {
  float x1;       // left edge (top-left corner x)
  float y1;       // top edge (top-left corner y)
  float x2;       // right edge (bottom-right corner x)
  float y2;       // bottom edge (bottom-right corner y)
  float score;    // best class score of the output row alone (not times the objectness)
  int32_t label;  // class index, 0 to 79 (to the network's class count - 1 in general)
};
static_assert(sizeof(BoxInfo) == 24, "BoxInfo is six 32-bit fields with nothing between them");

// The network's fixed geometry.
constexpr int kInputWidth = 640;                            // pixels
constexpr int kInputHeight = 640;                           // pixels
constexpr int kInputPixels = kInputWidth * kInputHeight;    // 409,600
constexpr int kInputSize = 3 * kInputPixels;                // floats, planar B, G, R
constexpr int kNumProposals = 25200;                        // output rows
constexpr int kProposalSize = 85;                           // cx, cy, w, h, obj, 80 classes
constexpr int kNumClasses = kProposalSize - 5;              // 80
constexpr int kOutputSize = kNumProposals * kProposalSize;  // 2,142,000 floats

// Converts a continuous 8-bit 3-channel 640 x 640 picture into planar floats: img_data[c *
// 409600 + j] = byte c of pixel j / 255, planes in stored order (blue, green, red). img_data
// holds 1,228,800 floats. A null img_data, an empty frame or a frame of another size, type or
// layout stops the program on an assertion (also in release builds).
void Mat_to_CHW(float* img_data, cv::Mat& frame);

// Mat_to_CHW for a picture of any size: img_data[c * N + j] = byte c of pixel j / 255 for the N
// pixels of a continuous 8-bit 3-channel frame; img_data holds 3 N floats. Asserts the layout.
void picture_to_planes(float* img_data, const cv::Mat& frame);

// Input preparation of a network of width x height pixels: stretches picture (8-bit, 3
// channels) to that size with bilinear interpolation into resized, then fills img_data (3 x
// width x height floats) as picture_to_planes does.
void prepare_input(const cv::Mat& picture, int width, int height, cv::Mat& resized,
                   float* img_data);

// Non-maximum suppression in place: sorts by score, highest first (equal scores in any order,
// NaN scores last), then removes every box whose intersection over union with a surviving
// higher-scoring box of the same label is 0.45 or more. Areas count corner pixels inclusively
// ((x2 - x1 + 1) * (y2 - y1 + 1)).
void nms(std::vector<BoxInfo>& input_boxes);

// nms with another overlap threshold: a box goes when its intersection over union with a
// surviving higher-scoring box of its label is iou_threshold or more.
constexpr float kNmsThreshold = 0.45f;
void nms(std::vector<BoxInfo>& input_boxes, float iou_threshold);

// Decodes the raw network output (kNumProposals rows of kProposalSize floats) into boxes,
// appended in row order, and prints the decoding report on out: the header lines, and one
// "obj_conf" line per row whose objectness is above 0.2. A row becomes a box when its best
// class score (ties keep the lower class) is above 0.6.
void decode_output(const float* result, std::vector<BoxInfo>& boxes, std::ostream& out);

// The decoding of decode_output for any output geometry and thresholds.
struct DecodeSettings {
  int64_t rows;                // output rows
  int row_size;                // values per row: cx, cy, w, h, objectness, class scores
  float objectness_threshold;  // a row is considered when its objectness is above this
  float class_threshold;       // and becomes a box when its best class score is above this
};
constexpr float kObjectnessThreshold = 0.2f;
constexpr float kClassScoreThreshold = 0.6f;

// Appends the boxes of result's rows (settings.rows x settings.row_size floats) in row order,
// exactly as decode_output does; with a report stream, prints its "obj_conf" lines there.
void decode_rows(const float* result, const DecodeSettings& settings, std::vector<BoxInfo>& boxes,
                 std::ostream* report);

// Reports the survivors on out (the count, six lines per box, "----------") and draws each
// box and its score on picture, in list order. Drawing coordinates are the corners truncated
// toward zero; values beyond the canvas are limited (see draw_box); a box with a NaN corner is
// reported but not drawn.
void report_boxes(const std::vector<BoxInfo>& boxes, cv::Mat& picture, std::ostream& out);

// Draws one box: a red rectangle (thickness 2) and its score as "%.2f" in green, 5 pixels
// above the top edge. Does nothing when a corner is NaN.
void draw_box(cv::Mat& picture, const BoxInfo& box);

// draw_box with another caption than the score (the same place, colour and font).
void draw_box(cv::Mat& picture, const BoxInfo& box, const std::string& text);

// Truncates toward zero and limits the result to [-kDrawLimit, kDrawLimit]; NaN gives 0.
// The limit lies far outside any canvas, so the picture drawn is the same as with the exact
// value, but the drawing library's time (which grows with the coordinates' size) stays small.
constexpr int kDrawLimit = 1 << 16;
int to_draw_coordinate(float v);

// True when path names a regular file (symbolic links followed). A FIFO or a device is not one:
// the picture library would block on it or read it without end.
bool is_regular_file(const char* path);

// Writes picture to path with no encoding parameters (the encoder follows path's extension).
// The picture goes to a temporary file beside path, renamed over path once complete, so a failed
// write leaves what was there; a symbolic link, or a folder that takes no new file, is written in
// place. Returns false, writing nothing, when path exists as anything but a writable regular
// file; false too when the write fails. The picture library's own errors are thrown.
bool write_picture(const std::string& path, const cv::Mat& picture);

// Backs [data, data + bytes) with memory now: one system call (MADV_POPULATE_WRITE) instead of
// a page fault per 4 KB page at first touch, or one byte per page on kernels without it. With
// huge_pages, the whole 2 MB blocks inside the range are first offered huge pages. The content
// is unchanged; a buffer on the calling thread's stack works too.
void commit_memory(void* data, size_t bytes, bool huge_pages);

// The picture library's standard allocator, except that every new picture of 1 MB or more gets
// continuous memory of its own, 2 MB aligned and committed on huge pages (commit_memory). Lives
// until the process ends.
cv::MatAllocator* committing_picture_allocator();

#endif  // DETECTOR_APP_DETECTOR_H_
