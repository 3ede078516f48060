// The convolution problem record and the plain reference convolution: the obvious loops, in
// double, with no attempt at speed. Every convolution in the project (the library's
// algorithms, the extension's routine, the network kernels) is tested against this one
// function.
#pragma once

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// One forward convolution, NCHW. Filter: (k, c / groups, kh, kw); output (n, k, out_h, out_w).
struct ConvProblem {
  int n, c, h, w;          // input
  int k, kh, kw;           // output channels, kernel
  int pad_h, pad_w;        // zero padding on each side, in pixels
  int stride_h, stride_w;  // >= 1
  int dil_h, dil_w;        // >= 1
  int groups;              // divides c and k

  int out_h() const { return (h + 2 * pad_h - dil_h * (kh - 1) - 1) / stride_h + 1; }
  int out_w() const { return (w + 2 * pad_w - dil_w * (kw - 1) - 1) / stride_w + 1; }
  size_t x_size() const { return size_t(n) * c * h * w; }
  size_t w_size() const { return size_t(k) * (c / groups) * kh * kw; }
  size_t y_size() const { return size_t(n) * k * out_h() * out_w(); }
  // Every parameter, for failure messages.
  std::string describe() const {
    std::ostringstream s;
    s << "n=" << n << " c=" << c << " h=" << h << " w=" << w << " k=" << k << " kernel=" << kh
      << "x" << kw << " pad=" << pad_h << "," << pad_w << " stride=" << stride_h << "," << stride_w
      << " dilation=" << dil_h << "," << dil_w << " groups=" << groups;
    return s.str();
  }
};

// Result of the reference: each output value and the sum of the magnitudes of its terms
// (the scale its rounding error grows with).
struct Reference {
  std::vector<double> y;
  std::vector<double> magnitude;
};

// y = conv(x, w) by the definition, in double. x: (n, c, h, w); w: (k, c / groups, kh, kw).
inline Reference reference_conv(const ConvProblem& p, const float* x, const float* w) {
  const int oh = p.out_h(), ow = p.out_w();
  const int cg = p.c / p.groups, kg = p.k / p.groups;
  Reference r{std::vector<double>(p.y_size()), std::vector<double>(p.y_size())};
  for (int n = 0; n < p.n; ++n) {
    for (int k = 0; k < p.k; ++k) {
      const int g = k / kg;
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          double sum = 0, mag = 0;
          for (int ci = 0; ci < cg; ++ci) {
            const int c = g * cg + ci;
            for (int ky = 0; ky < p.kh; ++ky) {
              const int iy = oy * p.stride_h - p.pad_h + ky * p.dil_h;
              if (iy < 0 || iy >= p.h) continue;
              for (int kx = 0; kx < p.kw; ++kx) {
                const int ix = ox * p.stride_w - p.pad_w + kx * p.dil_w;
                if (ix < 0 || ix >= p.w) continue;
                const double a = x[((size_t(n) * p.c + c) * p.h + iy) * p.w + ix];
                const double b = w[((size_t(k) * cg + ci) * p.kh + ky) * p.kw + kx];
                sum += a * b;
                mag += std::fabs(a * b);
              }
            }
          }
          const size_t i = ((size_t(n) * p.k + k) * oh + oy) * ow + ox;
          r.y[i] = sum;
          r.magnitude[i] = mag;
        }
      }
    }
  }
  return r;
}

}  // namespace test_support
