#include "onednn_plan.h"

#include <omp.h>

#include <algorithm>
#include <optional>
#include <string>

#include "bf16.h"

namespace miopen_cpu {

using dnnl::memory;
using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

dnnl::primitive_attr user_scratchpad_attr() {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

namespace {

size_t align_up(size_t bytes) { return (bytes + 63) / 64 * 64; }

memory::desc plain_md(const memory::dims& dims, tag t, dt type = dt::f32) {
  return memory::desc(dims, type, t);
}

dt user_type(const ConvProblem& p) { return p.type == miopenBFloat16 ? dt::bf16 : dt::f32; }

// What a plan under construction needs to know beyond the problem.
struct BuildOptions {
  dt compute;            // the convolution's input and weights
  bool with_primitives;  // false: descriptors and layout only
};

// oneDNN's reference implementations are correct but orders of magnitude slower than its JIT
// kernels: a band layout that only they take is no option.
bool is_reference_impl(const dnnl::convolution_forward::primitive_desc& pd) {
  return std::string(pd.impl_info_str()).rfind("ref", 0) == 0;
}

// Padding on the far side follows from the output size (the last window may leave input
// rows or columns unused, which oneDNN expresses as a smaller, even negative, right padding).
memory::dim far_pad(int out, int stride, int k, int dil, int in, int pad) {
  return memory::dim(out - 1) * stride + memory::dim(k - 1) * dil + 1 - in - pad;
}

memory::dims weight_dims(const ConvProblem& p) {
  return p.groups == 1 ? memory::dims{p.k, p.c, p.kh, p.kw}
                       : memory::dims{p.groups, p.k_per_group(), p.c_per_group(), p.kh, p.kw};
}

// Creates the convolution's primitive descriptor; null when oneDNN has no implementation.
std::optional<dnnl::convolution_forward::primitive_desc> make_conv_pd(
    const ConvProblem& p, dnnl::algorithm kind, const memory::desc& src, const memory::desc& wei,
    const memory::desc& dst, memory::dim pad_t, memory::dim pad_b) {
  const memory::dim pad_r_w = far_pad(p.ow, p.stride_w, p.kw, p.dil_w, p.w, p.pad_w);
  dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, kind, src, wei, dst,
                                       {p.stride_h, p.stride_w}, {p.dil_h - 1, p.dil_w - 1},
                                       {pad_t, p.pad_w}, {pad_b, pad_r_w});
  try {
    return dnnl::convolution_forward::primitive_desc(desc, user_scratchpad_attr(), cpu_engine());
  } catch (const dnnl::error& e) {
    if (e.status == dnnl_unimplemented) return std::nullopt;  // any other failure is not an answer
    throw;
  }
}

// A reorder from `from` to `to`, its scratch memory counted into *scratch; without its
// primitive when the plan only sizes the workspace.
PlannedReorder plan_reorder(const memory::desc& from, const memory::desc& to,
                            const BuildOptions& opt, size_t* scratch,
                            memory::desc* scratch_md = nullptr) {
  const dnnl::engine& eng = cpu_engine();
  PlannedReorder r{dnnl::reorder::primitive_desc(eng, from, eng, to, user_scratchpad_attr()), {}};
  *scratch = std::max(*scratch, r.pd.scratchpad_desc().get_size());
  if (scratch_md) *scratch_md = r.pd.scratchpad_desc();
  if (opt.with_primitives) r.primitive = dnnl::reorder(r.pd);
  return r;
}

// The weights' reorder into the convolution's layout, when it differs from the caller's (or,
// for bf16 weights of a float convolution, from their widened copy, placed by
// place_wide_weights).
void plan_weights(Plan& plan, const ConvProblem& p, const BuildOptions& opt, size_t* scratch) {
  const memory::desc wei_md = plan.conv_pd.weights_desc();
  memory::desc from = plan.user_wei;
  if (p.type == miopenBFloat16 && opt.compute == dt::f32) {
    plan.widen_weights = true;
    plan.wide_wei = from = plain_md(weight_dims(p), p.groups == 1 ? tag::oihw : tag::goihw);
  }
  if (wei_md == from) return;
  plan.wei_reorder = plan_reorder(from, wei_md, opt, scratch, &plan.wei_scratch);
}

// Room for the widened weights, when the plan widens them: inside a region of `room` bytes at
// `reused` that is free until the weights' reorder has read them (the bands, or the result),
// when they fit there and a reorder reads them; else after everything else, growing plan.total.
// A bf16 plan then needs little or no more than the float one.
void place_wide_weights(Plan& plan, size_t reused, size_t room) {
  if (!plan.widen_weights) return;
  const size_t size = align_up(plan.wide_wei.get_size());
  if (plan.wei_reorder && size <= room) {
    plan.wide_wei_off = reused;
    return;
  }
  plan.wide_wei_off = plan.total;
  plan.total += size;
}

// While alive, the calling thread's OpenMP thread count is 1 (oneDNN reads it when it creates a
// primitive).
class SingleThreaded {
 public:
  SingleThreaded() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SingleThreaded() { omp_set_num_threads(saved_); }
  SingleThreaded(const SingleThreaded&) = delete;
  SingleThreaded& operator=(const SingleThreaded&) = delete;

 private:
  int saved_;
};

// Sets up the banded plan; false when oneDNN has no fast kernel for the band layout.
// whole_height: one band per image, so that a call uses as many threads as images.
bool build_banded(const ConvProblem& p, dnnl::algorithm kind, tag layout, int threads,
                  bool whole_height, const BuildOptions& opt, Plan& plan) {
  plan.band = band_geometry(p, layout == tag::nhwc, kind == dnnl::algorithm::convolution_winograd,
                            threads, whole_height);
  const BandGeometry& g = plan.band;

  // Rows above and below the image are zeros in the band itself, so the convolution pads only
  // the width.
  const memory::desc src = plain_md({1, p.c, g.band_ih, p.w}, layout, opt.compute);
  const memory::desc dst = plain_md({1, p.k, g.band_oh, p.ow}, layout);
  const memory::desc wei = plain_md(weight_dims(p), tag::any, opt.compute);
  {
    // Each band runs on one thread: oneDNN sizes its blocking and scratch memory for one.
    const SingleThreaded one;
    auto pd = make_conv_pd(p, kind, src, wei, dst, 0, 0);
    if (!pd || is_reference_impl(*pd) || pd->src_desc() != src || pd->dst_desc() != dst)
      return false;
    plan.conv_pd = *pd;
    if (opt.with_primitives) plan.conv = dnnl::convolution_forward(plan.conv_pd);
  }
  plan.banded = true;
  plan.compute_type = opt.compute;
  size_t reorder_scratch = 0;
  plan_weights(plan, p, opt, &reorder_scratch);

  size_t offset = 0;
  plan.wei_off = offset;
  if (plan.wei_reorder) offset += align_up(plan.conv_pd.weights_desc().get_size());
  plan.scratch_off = offset;  // the weights' reorder
  offset += align_up(reorder_scratch);
  plan.thread_off = offset;
  plan.band_dst_off = align_up(src.get_size());
  plan.band_scratch_off = plan.band_dst_off + align_up(dst.get_size());
  plan.thread_stride = plan.band_scratch_off + align_up(plan.conv_pd.scratchpad_desc().get_size());
  plan.total = offset + plan.thread_stride * g.threads;
  place_wide_weights(plan, plan.thread_off, plan.thread_stride * g.threads);
  return true;
}

// Sets up the whole-tensor plan with the layouts oneDNN prefers; false when it has no
// implementation.
// A bf16 caller's tensors always differ in type from the float result, so they are always
// reordered (widened or rounded on the way).
bool build_whole(const ConvProblem& p, dnnl::algorithm kind, const BuildOptions& opt, Plan& plan) {
  const memory::dims src_dims = {p.n, p.c, p.h, p.w};
  const memory::dims dst_dims = {p.n, p.k, p.oh, p.ow};
  auto pd =
      make_conv_pd(p, kind, plain_md(src_dims, tag::any, opt.compute),
                   plain_md(weight_dims(p), tag::any, opt.compute), plain_md(dst_dims, tag::any),
                   p.pad_h, far_pad(p.oh, p.stride_h, p.kh, p.dil_h, p.h, p.pad_h));
  if (!pd) return false;
  plan.conv_pd = *pd;
  if (opt.with_primitives) plan.conv = dnnl::convolution_forward(plan.conv_pd);
  plan.compute_type = opt.compute;

  size_t scratch = plan.conv_pd.scratchpad_desc().get_size();
  const memory::desc src_md = plan.conv_pd.src_desc();
  const memory::desc dst_md = plan.conv_pd.dst_desc();
  if (src_md != plan.user_src)
    plan.src_reorder = plan_reorder(plan.user_src, src_md, opt, &scratch);
  plan_weights(plan, p, opt, &scratch);
  if (dst_md != plan.user_dst)
    plan.dst_reorder = plan_reorder(dst_md, plan.user_dst, opt, &scratch);

  size_t offset = 0;
  plan.src_off = offset;
  if (plan.src_reorder) offset += align_up(src_md.get_size());
  plan.wei_off = offset;
  if (plan.wei_reorder) offset += align_up(plan.conv_pd.weights_desc().get_size());
  // Room for the result in the convolution's layout: reordered into y from there, or, with
  // alpha and beta, blended into y from there. When the convolution could write y itself (float
  // NCHW), the room serves only a blend, and costs the reported workspace nothing: the
  // algorithm's need covers the same shape's bf16 plan, whose result is always reordered (into
  // bf16) and whose input is too (from bf16), so that it needs this room and more.
  plan.dst_off = offset;
  offset += align_up(dst_md.get_size());
  plan.scratch_off = offset;
  offset += align_up(scratch);
  plan.total = offset;
  // The weights are reordered before the convolution writes its result.
  place_wide_weights(plan, plan.dst_off, align_up(dst_md.get_size()));
  return true;
}

// A band's scratch memory above this many times the band itself means oneDNN chose a
// schedule that defeats the bands (Winograd on a few short rows of many channels; its usual
// schedule needs about four times the band). Not a tuned figure: it only has to separate those
// schedules (tens of times the band) from the usual ones, and test_onednn_bands' "wide few rows"
// case takes the fallback.
constexpr size_t kHeavyScratchFactor = 16;

bool scratch_heavy(const Plan& plan) {
  return plan.thread_stride - plan.band_scratch_off > kHeavyScratchFactor * plan.band_scratch_off;
}

// Bands pay where moving the activations costs more than the convolution's own passes over
// the weights, which every band repeats: small weights, or a strided convolution (its input,
// four times its output, is all reordering) with weights that still stay in a core's cache.
// Wider layers do better over the whole tensor with oneDNN's own threading.
// kBandWeightBytes is a bound, not a tuned optimum: weights that every band re-reads and that
// stay well inside a core's second-level cache. kStridedBandWeightBytes lies below the
// smallest strided layers that ran slower in bands than whole (128 -> 128 and 128 -> 256
// stride 2, 576 KB and 1.1 MB of weights: bench/README.md, "Convolution library: the
// figures behind its rules"), so 64 -> 128 stride 2 (288 KB) stays in bands; it claims no
// more than that.
constexpr size_t kBandWeightBytes = size_t(256) << 10;
constexpr size_t kStridedBandWeightBytes = size_t(512) << 10;

bool prefers_bands(const ConvProblem& p) {
  const size_t weight_bytes = sizeof(float) * size_t(p.k) * p.c_per_group() * p.kh * p.kw;
  const bool strided = p.stride_h > 1 || p.stride_w > 1;
  return weight_bytes <= kBandWeightBytes || (strided && weight_bytes <= kStridedBandWeightBytes);
}

}  // namespace

namespace {

std::shared_ptr<const Plan> build_plan_computing(const ConvProblem& p, dnnl::algorithm kind,
                                                 tag layout, const BuildOptions& opt) {
  auto plan = std::make_shared<Plan>();
  plan->problem = p;
  plan->runnable = opt.with_primitives;
  const dt type = user_type(p);
  plan->user_src = plain_md({p.n, p.c, p.h, p.w}, tag::nchw, type);
  plan->user_dst = plain_md({p.n, p.k, p.oh, p.ow}, tag::nchw, type);
  plan->user_wei = plain_md(weight_dims(p), p.groups == 1 ? tag::oihw : tag::goihw, type);
  const Plan user_only = *plan;
  const int threads = omp_get_max_threads();
  // Winograd's transforms keep the weights' share of the work small whatever the width, and
  // its whole-tensor scratch memory is the largest of all.
  if (prefers_bands(p) || kind == dnnl::algorithm::convolution_winograd) {
    if (build_banded(p, kind, layout, threads, false, opt, *plan) && !scratch_heavy(*plan))
      return plan;
    // oneDNN chose a schedule whose scratch memory dwarfs the bands (Winograd on a few short
    // rows of many channels): the whole height in one band, where it schedules otherwise.
    *plan = user_only;
    if (build_banded(p, kind, layout, threads, true, opt, *plan) && !scratch_heavy(*plan))
      return plan;
  }
  *plan = user_only;
  if (!build_whole(p, kind, opt, *plan)) return nullptr;
  return plan;
}

}  // namespace

std::shared_ptr<const Plan> build_plan(const ConvProblem& p, dnnl::algorithm kind, tag layout,
                                       dt compute, bool with_primitives) {
  std::shared_ptr<const Plan> plan =
      build_plan_computing(p, kind, layout, {compute, with_primitives});
  // A bf16 convolution that only oneDNN's reference kernel computes is no option: the widened
  // float one is many times faster.
  if (plan && compute == dt::bf16 && is_reference_impl(plan->conv_pd)) return nullptr;
  return plan;
}

std::shared_ptr<const Plan> with_primitives(const Plan& described) {
  auto plan = std::make_shared<Plan>(described);
  {
    // A band's convolution is made for one thread, as its descriptor was.
    std::optional<SingleThreaded> one;
    if (plan->banded) one.emplace();
    plan->conv = dnnl::convolution_forward(plan->conv_pd);
  }
  for (std::optional<PlannedReorder>* r :
       {&plan->src_reorder, &plan->wei_reorder, &plan->dst_reorder})
    if (*r) (*r)->primitive = dnnl::reorder((*r)->pd);
  plan->runnable = true;
  return plan;
}

}  // namespace miopen_cpu
