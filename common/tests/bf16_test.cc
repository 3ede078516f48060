// The one bfloat16 rounding: the edge cases, the definition over every bfloat16 value and
// random floats, and the AVX-512 form against the scalar one.
#include <detector/bf16.h>
#include <detector/bf16_avx512.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bf16_test_cases.h"

namespace detector {
namespace {

using bf16_reference::float_of_bits;
using bf16_reference::kRoundingCases;
using bf16_reference::RoundingCase;

uint32_t bits_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

TEST(Bf16FromFloat, RoundsTheEdgeCases) {
  for (const RoundingCase& c : kRoundingCases) {
    EXPECT_EQ(bf16_reference::from_float(float_of_bits(c.in)), c.out)
        << "the definition disagrees with the table: " << c.what;
    EXPECT_EQ(bf16_from_float(float_of_bits(c.in)), c.out) << std::hex << c.in << ": " << c.what;
  }
}

// Every bfloat16 pattern with the dropped halves that decide the rounding, then random bits
// (NaNs, denormals and infinities among them), against the definition.
TEST(Bf16FromFloat, MatchesTheDefinition) {
  auto check = [](uint32_t bits) {
    const float f = float_of_bits(bits);
    ASSERT_EQ(bf16_from_float(f), bf16_reference::from_float(f)) << std::hex << bits;
  };
  for (uint32_t high = 0; high < 0x10000; ++high) {
    for (uint32_t low : {0x0000u, 0x0001u, 0x7fffu, 0x8000u, 0x8001u, 0xffffu}) {
      check(high << 16 | low);
    }
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 1 << 20; ++i) check(uint32_t(rng()));
}

TEST(FloatFromBf16, IsExactAndRoundTrips) {
  for (uint32_t b = 0; b < 0x10000; ++b) {
    const float f = float_from_bf16(uint16_t(b));
    ASSERT_EQ(bits_of(f), b << 16);
    // A bfloat16 value rounds to itself (NaNs keep their bits when already quiet).
    if (!std::isnan(f) || (b & 0x0040)) {
      ASSERT_EQ(bf16_from_float(f), b) << std::hex << b;
    }
  }
}

#if defined(__x86_64__)

// Both AVX-512 forms over `in` (a multiple of 16 values): the packed values, and the upper
// words of the form that leaves them in place.
__attribute__((target("avx512f"))) void round_avx512(const std::vector<float>& in,
                                                     std::vector<uint16_t>* packed,
                                                     std::vector<uint16_t>* upper) {
  packed->resize(in.size());
  upper->resize(in.size());
  for (size_t i = 0; i < in.size(); i += 16) {
    const __m512 v = _mm512_loadu_ps(in.data() + i);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed->data() + i), bf16_from_float_x16(v));
    alignas(64) uint32_t lanes[16];
    _mm512_store_si512(lanes, bf16_upper_from_float_x16(v));
    for (int j = 0; j < 16; ++j) (*upper)[i + j] = uint16_t(lanes[j] >> 16);
  }
}

// The edge cases at every lane (each row rotated through the sixteen), then random bits with
// denormals, zeros, NaNs and infinities in plenty, against the scalar form.
TEST(Bf16FromFloatX16, MatchesTheScalarForm) {
  if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "the processor has no AVX-512";
  std::vector<float> in;
  for (int shift = 0; shift < 16; ++shift) {
    for (size_t i = 0; i < std::size(kRoundingCases); ++i) {
      in.push_back(float_of_bits(kRoundingCases[(i + shift) % std::size(kRoundingCases)].in));
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 1 << 18; ++i) {
    uint32_t bits = uint32_t(rng());
    if (i % 4 == 1) bits &= 0x807FFFFF;  // denormals and zeros
    if (i % 4 == 2) bits |= 0x7F800000;  // NaNs and infinities
    in.push_back(float_of_bits(bits));
  }
  in.resize((in.size() + 15) / 16 * 16, 1.0f);
  std::vector<uint16_t> packed, upper;
  round_avx512(in, &packed, &upper);
  size_t bad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint16_t expected = bf16_from_float(in[i]);
    if ((packed[i] != expected || upper[i] != expected) && bad++ < 5) {
      ADD_FAILURE() << "float bits 0x" << std::hex << bits_of(in[i]) << " at lane " << std::dec
                    << i % 16 << ": packed 0x" << std::hex << packed[i] << ", upper 0x" << upper[i]
                    << ", scalar 0x" << expected;
    }
  }
  EXPECT_EQ(bad, 0u);
}

#endif  // defined(__x86_64__)

}  // namespace
}  // namespace detector
