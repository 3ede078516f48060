// Test support: the plain reference convolution every algorithm is compared with, the case
// record shared by the tests and the benchmark, and the one comparison helper.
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

  int oh() const { return (h + 2 * pad - dil * (kh - 1) - 1) / stride + 1; }
  int ow() const { return (w + 2 * pad - dil * (kw - 1) - 1) / stride + 1; }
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

// Result of the reference: each output value and the sum of the magnitudes of its terms
// (the scale its rounding error grows with).
struct Reference {
  std::vector<double> y;
  std::vector<double> magnitude;
};

// y = alpha * conv(x, w) + beta * y0, in double, by the definition; beta 0 ignores y0.
inline Reference reference_conv(const ConvCase& t, const std::vector<float>& x,
                                const std::vector<float>& w, const std::vector<float>& y0) {
  const int oh = t.oh(), ow = t.ow();
  const int cg = t.c / t.groups, kg = t.k / t.groups;
  Reference r{std::vector<double>(t.y_size()), std::vector<double>(t.y_size())};
  for (int n = 0; n < t.n; ++n) {
    for (int k = 0; k < t.k; ++k) {
      const int g = k / kg;
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          double sum = 0, mag = 0;
          for (int ci = 0; ci < cg; ++ci) {
            const int c = g * cg + ci;
            for (int ky = 0; ky < t.kh; ++ky) {
              const int iy = oy * t.stride - t.pad + ky * t.dil;
              if (iy < 0 || iy >= t.h) continue;
              for (int kx = 0; kx < t.kw; ++kx) {
                const int ix = ox * t.stride - t.pad + kx * t.dil;
                if (ix < 0 || ix >= t.w) continue;
                const double a = x[((size_t(n) * t.c + c) * t.h + iy) * t.w + ix];
                const double b = w[((size_t(k) * cg + ci) * t.kh + ky) * t.kw + kx];
                sum += a * b;
                mag += std::fabs(a * b);
              }
            }
          }
          const size_t i = ((size_t(n) * t.k + k) * oh + oy) * ow + ox;
          const double old = t.beta != 0.0f ? t.beta * double(y0[i]) : 0.0;
          r.y[i] = t.alpha * sum + old;
          r.magnitude[i] = std::fabs(t.alpha) * mag + std::fabs(old);
        }
      }
    }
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
