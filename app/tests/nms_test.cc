// Non-maximum suppression: a table of lists and their survivors.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "detector.h"

namespace {

// NaN appears both as a corner and as a score; it is unordered and unequal to itself, so the table
// pins down how nms treats it, and same_boxes cannot compare with ==.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Prints one line per box for the failure message; an empty list prints nothing.
std::string to_string(const std::vector<BoxInfo>& boxes) {
  std::ostringstream s;
  for (const BoxInfo& b : boxes) {
    s << "(" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ") score " << b.score
      << " label " << b.label << "\n";
  }
  return s.str();
}

// Bit-for-bit: the records must come back unaltered, NaN corners included.
bool same_boxes(const std::vector<BoxInfo>& a, const std::vector<BoxInfo>& b) {
  // memcmp is reached only when there is at least one element, since an empty vector's data() may
  // be null; comparing bytes lets a NaN corner match itself.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(BoxInfo)) == 0);
}

struct NmsCase {
  const char* name;
  std::vector<BoxInfo> boxes;
  std::vector<BoxInfo> survivors;  // in order; scores are distinct so the order is defined
};

const BoxInfo kA{0, 0, 9, 9, 0.9f, 0};

// Overlaps are counted with inclusive sides (x2 − x1 + 1): in the 0.45 case the boxes cover 3 × 3
// = 9 and 4 × 5 = 20 pixels, 9 shared, 9 / 20 = 0.45. In the chain case 0.9 removes 0.8 (7000 /
// 13000 ≈ 0.54) but not 0.7 (4000 / 16000 = 0.25), and the removed 0.8 no longer counts. Empty
// boxes give 0 / 0.
const NmsCase kCases[] = {
    {"empty", {}, {}},
    {"one box", {{1, 2, 3, 4, 0.5f, 7}}, {{1, 2, 3, 4, 0.5f, 7}}},
    {"same corners, other labels",
     {{0, 0, 9, 9, 0.8f, 2}, {0, 0, 9, 9, 0.9f, 1}},
     {{0, 0, 9, 9, 0.9f, 1}, {0, 0, 9, 9, 0.8f, 2}}},
    {"ratio exactly 0.45 removes",
     {{0, 0, 2, 2, 0.8f, 0}, {0, 0, 3, 4, 0.9f, 0}},
     {{0, 0, 3, 4, 0.9f, 0}}},
    {"ratio 0.33 keeps", {kA, {5, 0, 14, 9, 0.8f, 0}}, {kA, {5, 0, 14, 9, 0.8f, 0}}},
    {"ratio 0.67 removes", {{2, 0, 11, 9, 0.8f, 0}, kA}, {kA}},
    {"shared edge column keeps", {kA, {9, 0, 18, 9, 0.8f, 0}}, {kA, {9, 0, 18, 9, 0.8f, 0}}},
    {"a removed box suppresses nothing",
     {{160, 100, 259, 199, 0.7f, 3}, {130, 100, 229, 199, 0.8f, 3}, {100, 100, 199, 199, 0.9f, 3}},
     {{100, 100, 199, 199, 0.9f, 3}, {160, 100, 259, 199, 0.7f, 3}}},
    {"survivors sorted by score",
     {{0, 0, 1, 1, 0.3f, 0}, {10, 10, 11, 11, 0.9f, 0}, {20, 20, 21, 21, 0.6f, 0}},
     {{10, 10, 11, 11, 0.9f, 0}, {20, 20, 21, 21, 0.6f, 0}, {0, 0, 1, 1, 0.3f, 0}}},
    {"NaN corners neither suppress nor are suppressed",
     {{kNaN, 0, kNaN, 9, 0.9f, 0}, {0, 0, 9, 9, 0.8f, 0}},
     {{kNaN, 0, kNaN, 9, 0.9f, 0}, {0, 0, 9, 9, 0.8f, 0}}},
    {"zero over zero marks nothing",
     {{0, 0, -1, -1, 0.9f, 0}, {0, 0, -1, -1, 0.8f, 0}},
     {{0, 0, -1, -1, 0.9f, 0}, {0, 0, -1, -1, 0.8f, 0}}},
    {"NaN scores sort last",
     {{0, 0, 1, 1, kNaN, 0}, {10, 10, 11, 11, 0.5f, 0}, {20, 20, 21, 21, 0.7f, 0}},
     {{20, 20, 21, 21, 0.7f, 0}, {10, 10, 11, 11, 0.5f, 0}, {0, 0, 1, 1, kNaN, 0}}},
};

TEST(Nms, Table) {
  for (const NmsCase& c : kCases) {
    // nms works in place, so each case runs on a copy of its const input.
    std::vector<BoxInfo> boxes = c.boxes;
    nms(boxes);
    EXPECT_TRUE(same_boxes(boxes, c.survivors)) << c.name << "\ngot:\n"
                                                << to_string(boxes) << "expected:\n"
                                                << to_string(c.survivors);
  }
}

// Many copies of one box with equal scores: which copy survives is not defined, but one does.
TEST(Nms, EqualScoresLeaveOneOfIdenticalBoxes) {
  std::vector<BoxInfo> boxes(100, BoxInfo{5, 5, 50, 50, 0.7f, 4});
  // A box with another label; suppression works within a label, so it must stay beside one of the
  // hundred.
  boxes.push_back({5, 5, 50, 50, 0.7f, 5});
  nms(boxes);
  // ASSERT ends the test before boxes[1] is read when the size is wrong.
  ASSERT_EQ(boxes.size(), 2u) << to_string(boxes);
  EXPECT_NE(boxes[0].label, boxes[1].label);
}

}  // namespace
