// Output decoding: proposal rows to candidate boxes, with the decoding report.
#include "detector.h"

namespace {

// Boxes stay in the pixels of the network picture: both factors are 1 and only printed.
constexpr float kRatioH = 1.0f;
constexpr float kRatioW = 1.0f;

}  // namespace

void decode_rows(const float* result, const DecodeSettings& settings, std::vector<BoxInfo>& boxes,
                 std::ostream* report) {
  const size_t row_size = static_cast<size_t>(settings.row_size);
  const int classes = settings.row_size - 5;
  for (int64_t r = 0; r < settings.rows; ++r) {
    const float* row = result + static_cast<size_t>(r) * row_size;
    const float objectness = row[4];
    if (!(objectness > settings.objectness_threshold)) continue;  // also skips NaN
    if (report) *report << "obj_conf" << objectness << std::endl;
    float best_score = 0.0f;
    int best_class = 0;
    for (int c = 0; c < classes; ++c) {
      // Strictly greater: ties keep the lower class, NaN is never taken.
      if (row[5 + c] > best_score) {
        best_score = row[5 + c];
        best_class = c;
      }
    }
    if (!(best_score > settings.class_threshold)) continue;
    const double cx = row[0], cy = row[1], w = row[2], h = row[3];
    BoxInfo box;
    box.x1 = static_cast<float>(cx - w * 0.5);
    box.y1 = static_cast<float>(cy - h * 0.5);
    box.x2 = static_cast<float>(cx + w * 0.5);
    box.y2 = static_cast<float>(cy + h * 0.5);
    box.score = best_score;
    box.label = best_class;
    boxes.push_back(box);
  }
}

void decode_output(const float* result, std::vector<BoxInfo>& boxes, std::ostream& out) {
  out << "num_proposal:" << kNumProposals << std::endl;
  out << "box_classes\xEF\xBC\x9A" << kProposalSize << std::endl;  // full-width colon U+FF1A
  out << "ratioh:" << kRatioH << "\nratiow:" << kRatioW << std::endl;
  decode_rows(result, {kNumProposals, kProposalSize, kObjectnessThreshold, kClassScoreThreshold},
              boxes, &out);
}
