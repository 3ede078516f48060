// GEMM: each image and group unfolded (im2col) into the workspace, then one matrix product
// y_g = alpha * w_g * col + beta * y_g. A 1x1 convolution with stride 1 and no padding is already
// a matrix product of the input, so it needs neither unfolding nor workspace. Four entries:
//  - gemm_f32: float, dnnl_sgemm on blocks of output columns;
//  - gemm_bf16_pointwise: bf16, 1x1 (stride 1, unpadded), on a processor with bf16 instructions:
//    the library's own bf16 product (pointwise_bf16.h: bf16 input and weights, float sums, the
//    output rounded once) of the input itself, without workspace;
//  - gemm_bf16_unfolded: bf16, any other problem, with bf16 instructions: the same product of
//    the input unfolded as it is, in bf16, a block of output columns at a time, straight into
//    its columns of y;
//  - gemm_bf16_as_f32: bf16 widened on the way: the weights once per call, the input as it is
//    unfolded (a 1x1 convolution's too); each block's float product lands in the workspace and
//    is rounded into y once, with alpha and beta.
// Widening costs the pointwise layers most (their products are short), which is why they have
// the native product (miopen_bench's GEMM rows and its pointwise table, bf16 against float).
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bf16.h"
#include "conv_entry.h"
#include "pointwise_bf16.h"
#include "unfold.h"

