// Test support: the case record shared by the tests and the benchmark, the plain reference
// convolution (plain_conv_reference.h) with alpha and beta applied, and the one comparison
// helper.
#pragma once

#include <miopen/miopen.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plain_conv_reference.h"

namespace miopen_test {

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
  size_t x_size() const { return size_t(n) * c * h * w; }
  size_t w_size() const { return size_t(k) * (c / groups) * kh * kw; }
  size_t y_size() const { return size_t(n) * k * oh() * ow(); }
  double flops() const { return 2.0 * y_size() * (c / groups) * kh * kw; }
  std::string describe() const {
    std::ostringstream s;
    s << name << " [n=" << n << " c=" << c << " h=" << h << " w=" << w << " k=" << k
      << " kernel=" << kh << "x" << kw << " stride=" << stride << " pad=" << pad << " dil=" << dil
      << " groups=" << groups << " mode=" << mode << " alpha=" << alpha << " beta=" << beta << "]";
    return s.str();
  }
};

// y = alpha * conv(x, w) + beta * y0, in double, by the definition; beta 0 ignores y0. The
// magnitude takes in both terms.
inline Reference reference_conv(const ConvCase& t, const std::vector<float>& x,
                                const std::vector<float>& w, const std::vector<float>& y0) {
  Reference r = reference_conv(t.problem(), x.data(), w.data());
  for (size_t i = 0; i < r.y.size(); ++i) {
    const double old = t.beta != 0.0f ? t.beta * double(y0[i]) : 0.0;
    r.y[i] = t.alpha * r.y[i] + old;
    r.magnitude[i] = std::fabs(t.alpha) * r.magnitude[i] + std::fabs(old);
  }
  return r;
}

// Empty when every value of got is within tolerance of the reference: absolute (atol) or
// relative to the magnitude of the summed terms (rtol). Otherwise a message naming the case,
// the first bad index, both values and the count of bad values.
inline std::string compare(const ConvCase& t, const std::string& what, const Reference& ref,
                           const std::vector<float>& got, double rtol = 2e-5, double atol = 1e-5) {
  if (got.size() != ref.y.size()) return what + ": size mismatch for " + t.describe();
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double err = std::fabs(double(got[i]) - ref.y[i]);
    if (!(err <= atol || err <= rtol * ref.magnitude[i])) {  // NaN fails
      if (bad++ == 0) first = i;
    }
  }
  if (bad == 0) return "";
  std::ostringstream s;
  s << what << " differs from the reference in " << bad << " of " << got.size() << " values for "
    << t.describe() << "; first at index " << first << ": got " << got[first] << ", expected "
    << ref.y[first] << " (tolerance " << atol << " or " << rtol << " x " << ref.magnitude[first]
    << ")";
  return s.str();
}

// gtest prints parameters with this.
inline void PrintTo(const ConvCase& t, std::ostream* os) { *os << t.describe(); }

inline std::vector<float> random_values(size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& f : v) f = dist(gen);
  return v;
}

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

// Relative tolerance against the reference: Winograd's transforms round more than a direct sum.
inline double tolerance(miopenConvFwdAlgorithm_t algo) {
  return algo == miopenConvolutionFwdAlgoWinograd ? 1e-4 : 2e-5;
}

// Rows of a convolution table (index,in_c,in_h,in_w,out_c,kernel_h,kernel_w,stride,pad,
// dilation,groups,out_h,out_w,gflop), batch 1; '#' lines are comments. Throws with the file
// name when it cannot be read.
inline std::vector<ConvCase> read_conv_table(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open convolution table " + path);
  std::vector<ConvCase> rows;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::istringstream s(line);
    std::vector<int> v;
    std::string field;
    while (std::getline(s, field, ',')) v.push_back(std::atoi(field.c_str()));
    if (v.size() < 13) throw std::runtime_error("short row in " + path + ": " + line);
    ConvCase t{"row " + std::to_string(v[0]),
               1,
               v[1],
               v[2],
               v[3],
               v[4],
               v[5],
               v[6],
               v[7],
               v[8],
               v[9],
               v[10]};
    if (t.oh() != v[11] || t.ow() != v[12])
      throw std::runtime_error("output size does not follow from the row in " + path + ": " + line);
    rows.push_back(t);
  }
  return rows;
}

inline std::string data_dir() {
  const char* env = std::getenv("DETECTOR_DATA_DIR");
  return env && *env ? env : DETECTOR_DATA_DIR_DEFAULT;
}

}  // namespace miopen_test
