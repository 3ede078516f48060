// GEMM: each image and group unfolded (im2col) into the workspace, then one single-precision
// matrix product y_g = alpha * w_g * col + beta * y_g. A 1x1 convolution with stride 1 and no
// padding is already a matrix product of the input, so it needs neither unfolding nor workspace.
#include <oneapi/dnnl/dnnl.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "conv_problem.h"

namespace miopen_cpu {
namespace {

// Unfolds one group of one image, src (c x h x w), into col ((c kh kw) x (oh ow)): row
// (ci, ki, kj) holds the input value under kernel tap (ki, kj) for every output position, or 0
// where the tap falls into the padding.
void im2col(const ConvProblem& p, const float* src, int channels, float* col) {
  const int rows = channels * p.kh * p.kw;
  const size_t plane = size_t(p.oh) * p.ow;
#pragma omp parallel for schedule(static)
  for (int row = 0; row < rows; ++row) {
    const int kj = row % p.kw;
    const int ki = (row / p.kw) % p.kh;
    const int ci = row / (p.kw * p.kh);
    const float* in = src + size_t(ci) * p.h * p.w;
    float* out = col + row * plane;
    // Output columns whose tap lands inside the input: ow in [ow_lo, ow_hi).
    const int off_w = kj * p.dil_w - p.pad_w;
    int ow_lo = off_w >= 0 ? 0 : (-off_w + p.stride_w - 1) / p.stride_w;
    int ow_hi = p.w - off_w <= 0 ? 0 : (p.w - off_w + p.stride_w - 1) / p.stride_w;
    if (ow_hi > p.ow) ow_hi = p.ow;
    if (ow_lo > ow_hi) ow_lo = ow_hi;
    for (int oh = 0; oh < p.oh; ++oh, out += p.ow) {
      const int ih = oh * p.stride_h - p.pad_h + ki * p.dil_h;
      if (ih < 0 || ih >= p.h) {
        std::memset(out, 0, sizeof(float) * p.ow);
        continue;
      }
      const float* in_row = in + size_t(ih) * p.w;
      for (int ow = 0; ow < ow_lo; ++ow) out[ow] = 0.0f;
      if (p.stride_w == 1) {
        if (ow_hi > ow_lo)
          std::memcpy(out + ow_lo, in_row + ow_lo + off_w, sizeof(float) * (ow_hi - ow_lo));
      } else {
        for (int ow = ow_lo; ow < ow_hi; ++ow) out[ow] = in_row[ow * p.stride_w + off_w];
      }
      for (int ow = ow_hi; ow < p.ow; ++ow) out[ow] = 0.0f;
    }
  }
}

class GemmAlgorithm final : public ConvAlgorithm {
 public:
  miopenConvFwdAlgorithm_t id() const override { return miopenConvolutionFwdAlgoGEMM; }

  bool applies(const ConvProblem&) const override { return true; }

  size_t workspace_size(const ConvProblem& p) const override {
    if (p.is_pointwise()) return 0;
    return sizeof(float) * size_t(p.c_per_group()) * p.kh * p.kw * p.oh * p.ow;
  }

  void forward(HandleState&, const ConvProblem& p, const float* x, const float* w, float* y,
               float alpha, float beta, void* workspace) const override {
    const int cg = p.c_per_group(), kg = p.k_per_group();
    const dnnl_dim_t m = kg, n = dnnl_dim_t(p.oh) * p.ow, k = dnnl_dim_t(cg) * p.kh * p.kw;
    const size_t x_image = size_t(p.c) * p.h * p.w, y_image = size_t(p.k) * n;
    float* col = static_cast<float*>(workspace);
    for (int img = 0; img < p.n; ++img) {
      for (int g = 0; g < p.groups; ++g) {
        const float* src = x + img * x_image + size_t(g) * cg * p.h * p.w;
        const float* b = src;
        if (!p.is_pointwise()) {
          im2col(p, src, cg, col);
          b = col;
        }
        const float* a = w + size_t(g) * kg * k;
        float* c = y + img * y_image + size_t(g) * kg * n;
        dnnl_status_t s = dnnl_sgemm('N', 'N', m, n, k, alpha, a, k, b, n, beta, c, n);
        if (s != dnnl_success)
          throw std::runtime_error("dnnl_sgemm failed with status " + std::to_string(s));
      }
    }
  }
};

}  // namespace

const ConvAlgorithm& gemm_algorithm() {
  static const GemmAlgorithm algo;
  return algo;
}

}  // namespace miopen_cpu