namespace miopen_cpu {
namespace {

// The unfolded input of one block of output columns is held to kBlockBytes, so that the
// workspace stays small whatever the image size: at most max(kBlockBytes, rows x
// kMinBlockColumns floats), rows being the group's input channels times the kernel taps.
// Chosen for the workspace, and no claim about speed: the first YOLOv5n layer (3 -> 16, 6x6
// stride 2 at 640) unfolds 44 MB at once and 4 MB in blocks (bench/README.md, "Convolution
// library: the figures behind its rules"; miopen_bench prints each shape's workspace). The
// 128-column floor keeps a block a product worth a matrix-product call.
constexpr size_t kBlockBytes = size_t(4) << 20;
constexpr size_t kMinBlockColumns = 128;

// y (rows x cols, leading dimension ldy) = alpha * product (rows x cols, dense) + beta * y,
// rounded to bfloat16; beta 0 ignores y.
void store_rounded(const float* product, int rows, size_t cols, float alpha, float beta, bf16_t* y,
                   size_t ldy) {
#pragma omp parallel for schedule(static)
  for (int r = 0; r < rows; ++r) {
    const float* in = product + size_t(r) * cols;
    bf16_t* out = y + size_t(r) * ldy;
    if (beta == 0.0f) {
      for (size_t j = 0; j < cols; ++j) out[j] = bf16_from_float(alpha * in[j]);
    } else {
      for (size_t j = 0; j < cols; ++j)
        out[j] = bf16_from_float(alpha * in[j] + beta * float_from_bf16(out[j]));
    }
  }
}

size_t align_up(size_t bytes) { return (bytes + 63) / 64 * 64; }

// The bfloat16 run's workspace: the widened weights, one block of the widened, unfolded input,
// and that block's product. Byte offsets.
struct Bf16Layout {
  size_t columns;  // output columns per block
  size_t col_off, product_off, total;
};

// Pointwise bf16 products are split into pieces of output pixels, each run by all threads and
// reported to the trial clock as it ends: about this many multiply-adds per piece, enough that
// starting the threads costs little, few enough that a slow trial stops soon.
constexpr int64_t kPieceProducts = int64_t(1) << 26;
// Rows of w per work item: 96 rows of 1024 channels (the widest in YOLOv5s) are 192 KB, which
// stay in a core's second-level cache while it walks its pixels.
constexpr int kPanelRows = 96;

// Output columns unfolded at once: as many as fit kBlockBytes, at least kMinBlockColumns (a
// product narrower than that loses speed), at most the whole output plane.
size_t block_columns(const ConvProblem& p) {
  const size_t plane = size_t(p.oh) * p.ow;
  const size_t fit = kBlockBytes / (sizeof(float) * unfolded_rows(p));
  return std::min(plane, std::max(kMinBlockColumns, fit / 16 * 16));
}

// As many output columns per block as keep the widened weights, the unfolded block and its
// product within kBlockBytes together (at least kMinBlockColumns), so that the bfloat16 need
// stays as bounded as the float one.
Bf16Layout bf16_layout(const ConvProblem& p) {
  const size_t rows = unfolded_rows(p);
  const size_t weights = align_up(sizeof(float) * size_t(p.k) * rows);
  const size_t per_column = sizeof(float) * (rows + size_t(p.k_per_group()));
  const size_t plane = size_t(p.oh) * p.ow;
  const size_t fit = weights < kBlockBytes ? (kBlockBytes - weights) / per_column : 0;
  Bf16Layout l;
  l.columns = std::min(plane, std::max(kMinBlockColumns, fit / 16 * 16));
  l.col_off = weights;
  l.product_off = l.col_off + align_up(sizeof(float) * rows * l.columns);
  l.total = l.product_off + sizeof(float) * size_t(p.k_per_group()) * l.columns;
  return l;
}

void sgemm(dnnl_dim_t m, dnnl_dim_t n, dnnl_dim_t k, float alpha, const float* a, const float* b,
           dnnl_dim_t ldb, float beta, float* c, dnnl_dim_t ldc) {
  dnnl_status_t s = dnnl_sgemm('N', 'N', m, n, k, alpha, a, k, b, ldb, beta, c, ldc);
  if (s != dnnl_success)
    throw std::runtime_error("dnnl_sgemm failed with status " + std::to_string(s));
}

// Output pixels per piece for a product of `products` multiply-adds per pixel: about
// kPieceProducts in all, whole tiles for every thread, at most the plane.
size_t piece_pixels(int64_t products, size_t plane) {
  const size_t step = kPointwiseTile * size_t(std::max(1, omp_get_max_threads()));
  const size_t wanted =
      size_t(std::max<int64_t>(1, kPieceProducts / std::max<int64_t>(1, products)));
  return std::min(plane, (wanted + step - 1) / step * step);
}

// y = alpha * w x + beta * y for pixels [begin, end) of x (channels x pixels, rows x_stride
// apart) and y (rows x pixels, rows y_stride apart): the threads share out the work items (a
// panel of rows by a tile of pixels), panel by panel, so that a thread keeps to the same panels.
void native_product(const bf16_t* x, size_t x_stride, const bf16_t* w, int channels, bf16_t* y,
                    size_t y_stride, int rows, size_t begin, size_t end, float alpha, float beta) {
  const int panels = (rows + kPanelRows - 1) / kPanelRows;
  const int panel_base = rows / panels, panel_longer = rows % panels;
  const int64_t tiles = int64_t((end - begin + kPointwiseTile - 1) / kPointwiseTile);
#pragma omp parallel for schedule(static)
  for (int64_t item = 0; item < int64_t(panels) * tiles; ++item) {
    const int panel = int(item / tiles);
    const int row_begin = panel * panel_base + std::min(panel, panel_longer);
    const int row_end = row_begin + panel_base + (panel < panel_longer ? 1 : 0);
    const size_t p_begin = begin + size_t(item % tiles) * kPointwiseTile;
    pointwise_bf16(x, x_stride, w, channels, y, y_stride, row_begin, row_end, p_begin,
                   std::min(end, p_begin + kPointwiseTile), alpha, beta);
  }
}

// ---- The four ways to run, each reporting pieces of output columns to a trial clock ----

// gemm_f32: one product per image, group and block of output columns (the input itself for a
// pointwise problem).
void run_f32(const ConvProblem& p, const ConvArgs& a, TrialClock* clock) {
  const float* x = static_cast<const float*>(a.x);
  const float* w = static_cast<const float*>(a.w);
  float* y = static_cast<float*>(a.y);
  const int cg = p.c_per_group(), kg = p.k_per_group();
  const dnnl_dim_t m = kg, n = dnnl_dim_t(p.oh) * p.ow, k = dnnl_dim_t(cg) * p.kh * p.kw;
  const size_t x_image = size_t(p.c) * p.h * p.w, y_image = size_t(p.k) * n;
  const size_t block = p.is_pointwise() ? size_t(n) : block_columns(p);
  float* col = static_cast<float*>(a.workspace);
  for (int img = 0; img < p.n; ++img) {
    for (int g = 0; g < p.groups; ++g) {
      const float* src = x + img * x_image + size_t(g) * cg * p.h * p.w;
      const float* wg = w + size_t(g) * kg * k;
      float* c = y + img * y_image + size_t(g) * kg * n;
      if (p.is_pointwise()) {
        sgemm(m, n, k, a.alpha, wg, src, n, a.beta, c, n);
        if (clock && clock->piece_done(n)) return;
        continue;
      }
      // The unfolded input one block of output columns at a time; each block's product
      // lands in its columns of y (leading dimension: the whole output plane).
      for (size_t begin = 0; begin < size_t(n); begin += block) {
        const size_t end = std::min(size_t(n), begin + block);
        im2col(p, src, cg, begin, end, col);
        sgemm(m, dnnl_dim_t(end - begin), k, a.alpha, wg, col, dnnl_dim_t(end - begin), a.beta,
              c + begin, n);
        if (clock && clock->piece_done(int64_t(end - begin))) return;
      }
    }
  }
}

// gemm_bf16_as_f32: weights widened into the workspace once, then per image, group and block
// of output columns: unfold (widening), product into the workspace, rounded into y.
void run_bf16_as_f32(const ConvProblem& p, const ConvArgs& a, TrialClock* clock) {
  const bf16_t* x = static_cast<const bf16_t*>(a.x);
  bf16_t* y = static_cast<bf16_t*>(a.y);
  const Bf16Layout l = bf16_layout(p);
  const int cg = p.c_per_group(), kg = p.k_per_group();
  const dnnl_dim_t m = kg, n = dnnl_dim_t(p.oh) * p.ow, k = dnnl_dim_t(cg) * p.kh * p.kw;
  const size_t x_image = size_t(p.c) * p.h * p.w, y_image = size_t(p.k) * n;
  char* ws = static_cast<char*>(a.workspace);
  float* wide_w = reinterpret_cast<float*>(ws);
  float* col = reinterpret_cast<float*>(ws + l.col_off);
  float* product = reinterpret_cast<float*>(ws + l.product_off);
  bf16_to_float_parallel(static_cast<const bf16_t*>(a.w), size_t(p.k) * k, wide_w);
  for (int img = 0; img < p.n; ++img) {
    for (int g = 0; g < p.groups; ++g) {
      const bf16_t* src = x + img * x_image + size_t(g) * cg * p.h * p.w;
      const float* wg = wide_w + size_t(g) * kg * k;
      bf16_t* c = y + img * y_image + size_t(g) * kg * n;
      for (size_t begin = 0; begin < size_t(n); begin += l.columns) {
        const size_t end = std::min(size_t(n), begin + l.columns);
        const dnnl_dim_t cols = dnnl_dim_t(end - begin);
        im2col(p, src, cg, begin, end, col);
        sgemm(m, cols, k, 1.0f, wg, col, cols, 0.0f, product, cols);
        store_rounded(product, kg, size_t(cols), a.alpha, a.beta, c + begin, size_t(n));
        if (clock && clock->piece_done(int64_t(cols))) return;
      }
    }
  }
}

// gemm_bf16_pointwise: per image and group, pieces of output pixels, each reported to the trial
// clock.
void run_bf16_pointwise(const ConvProblem& p, const ConvArgs& a, TrialClock* clock) {
  const bf16_t* x = static_cast<const bf16_t*>(a.x);
  const bf16_t* w = static_cast<const bf16_t*>(a.w);
  bf16_t* y = static_cast<bf16_t*>(a.y);
  const size_t plane = size_t(p.oh) * p.ow;
  const int cg = p.c_per_group(), kg = p.k_per_group();
  const size_t piece = piece_pixels(int64_t(kg) * cg, plane);
  for (int img = 0; img < p.n; ++img) {
    for (int g = 0; g < p.groups; ++g) {
      const size_t image_group = size_t(img) * p.groups + g;
      const bf16_t* xg = x + image_group * cg * plane;
      const bf16_t* wg = w + size_t(g) * kg * cg;
      bf16_t* yg = y + image_group * kg * plane;
      for (size_t begin = 0; begin < plane; begin += piece) {
        const size_t end = std::min(plane, begin + piece);
        native_product(xg, plane, wg, cg, yg, plane, kg, begin, end, a.alpha, a.beta);
        if (clock && clock->piece_done(int64_t(end - begin))) return;
      }
    }
  }
}

// The unfolded bf16 block's workspace: as many columns as gemm_bf16_as_f32 unfolds at once.
size_t unfolded_bf16_need(const ConvProblem& p) {
  return sizeof(bf16_t) * unfolded_rows(p) * bf16_unfolded_columns(p);
}

// gemm_bf16_unfolded: per image, group and block of output columns, the input unfolded as it
// is into bf16 columns and their product written straight into its columns of y.
void run_bf16_unfolded(const ConvProblem& p, const ConvArgs& a, TrialClock* clock) {
  const bf16_t* x = static_cast<const bf16_t*>(a.x);
  const bf16_t* w = static_cast<const bf16_t*>(a.w);
  bf16_t* y = static_cast<bf16_t*>(a.y);
  const size_t rows = unfolded_rows(p), columns = bf16_unfolded_columns(p);
  const int cg = p.c_per_group(), kg = p.k_per_group();
  const size_t n = size_t(p.oh) * p.ow;
  const size_t x_image = size_t(p.c) * p.h * p.w, y_image = size_t(p.k) * n;
  bf16_t* col = static_cast<bf16_t*>(a.workspace);
  for (int img = 0; img < p.n; ++img) {
    for (int g = 0; g < p.groups; ++g) {
      const bf16_t* src = x + img * x_image + size_t(g) * cg * p.h * p.w;
      const bf16_t* wg = w + size_t(g) * kg * rows;
      bf16_t* yg = y + img * y_image + size_t(g) * kg * n;
      for (size_t begin = 0; begin < n; begin += columns) {
        const size_t end = std::min(n, begin + columns), cols = end - begin;
        im2col(p, src, cg, begin, end, col);
        native_product(col, cols, wg, int(rows), yg + begin, n, kg, 0, cols, a.alpha, a.beta);
        if (clock && clock->piece_done(int64_t(cols))) return;
      }
    }
  }
}

using GemmRun = void (*)(const ConvProblem&, const ConvArgs&, TrialClock*);
using GemmNeed = std::optional<size_t> (*)(const ConvProblem&);

// One problem for one of the ways to run: nothing to build beyond the problem itself.
class GemmPlan final : public ConvPlan {
 public:
  GemmPlan(const ConvProblem& p, GemmRun run) : p_(p), run_(run) {}
  int64_t trial_work() const override { return int64_t(p_.n) * p_.groups * p_.oh * p_.ow; }
  void run(const ConvArgs& args, TrialClock* clock) const override { run_(p_, args, clock); }

