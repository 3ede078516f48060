// Output decoding: rows of the network output to candidate boxes and report lines.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "detector.h"

namespace {

// Used both as an objectness and as class scores, which the cases expect never to pass, and as a
// centre, which the cases expect to flow into the box.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The class-count label ends in U+FF1A FULLWIDTH COLON, its three UTF-8 bytes; every case below
// compares the whole output, header included, byte for byte.
const char kHeader[] =
    "num_proposal:25200\nbox_classes\xEF\xBC\x9A"
    "85\nratioh:1\nratiow:1\n";

// One proposal to place in an otherwise all-zero output: index picks the row, classes sets chosen
// class scores, and every other class gets other_classes.
struct Row {
  int index;
  float cx, cy, w, h, objectness;
  std::vector<std::pair<int, float>> classes;
  float other_classes = 0.0f;
};

struct Decoded {
  std::string text;
  std::vector<BoxInfo> boxes;
};

// Rows are written at index * kProposalSize as cx, cy, w, h, objectness, then class scores from
// offset 5; a repeated index overwrites the earlier row.
Decoded decode(const std::vector<Row>& rows) {
  std::vector<float> result(kOutputSize, 0.0f);
  for (const Row& r : rows) {
    float* row = &result[r.index * kProposalSize];
    row[0] = r.cx;
    row[1] = r.cy;
    row[2] = r.w;
    row[3] = r.h;
    row[4] = r.objectness;
    // The fill comes first so that the listed classes override it.
    for (int c = 0; c < kNumClasses; ++c) row[5 + c] = r.other_classes;
    for (const auto& [c, score] : r.classes) row[5 + c] = score;
  }
  Decoded d;
  std::ostringstream out;
  // The boxes vector starts empty, so the comparisons see only what this call appended.
  decode_output(result.data(), d.boxes, out);
  d.text = out.str();
  return d;
}

// Bytes are compared instead of using ==, so an expected NaN coordinate matches a produced one
// with the same bits.
bool same_box(const BoxInfo& a, const BoxInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct DecodeCase {
  DecodeCase(const char* name, Row row, const char* lines, std::vector<BoxInfo> boxes)
      : name(name), row(std::move(row)), lines(lines), boxes(std::move(boxes)) {}
  const char* name;
  Row row;
  const char* lines;           // after the header
  std::vector<BoxInfo> boxes;  // expected records, in row order
};

// The cases pin the thresholds: an objectness of 0.2 is dropped and 0.21 passes, a best class
// score of 0.6 is dropped and 0.61 passes. Boxes are centre minus and plus half the size: cx 100,
// cy 50, w 10, h 4 gives 95, 48, 105, 52. Their score is the class score alone, 0.61, not 0.21 x
// 0.61.
TEST(DecodeOutput, Table) {
  const std::vector<DecodeCase> cases = {
      {"an all-zero output: the header alone", {0, 0, 0, 0, 0, 0, {}}, "", {}},
      {"objectness at the threshold", {0, 50, 50, 10, 10, 0.2f, {{0, 0.9f}}}, "", {}},
      {"NaN objectness", {0, 50, 50, 10, 10, kNaN, {{0, 0.9f}}}, "", {}},
      {"class score too low", {0, 50, 50, 10, 10, 0.25f, {{0, 0.5f}}}, "obj_conf0.25\n", {}},
      {"class score alone is the score",
       {7, 100, 50, 10, 4, 0.21f, {{2, 0.61f}}},
       "obj_conf0.21\n",
       {{95, 48, 105, 52, 0.61f, 2}}},
      {"class score at the threshold", {0, 50, 50, 10, 10, 0.9f, {{0, 0.6f}}}, "obj_conf0.9\n", {}},
      {"tie keeps the lower class",
       {0, 50, 50, 10, 10, 0.9f, {{3, 0.8f}, {7, 0.8f}}},
       "obj_conf0.9\n",
       {{45, 45, 55, 55, 0.8f, 3}}},
      {"all classes negative", {0, 50, 50, 10, 10, 0.9f, {}, -0.5f}, "obj_conf0.9\n", {}},
      {"all classes zero", {0, 50, 50, 10, 10, 0.9f, {}}, "obj_conf0.9\n", {}},
      {"NaN class score never taken",
       {0, 50, 50, 10, 10, 0.9f, {{0, kNaN}, {1, 0.7f}, {2, kNaN}}},
       "obj_conf0.9\n",
       {{45, 45, 55, 55, 0.7f, 1}}},
      {"last row, last class",
       {kNumProposals - 1, 10.25f, 20, 0.5f, 3, 0.3f, {{79, 0.99f}}},
       "obj_conf0.3\n",
       {{10, 18.5f, 10.5f, 21.5f, 0.99f, 79}}},
      {"NaN centre still gives a box",
       {0, kNaN, 20, 2, 2, 0.3f, {{5, 0.7f}}},
       "obj_conf0.3\n",
       {{kNaN, 19, kNaN, 21, 0.7f, 5}}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode({c.row});
    // The header is printed even when no row passes, and a row over the objectness threshold
    // prints its line even when its class score then fails.
    EXPECT_EQ(d.text, std::string(kHeader) + c.lines);
    ASSERT_EQ(d.boxes.size(), c.boxes.size());
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      EXPECT_TRUE(same_box(d.boxes[i], c.boxes[i]))
          << d.boxes[i].x1 << " " << d.boxes[i].y1 << " " << d.boxes[i].x2 << " " << d.boxes[i].y2
          << " " << d.boxes[i].score << " " << d.boxes[i].label;
    }
  }
}

// Records stand in row order, not score order; every passing row prints its line.
TEST(DecodeOutput, RowOrder) {
  // Row 9's best class score of 0.5 is under the threshold, so it prints its line but gives no
  // box; row 12 scores highest yet stays last.
  const Decoded d = decode({{3, 10, 10, 2, 2, 0.5f, {{1, 0.7f}}},
                            {9, 20, 20, 2, 2, 0.4f, {{2, 0.5f}}},
                            {12, 30, 30, 2, 2, 0.3f, {{3, 0.95f}}}});
  EXPECT_EQ(d.text, std::string(kHeader) + "obj_conf0.5\nobj_conf0.4\nobj_conf0.3\n");
  ASSERT_EQ(d.boxes.size(), 2u);
  EXPECT_EQ(d.boxes[0].label, 1);
  EXPECT_EQ(d.boxes[1].label, 3);
}

}  // namespace
