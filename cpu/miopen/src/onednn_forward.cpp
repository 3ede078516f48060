#include "onednn_forward.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "band_packing.h"

namespace miopen_cpu {
namespace {

using dnnl::memory;

// `from` reordered by `reorder` into to_md at `at`, or `from` itself when there is no reorder.
memory reordered(const std::optional<PlannedReorder>& reorder, const memory& from,
                 const memory::desc& to_md, char* at, dnnl::stream& strm, const memory& scratch) {
  if (!reorder) return from;
  memory to(to_md, cpu_engine(), at);
  reorder->primitive.execute(
      strm, {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}, {DNNL_ARG_SCRATCHPAD, scratch}});
  return to;
}

// Input rows iy0 .. iy0 + rows - 1 of one image of x into the band, in the convolution's type.
void pack_image_band(const Plan& plan, const ConvProblem& p, const void* x, size_t image, int iy0,
                     char* band) {
  const BandGeometry& g = plan.band;
  const size_t offset = image * p.c * p.h * p.w;
  if (p.type == miopenFloat)
    pack_band(static_cast<const float*>(x) + offset, p.c, p.h, p.w, iy0, g.band_ih, g.src_block,
              g.src_cp, reinterpret_cast<float*>(band));
  else if (plan.compute_type == memory::data_type::bf16)
    pack_band(static_cast<const bf16_t*>(x) + offset, p.c, p.h, p.w, iy0, g.band_ih, g.src_block,
              g.src_cp, reinterpret_cast<bf16_t*>(band));
  else
    pack_band(static_cast<const bf16_t*>(x) + offset, p.c, p.h, p.w, iy0, g.band_ih, g.src_block,
              g.src_cp, reinterpret_cast<float*>(band));
}

// Result rows [r0, r1) of the band into y rows oy0 + r of one image.
void unpack_image_band(const Plan& plan, const ConvProblem& p, const float* band, int oy0, int r0,
                       int r1, float alpha, float beta, size_t image, void* y) {
  const BandGeometry& g = plan.band;
  const size_t offset = image * p.k * p.oh * p.ow;
  if (p.type == miopenFloat)
    unpack_band(band, p.k, p.oh, p.ow, g.band_oh, g.dst_block, oy0, r0, r1, alpha, beta,
                static_cast<float*>(y) + offset);
  else
    unpack_band(band, p.k, p.oh, p.ow, g.band_oh, g.dst_block, oy0, r0, r1, alpha, beta,
                static_cast<bf16_t*>(y) + offset);
}

// The caller's weights, or their widened copy in the workspace (made here) when the plan widens
// them: the source of the weights' reorder, or the convolution's weights when there is none.
memory weights_source(const Plan& plan, const void* w, char* ws) {
  const dnnl::engine& eng = cpu_engine();
  if (!plan.widen_weights) return memory(plan.user_wei, eng, const_cast<void*>(w));
  float* wide = reinterpret_cast<float*>(ws + plan.wide_wei_off);
  bf16_to_float_parallel(static_cast<const bf16_t*>(w), plan.wide_wei.get_size() / sizeof(float),
                         wide);
  return memory(plan.wide_wei, eng, wide);
}

// The band jobs of one thread: bands t, t + nt, ... of all images.
void run_bands(const Plan& plan, const ConvProblem& p, const void* x, const memory& wei, void* y,
               float alpha, float beta, char* ws, TrialClock* clock, int t, int nt) {
  const BandGeometry& g = plan.band;
  const dnnl::engine& eng = cpu_engine();
  // Inside the parallel region oneDNN runs each primitive on the calling thread alone.
  dnnl::stream strm(eng);
  char* mine = ws + plan.thread_off + plan.thread_stride * t;
  const memory src(plan.conv_pd.src_desc(), eng, mine);
  const memory dst(plan.conv_pd.dst_desc(), eng, mine + plan.band_dst_off);
  const memory scratch(plan.conv_pd.scratchpad_desc(), eng, mine + plan.band_scratch_off);
  const float* dst_band = reinterpret_cast<const float*>(mine + plan.band_dst_off);
  const int jobs = p.n * g.bands;
  for (int job = t; job < jobs && !(clock && clock->stopped()); job += nt) {
    const int image = job / g.bands, band = job % g.bands;
    // The last band ends at the last row and may overlap the one before; its rows that the one
    // before wrote are not written again (a blend must see y only once).
    const int first = band * g.band_oh;
    const int oy0 = std::min(first, p.oh - g.band_oh);
    pack_image_band(plan, p, x, size_t(image), oy0 * p.stride_h - p.pad_h, mine);
    plan.conv.execute(strm, {{DNNL_ARG_SRC, src},
                             {DNNL_ARG_WEIGHTS, wei},
                             {DNNL_ARG_DST, dst},
                             {DNNL_ARG_SCRATCHPAD, scratch}});
    strm.wait();
    const int last = std::min(first + g.band_oh, p.oh);
    unpack_image_band(plan, p, dst_band, oy0, first - oy0, last - oy0, alpha, beta, size_t(image),
                      y);
    if (clock) clock->piece_done(last - first);
  }
}

// y = alpha * result + beta * y (beta 0 ignores y, NaN included), one element; a bf16 y is
// rounded once.
inline void blend_into(float result, float alpha, float beta, float* y) {
  *y = beta == 0.0f ? alpha * result : alpha * result + beta * *y;
}
inline void blend_into(float result, float alpha, float beta, bf16_t* y) {
  *y = bf16_from_float(beta == 0.0f ? alpha * result : alpha * result + beta * float_from_bf16(*y));
}

// y (NCHW) = alpha * result + beta * y, result being the convolution's float output in its own
// layout md: plain (NCHW, NHWC) or with one block of channels (nChw8c, nChw16c), which are the
// layouts oneDNN gives a convolution's output.
template <typename Y>
void blend_result(const memory::desc& md, const float* result, const ConvProblem& p, float alpha,
                  float beta, Y* y) {
  const dnnl_memory_desc_t& d = md.data;
  const dnnl_blocking_desc_t& b = d.format_desc.blocking;
  if (d.format_kind != dnnl_blocked || d.ndims != 4 || b.inner_nblks > 1 ||
      (b.inner_nblks == 1 && b.inner_idxs[0] != 1))
    throw std::logic_error("the convolution's output layout is not one the blend reads");
  const int64_t block = b.inner_nblks ? b.inner_blks[0] : 1;
  const dnnl_dim_t* s = b.strides;
  const float* base = result + d.offset0;
  const int64_t planes = int64_t(p.n) * p.k;
#pragma omp parallel for schedule(static)
  for (int64_t plane = 0; plane < planes; ++plane) {
    const int64_t n = plane / p.k, c = plane % p.k;
    const float* in = base + n * s[0] + (c / block) * s[1] + c % block;
    Y* out = y + plane * p.oh * p.ow;
    for (int h = 0; h < p.oh; ++h)
      for (int w = 0; w < p.ow; ++w)
        blend_into(in[h * s[2] + w * s[3]], alpha, beta, out + size_t(h) * p.ow + w);
  }
}

}  // namespace