 private:
  ConvProblem p_;
  GemmRun run_;
};

class GemmEntry final : public ConvEntry {
 public:
  // need: the workspace for a problem of the entry's type, or nullopt when it does not apply;
  // sgemm: whether run multiplies with dnnl_sgemm.
  GemmEntry(const char* name, miopenDataType_t type, GemmNeed need, GemmRun run, bool sgemm)
      : ConvEntry(name, miopenConvolutionFwdAlgoGEMM, type),
        need_(need),
        run_(run),
        sgemm_(sgemm) {}
  std::optional<size_t> need(const ConvProblem& p) const override {
    if (p.type != type()) return std::nullopt;
    return need_(p);
  }
  std::shared_ptr<const ConvPlan> plan(const ConvProblem& p) const override {
    return std::make_shared<GemmPlan>(p, run_);
  }
  bool uses_gemm_kernels() const override { return sgemm_; }

 private:
  GemmNeed need_;
  GemmRun run_;
  bool sgemm_;
};

}  // namespace

size_t bf16_unfolded_columns(const ConvProblem& p) { return bf16_layout(p).columns; }

void generate_gemm_kernels() {
  constexpr int kSize = 32;  // large enough to take the generated kernels' path
  float a[kSize * kSize] = {}, b[kSize * kSize] = {}, c[kSize * kSize];
  dnnl_sgemm('N', 'N', kSize, kSize, kSize, 1.0f, a, kSize, b, kSize, 0.0f, c, kSize);
}

const ConvEntry& gemm_f32_entry() {
  static const GemmEntry e(
      "gemm_f32", miopenFloat,
      [](const ConvProblem& p) -> std::optional<size_t> {
        return p.is_pointwise() ? 0 : sizeof(float) * unfolded_rows(p) * block_columns(p);
      },
      run_f32, true);
  return e;
}

const ConvEntry& gemm_bf16_pointwise_entry() {
  static const GemmEntry e(
      "gemm_bf16_pointwise", miopenBFloat16,
      [](const ConvProblem& p) -> std::optional<size_t> {
        if (!p.is_pointwise() || !native_bf16()) return std::nullopt;
        return 0;
      },
      run_bf16_pointwise, false);
  return e;
}

const ConvEntry& gemm_bf16_unfolded_entry() {
  static const GemmEntry e(
      "gemm_bf16_unfolded", miopenBFloat16,
      [](const ConvProblem& p) -> std::optional<size_t> {
        if (p.is_pointwise() || !native_bf16()) return std::nullopt;
        return unfolded_bf16_need(p);
      },
      run_bf16_unfolded, false);
  return e;
}

const ConvEntry& gemm_bf16_as_f32_entry() {
  static const GemmEntry e(
      "gemm_bf16_as_f32", miopenBFloat16,
      [](const ConvProblem& p) -> std::optional<size_t> { return bf16_layout(p).total; },
      run_bf16_as_f32, true);
  return e;
}

}  // namespace miopen_cpu
