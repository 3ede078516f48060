// Greedy per-class non-maximum suppression over a score-sorted list.
#include <algorithm>
#include <cmath>

#include "detector.h"

namespace {

// Strict greater-than on the score. NaN scores are ordered last so that the comparison stays a
// strict weak ordering (the sort's precondition); decoding never produces them.
bool score_greater(const BoxInfo& a, const BoxInfo& b) {
  if (std::isnan(a.score)) return false;
  if (std::isnan(b.score)) return true;
  return a.score > b.score;
}

// Inclusive-pixel extent: below zero (or NaN) means no overlap.
float overlap_extent(float lo, float hi) {
  float extent = hi - lo + 1;
  return extent > 0 ? extent : 0.0f;
}

}  // namespace

void nms(std::vector<BoxInfo>& input_boxes, float iou_threshold) {
  std::sort(input_boxes.begin(), input_boxes.end(), score_greater);
  const size_t n = input_boxes.size();
  std::vector<float> areas(n);
  for (size_t i = 0; i < n; ++i) {
    const BoxInfo& b = input_boxes[i];
    areas[i] = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
  }
  std::vector<bool> removed(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (removed[i]) continue;  // a suppressed box suppresses nothing
    const BoxInfo& a = input_boxes[i];
    for (size_t j = i + 1; j < n; ++j) {
      if (removed[j]) continue;
      const BoxInfo& b = input_boxes[j];
      if (a.label != b.label) continue;
      float left = std::max(a.x1, b.x1);
      float top = std::max(a.y1, b.y1);
      float right = std::min(a.x2, b.x2);
      float bottom = std::min(a.y2, b.y2);
      float inter = overlap_extent(left, right) * overlap_extent(top, bottom);
      float ratio = inter / (areas[i] + areas[j] - inter);
      // A NaN ratio (0 / 0, NaN corners) compares false and marks nothing.
      if (ratio >= iou_threshold) removed[j] = true;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!removed[i]) input_boxes[kept++] = input_boxes[i];
  }
  input_boxes.resize(kept);
}

void nms(std::vector<BoxInfo>& input_boxes) { nms(input_boxes, kNmsThreshold); }
