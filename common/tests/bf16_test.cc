// The one bfloat16 rounding: the edge cases, the definition over every bfloat16 value and
// random floats, and the vector forms (GCC vectors, AVX-512) against the scalar one.
#include <detector/bf16.h>
#include <detector/bf16_avx512.h>
#include <detector/bf16_lanes.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <utility>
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

// The edge cases at every lane of a 16-lane vector (each row rotated through the sixteen),
// then random bits with denormals, zeros, NaNs and infinities in plenty; a multiple of 16.
std::vector<float> edge_and_random_values() {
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
  return in;
}

// "" when every form's result equals the scalar form's, else the first few differences.
std::string differences(const std::vector<float>& in,
                        const std::vector<std::pair<const char*, std::vector<uint16_t>>>& forms) {
  std::ostringstream s;
  size_t bad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint16_t expected = bf16_from_float(in[i]);
    for (const auto& [name, got] : forms) {
      if (got[i] != expected && bad++ < 5) {
        s << name << ": float bits 0x" << std::hex << bits_of(in[i]) << " at index " << std::dec
          << i << " gave 0x" << std::hex << got[i] << ", scalar 0x" << expected << "\n";
      }
    }
  }
  if (bad > 0) s << bad << " differences";
  return s.str();
}

// The vector-extension form, eight lanes at a time, as the kernels' portable loops use it.
TEST(Bf16FromFloatLanes, MatchesTheScalarForm) {
  typedef uint32_t uintx8 __attribute__((vector_size(32)));
  typedef int32_t intx8 __attribute__((vector_size(32)));
  const std::vector<float> in = edge_and_random_values();
  std::vector<uint16_t> got(in.size());
  for (size_t i = 0; i < in.size(); i += 8) {
    uintx8 bits;
    std::memcpy(&bits, &in[i], sizeof bits);
    const uintx8 r = bf16_from_float_lanes<uintx8, intx8>(bits);
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(r[j] >> 16, 0u) << "upper half of lane " << j;
      got[i + j] = uint16_t(r[j]);
    }
  }
  EXPECT_EQ(differences(in, {{"lanes", got}}), "");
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

// Both forms over the edge cases and random values.
TEST(Bf16FromFloatX16, MatchesTheScalarForm) {
  if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "the processor has no AVX-512";
  const std::vector<float> in = edge_and_random_values();
  std::vector<uint16_t> packed, upper;
  round_avx512(in, &packed, &upper);
  EXPECT_EQ(
      differences(in, {{"bf16_from_float_x16", packed}, {"bf16_upper_from_float_x16", upper}}), "");
}

#endif  // defined(__x86_64__)

}  // namespace
}  // namespace detector
