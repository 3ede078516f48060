#include "element_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace model_compiler {
namespace {

float from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Nearest bfloat16 by distance, ties to the even one, for a finite float: the two candidates
// are the truncation and the next bfloat16 away from zero; beyond the largest bfloat16 the
// next one is the infinity, which IEEE rounding places at 2^128 for this comparison.
uint16_t nearest_bfloat16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint16_t low = uint16_t(bits >> 16), high = uint16_t(low + 1);
  const double x = std::fabs(double(value));
  const double a = std::fabs(double(from_bits(uint32_t(low) << 16)));
  const double b = (high & 0x7fff) == 0x7f80 ? std::ldexp(1.0, 128)
                                             : std::fabs(double(from_bits(uint32_t(high) << 16)));
  if (x - a < b - x) return low;
  if (b - x < x - a) return high;
  return (low & 1) ? high : low;
}

TEST(FloatToBfloat16, RoundsTheEdgeCases) {
  struct Case {
    uint32_t in;
    uint16_t out;
    const char* what;
  };
  const Case cases[] = {
      {0x00000000, 0x0000, "+0"},
      {0x80000000, 0x8000, "-0"},
      {0x3f800000, 0x3f80, "1, exact"},
      {0x3f807fff, 0x3f80, "just below half a step"},
      {0x3f808000, 0x3f80, "tie, kept part even: stays"},
      {0x3f808001, 0x3f81, "just above half a step"},
      {0x3f818000, 0x3f82, "tie, kept part odd: up to even"},
      {0xbf818000, 0xbf82, "negative tie, odd: away from zero to even"},
      {0x3f7fffff, 0x3f80, "carry into the exponent"},
      {0x7f800000, 0x7f80, "+infinity"},
      {0xff800000, 0xff80, "-infinity"},
      {0x7f7f7fff, 0x7f7f, "just below the largest bfloat16 plus half a step"},
      {0x7f7f8000, 0x7f80, "largest bfloat16 plus half a step: to infinity"},
      {0x7f7fffff, 0x7f80, "largest float32: beyond the largest bfloat16, to infinity"},
      {0xff7fffff, 0xff80, "lowest float32: to -infinity"},
      {0x00000001, 0x0000, "smallest denormal: to zero"},
      {0x00008000, 0x0000, "denormal tie, even: to zero"},
      {0x00018000, 0x0002, "denormal tie, odd: up"},
      {0x00010000, 0x0001, "smallest bfloat16 denormal, exact"},
      {0x007fffff, 0x0080, "largest denormal: to the smallest normal"},
      {0x80008001, 0x8001, "negative denormal above half a step"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_to_bfloat16(from_bits(c.in)), c.out) << std::hex << c.in << ": " << c.what;
  }
}

TEST(FloatToBfloat16, KeepsNaNsQuietNaNs) {
  // Payloads wholly in the dropped bits would truncate to an infinity.
  for (uint32_t in : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u, 0x7fbf0000u, 0x7fffffffu,
                      0x7f80ffffu}) {
    const uint16_t out = float_to_bfloat16(from_bits(in));
    EXPECT_TRUE(std::isnan(bfloat16_to_float(out))) << std::hex << in << " -> " << out;
    EXPECT_TRUE(out & 0x0040) << std::hex << in << " -> " << out << " is not quiet";
    EXPECT_EQ(out & 0x8000, (in >> 16) & 0x8000) << std::hex << in << ": sign";
  }
}

// Every bfloat16 pattern with the dropped halves that decide the rounding, then random
// floats, against the reference by distance.
TEST(FloatToBfloat16, MatchesTheNearestByDistance) {
  auto check = [](uint32_t bits) {
    const float f = from_bits(bits);
    if (std::isnan(f)) return;
    ASSERT_EQ(float_to_bfloat16(f), nearest_bfloat16(f)) << std::hex << bits;
  };
  for (uint32_t high = 0; high < 0x10000; ++high) {
    for (uint32_t low : {0x0000u, 0x0001u, 0x7fffu, 0x8000u, 0x8001u, 0xffffu}) {
      check(high << 16 | low);
    }
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 1 << 20; ++i) check(uint32_t(rng()));
}

TEST(Bfloat16ToFloat, IsExactAndRoundTrips) {
  for (uint32_t b = 0; b < 0x10000; ++b) {
    const float f = bfloat16_to_float(uint16_t(b));
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    ASSERT_EQ(bits, b << 16);
    // A bfloat16 value rounds to itself (NaNs keep their bits when already quiet).
    if (!std::isnan(f) || (b & 0x0040)) {
      ASSERT_EQ(float_to_bfloat16(f), b) << std::hex << b;
    }
  }
}

TEST(Precision, ParsesTheCommandLinesNames) {
  ElementType t = ElementType::kBfloat16;
  EXPECT_TRUE(parse_precision("fp32", &t));
  EXPECT_EQ(t, ElementType::kFloat32);
  EXPECT_TRUE(parse_precision("bf16", &t));
  EXPECT_EQ(t, ElementType::kBfloat16);
  for (const char* bad : {"", "fp16", "FP32", "bfloat16", "bf16 "}) {
    EXPECT_FALSE(parse_precision(bad, &t)) << bad;
    EXPECT_EQ(t, ElementType::kBfloat16) << bad << " changed the type";
  }
  for (ElementType type : {ElementType::kFloat32, ElementType::kBfloat16}) {
    ElementType back;
    ASSERT_TRUE(parse_precision(precision_name(type), &back));
    EXPECT_EQ(back, type);
  }
}

}  // namespace
}  // namespace model_compiler