void forward_banded(const Plan& plan, const ConvProblem& p, const void* x, const void* w, void* y,
                    float alpha, float beta, char* ws, TrialClock* clock) {
  const dnnl::engine& eng = cpu_engine();
  memory wei = weights_source(plan, w, ws);
  if (plan.wei_reorder) {
    dnnl::stream strm(eng);
    const memory scratch(plan.wei_scratch, eng, ws + plan.scratch_off);
    wei = reordered(plan.wei_reorder, wei, plan.conv_pd.weights_desc(), ws + plan.wei_off, strm,
                    scratch);
    strm.wait();
  }
  const int threads = std::max(1, std::min(plan.band.threads, omp_get_max_threads()));
  std::exception_ptr error;
#pragma omp parallel num_threads(threads)
  {
    try {
      run_bands(plan, p, x, wei, y, alpha, beta, ws, clock, omp_get_thread_num(),
                omp_get_num_threads());
    } catch (...) {
#pragma omp critical(miopen_cpu_band_error)
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

void forward_whole(const Plan& plan, const ConvProblem& p, const void* x, const void* w, void* y,
                   float alpha, float beta, char* ws) {
  const dnnl::engine& eng = cpu_engine();
  dnnl::stream strm(eng);
  const memory scratch(plan.conv_pd.scratchpad_desc(), eng, ws + plan.scratch_off);
  const memory src = reordered(plan.src_reorder, memory(plan.user_src, eng, const_cast<void*>(x)),
                               plan.conv_pd.src_desc(), ws + plan.src_off, strm, scratch);
  const memory wei = reordered(plan.wei_reorder, weights_source(plan, w, ws),
                               plan.conv_pd.weights_desc(), ws + plan.wei_off, strm, scratch);
  const memory user_dst(plan.user_dst, eng, y);
  // The convolution writes y itself only when the layouts agree and no blend is asked for.
  const bool plain_scaling = alpha == 1.0f && beta == 0.0f;
  const memory dst = !plan.dst_reorder && plain_scaling
                         ? user_dst
                         : memory(plan.conv_pd.dst_desc(), eng, ws + plan.dst_off);
  plan.conv.execute(strm, {{DNNL_ARG_SRC, src},
                           {DNNL_ARG_WEIGHTS, wei},
                           {DNNL_ARG_DST, dst},
                           {DNNL_ARG_SCRATCHPAD, scratch}});
  if (plan.dst_reorder && plain_scaling)
    plan.dst_reorder->primitive.execute(
        strm, {{DNNL_ARG_FROM, dst}, {DNNL_ARG_TO, user_dst}, {DNNL_ARG_SCRATCHPAD, scratch}});
  strm.wait();
  if (plain_scaling) return;
  const float* result = reinterpret_cast<const float*>(ws + plan.dst_off);
  if (p.type == miopenFloat)
    blend_result(plan.conv_pd.dst_desc(), result, p, alpha, beta, static_cast<float*>(y));
  else
    blend_result(plan.conv_pd.dst_desc(), result, p, alpha, beta, static_cast<bf16_t*>(y));
}

int64_t Plan::trial_work() const { return banded ? int64_t(problem.n) * problem.oh : 1; }

int Plan::trial_concurrency() const {
  return banded ? std::max(1, std::min(band.threads, omp_get_max_threads())) : 1;
}

void Plan::run(const ConvArgs& a, TrialClock* clock) const {
  if (!runnable) throw std::logic_error("a plan without primitives cannot run");
  char* ws = static_cast<char*>(a.workspace);
  if (banded) return forward_banded(*this, problem, a.x, a.w, a.y, a.alpha, a.beta, ws, clock);
  // The whole-tensor plan is one oneDNN call, which cannot stop part-way.
  forward_whole(*this, problem, a.x, a.w, a.y, a.alpha, a.beta, ws);
  if (clock) clock->piece_done(1);
}

}  // namespace miopen_cpu
