// The convolution library's test cases: the case record shared by the tests and the benchmark
// (a problem with the library's mode, alpha and beta), the reference convolution with alpha and
// beta applied, the limits each algorithm is held to, and the shape tables.
#pragma once

#include <miopen/miopen.h>
#include <test_support/check.h>
#include <test_support/conv_table.h>
#include <test_support/reference_conv.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace miopen_test {

using test_support::check_close;
using test_support::ConvProblem;
using test_support::random_values;
using test_support::Reference;
using test_support::Tolerance;

// One forward convolution problem. Filter: (k, c / groups, kh, kw); output size from the usual
// formula.
struct ConvCase {
  std::string name;
  int n, c, h, w;
  int k, kh, kw;
  int stride, pad, dil, groups;
  miopenConvolutionMode_t mode = miopenConvolution;
  float alpha = 1.0f, beta = 0.0f;

  // The same problem with its one stride, padding and dilation given to both axes.
  ConvProblem problem() const {
    return {n, c, h, w, k, kh, kw, pad, pad, stride, stride, dil, dil, groups};
  }
  int oh() const { return problem().out_h(); }
  int ow() const { return problem().out_w(); }
  size_t x_size() const { return problem().x_size(); }
  size_t w_size() const { return problem().w_size(); }
  size_t y_size() const { return problem().y_size(); }
  double flops() const { return 2.0 * y_size() * (c / groups) * kh * kw; }
  // Every parameter, for failure messages.
  std::string describe() const {
    std::ostringstream s;
    s << name << " [" << problem().describe() << " mode=" << mode << " alpha=" << alpha
      << " beta=" << beta << "]";
    return s.str();
  }
};

// y = alpha * conv(x, w) + beta * y0, in double, by the definition; beta 0 ignores y0. The
// magnitude takes in both terms.
inline Reference reference_conv(const ConvCase& t, const std::vector<float>& x,
                                const std::vector<float>& w, const std::vector<float>& y0) {
  Reference r = test_support::reference_conv(t.problem(), x.data(), w.data());
  for (size_t i = 0; i < r.y.size(); ++i) {
    const double old = t.beta != 0.0f ? t.beta * double(y0[i]) : 0.0;
    r.y[i] = t.alpha * r.y[i] + old;
    r.magnitude[i] = std::fabs(t.alpha) * r.magnitude[i] + std::fabs(old);
  }
  return r;
}

// gtest prints parameters with this.
inline void PrintTo(const ConvCase& t, std::ostream* os) { *os << t.describe(); }

// Inputs for one case: x and w random, y0 the output's old contents: random when beta blends
// them in, NaN otherwise (with beta 0 the old output must be ignored, NaN included).
struct ConvInputs {
  std::vector<float> x, w, y0;
};

inline ConvInputs random_inputs(const ConvCase& t) {
  return {random_values(t.x_size(), 1), random_values(t.w_size(), 2),
          t.beta == 0.0f ? std::vector<float>(t.y_size(), std::nanf(""))
                         : random_values(t.y_size(), 3)};
}

// Limits against the reference: an absolute 1e-5, or relative to the magnitude of the summed
// terms; Winograd's transforms round more than a direct sum.
constexpr Tolerance kSumTolerance{1e-5, 2e-5};
constexpr Tolerance kWinogradTolerance{1e-5, 1e-4};
inline Tolerance tolerance(miopenConvFwdAlgorithm_t algo) {
  return algo == miopenConvolutionFwdAlgoWinograd ? kWinogradTolerance : kSumTolerance;
}

// The rows of a network's convolution table (test_support::read_conv_table) as cases named
// by their index.
inline std::vector<ConvCase> read_conv_table(const std::string& path) {
  std::vector<ConvCase> cases;
  for (const test_support::ConvTableRow& row : test_support::read_conv_table(path)) {
    const ConvProblem& p = row.problem;
    cases.push_back({"row " + std::to_string(row.index), p.n, p.c, p.h, p.w, p.k, p.kh, p.kw,
                     p.stride_h, p.pad_h, p.dil_h, p.groups});
  }
  return cases;
}

inline std::string data_dir() {
  const char* env = std::getenv("DETECTOR_DATA_DIR");
  return env && *env ? env : DETECTOR_DATA_DIR_DEFAULT;
}

}  // namespace miopen_test
