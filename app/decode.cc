// Output decoding: proposal rows to candidate boxes, with the decoding report.
#include "detector.h"

namespace {

constexpr float kObjectnessThreshold = 0.2f;
constexpr float kClassScoreThreshold = 0.6f;
// Boxes stay in the pixels of the network picture: both factors are 1 and only printed.
constexpr float kRatioH = 1.0f;
constexpr float kRatioW = 1.0f;

}  // namespace

void decode_output(const float* result, std::vector<BoxInfo>& boxes, std::ostream& out) {
  out << "num_proposal:" << kNumProposals << std::endl;
  out << "box_classes\xEF\xBC\x9A" << kProposalSize << std::endl;  // full-width colon U+FF1A
  out << "ratioh:" << kRatioH << "\nratiow:" << kRatioW << std::endl;
  for (int r = 0; r < kNumProposals; ++r) {
    const float* row = result + r * kProposalSize;
    const float objectness = row[4];
    if (!(objectness > kObjectnessThreshold)) continue;  // also skips NaN
    out << "obj_conf" << objectness << std::endl;
    float best_score = 0.0f;
    int best_class = 0;
    for (int c = 0; c < kNumClasses; ++c) {
      // Strictly greater: ties keep the lower class, NaN is never taken.
      if (row[5 + c] > best_score) {
        best_score = row[5 + c];
        best_class = c;
      }
    }
    if (!(best_score > kClassScoreThreshold)) continue;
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
