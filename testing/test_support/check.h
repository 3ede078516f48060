// The one comparison of a result with its expected values, and the one seeded generator of
// test data.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/reference_conv.h"

namespace test_support {

// A value passes when it is within abs of the expected one, or within rel times its scale
// (|expected| unless the caller gives another, e.g. the sum of a convolution's term magnitudes).
// Each caller passes both limits explicitly.
struct Tolerance {
  double abs;
  double rel;
};

// "" when got has count values and each is within tol of expected[i] with scale[i]; otherwise
// a message naming what was compared, the case (every parameter, from the caller), the count of
// bad values and the worst one: index, got, expected and its limit. NaN never passes.
inline std::string check_close(const std::string& what, const std::string& case_text,
                               const float* got, size_t count, const std::vector<double>& expected,
                               const std::vector<double>& scale, Tolerance tol) {
  std::ostringstream s;
  s.precision(9);
  if (count != expected.size() || scale.size() != expected.size()) {
    s << what << ": " << count << " values, expected " << expected.size() << ", for " << case_text;
    return s.str();
  }
  size_t bad = 0, worst = 0;
  double worst_ratio = 0;
  for (size_t i = 0; i < count; ++i) {
    const double err = std::fabs(double(got[i]) - expected[i]);
    if (err <= tol.abs || err <= tol.rel * scale[i]) continue;  // NaN fails both
    ++bad;
    const double limit = std::fmax(tol.abs, tol.rel * scale[i]);
    const double ratio =
        std::isnan(err) || limit <= 0 ? std::numeric_limits<double>::infinity() : err / limit;
    if (bad == 1 || ratio > worst_ratio) worst = i, worst_ratio = ratio;
  }
  if (bad == 0) return "";
  s << what << " differs from the expected values in " << bad << " of " << count << " for "
    << case_text << "; worst at index " << worst << ": got " << got[worst] << ", expected "
    << expected[worst] << " (limit " << tol.abs << " or " << tol.rel << " x " << scale[worst]
    << ")";
  return s.str();
}

// The same with scale |expected[i]|.
inline std::string check_close(const std::string& what, const std::string& case_text,
                               const float* got, size_t count, const std::vector<float>& expected,
                               Tolerance tol) {
  std::vector<double> e(expected.begin(), expected.end()), scale(expected.size());
  for (size_t i = 0; i < e.size(); ++i) scale[i] = std::fabs(e[i]);
  return check_close(what, case_text, got, count, e, scale, tol);
}

inline std::string check_close(const std::string& what, const std::string& case_text,
                               const std::vector<float>& got, const std::vector<float>& expected,
                               Tolerance tol) {
  return check_close(what, case_text, got.data(), got.size(), expected, tol);
}

// The same for a result in memory the caller owns, of expected.size() values.
inline std::string check_close(const std::string& what, const std::string& case_text,
                               const float* got, const std::vector<float>& expected,
                               Tolerance tol) {
  return check_close(what, case_text, got, expected.size(), expected, tol);
}

// Against the reference convolution, with scale the magnitude of each value's summed terms.
inline std::string check_close(const std::string& what, const std::string& case_text,
                               const std::vector<float>& got, const Reference& ref, Tolerance tol) {
  return check_close(what, case_text, got.data(), got.size(), ref.y, ref.magnitude, tol);
}

// count values drawn uniformly from [lo, hi) by a generator seeded with seed: the same seed
// gives the same values on every run (with the same standard library).
inline std::vector<float> random_values(size_t count, uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(count);
  for (float& f : v) f = dist(gen);
  return v;
}

}  // namespace test_support
