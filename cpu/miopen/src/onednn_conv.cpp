#include "onednn_conv.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace miopen_cpu {
namespace {

using dnnl::memory;
using tag = dnnl::memory::format_tag;

const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

size_t align_up(size_t bytes) { return (bytes + 63) / 64 * 64; }

dnnl::primitive_attr user_scratchpad_attr() {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

// Everything needed to run one problem with one algorithm kind. Immutable once built.
struct Plan {
  memory::desc user_src, user_wei, user_dst;
  dnnl::convolution_forward::primitive_desc conv_pd;
  dnnl::convolution_forward conv;
  std::optional<dnnl::reorder> src_reorder, wei_reorder, dst_reorder;  // absent: layouts agree
  // Workspace layout, byte offsets (64-byte aligned): reordered input, reordered weights, the
  // result in the convolution's layout, scratch memory of the primitives.
  size_t src_off = 0, wei_off = 0, dst_off = 0, scratch_off = 0, total = 0;
};

memory::desc plain_md(const memory::dims& dims, tag t) {
  return memory::desc(dims, memory::data_type::f32, t);
}

// Builds the plan, or returns null when oneDNN has no implementation of kind for p.
std::shared_ptr<const Plan> build_plan(const ConvProblem& p, dnnl::algorithm kind) {
  const dnnl::engine& eng = cpu_engine();
  auto plan = std::make_shared<Plan>();
  const memory::dims src_dims = {p.n, p.c, p.h, p.w};
  const memory::dims dst_dims = {p.n, p.k, p.oh, p.ow};
  const memory::dims wei_dims =
      p.groups == 1 ? memory::dims{p.k, p.c, p.kh, p.kw}
                    : memory::dims{p.groups, p.k_per_group(), p.c_per_group(), p.kh, p.kw};
  plan->user_src = plain_md(src_dims, tag::nchw);
  plan->user_dst = plain_md(dst_dims, tag::nchw);
  plan->user_wei = plain_md(wei_dims, p.groups == 1 ? tag::oihw : tag::goihw);

  // Padding on the far side follows from the output size (the last window may leave input
  // rows unused, which oneDNN expresses as a smaller, even negative, right padding).
  const memory::dim pad_r_h =
      memory::dim(p.oh - 1) * p.stride_h + memory::dim(p.kh - 1) * p.dil_h + 1 - p.h - p.pad_h;
  const memory::dim pad_r_w =
      memory::dim(p.ow - 1) * p.stride_w + memory::dim(p.kw - 1) * p.dil_w + 1 - p.w - p.pad_w;
  dnnl::convolution_forward::desc desc(
      dnnl::prop_kind::forward_inference, kind, plain_md(src_dims, tag::any),
      plain_md(wei_dims, tag::any), plain_md(dst_dims, tag::any), {p.stride_h, p.stride_w},
      {p.dil_h - 1, p.dil_w - 1}, {p.pad_h, p.pad_w}, {pad_r_h, pad_r_w});
  const dnnl::primitive_attr attr = user_scratchpad_attr();
  try {
    plan->conv_pd = dnnl::convolution_forward::primitive_desc(desc, attr, eng);
  } catch (const dnnl::error& e) {
    if (e.status == dnnl_unimplemented) return nullptr;  // any other failure is not an answer
    throw;
  }
  plan->conv = dnnl::convolution_forward(plan->conv_pd);

  size_t scratch = plan->conv_pd.scratchpad_desc().get_size();
  auto make_reorder = [&](const memory::desc& from, const memory::desc& to) {
    dnnl::reorder::primitive_desc pd(eng, from, eng, to, attr);
    scratch = std::max(scratch, pd.scratchpad_desc().get_size());
    return dnnl::reorder(pd);
  };
  const memory::desc src_md = plan->conv_pd.src_desc();
  const memory::desc wei_md = plan->conv_pd.weights_desc();
  const memory::desc dst_md = plan->conv_pd.dst_desc();
  if (src_md != plan->user_src) plan->src_reorder = make_reorder(plan->user_src, src_md);
  if (wei_md != plan->user_wei) plan->wei_reorder = make_reorder(plan->user_wei, wei_md);
  if (dst_md != plan->user_dst) plan->dst_reorder = make_reorder(dst_md, plan->user_dst);

  size_t offset = 0;
  plan->src_off = offset;
  if (plan->src_reorder) offset += align_up(src_md.get_size());
  plan->wei_off = offset;
  if (plan->wei_reorder) offset += align_up(wei_md.get_size());
  // Always room for the result in the convolution's layout: also needed in plain layout when
  // alpha and beta ask for a blend with the caller's y.
  plan->dst_off = offset;
  offset += align_up(dst_md.get_size());
  plan->scratch_off = offset;
  offset += align_up(scratch);
  plan->total = offset;
  return plan;
}

struct PlanKey {
  ConvProblem problem;
  dnnl::algorithm kind;
  bool operator==(const PlanKey& o) const { return problem == o.problem && kind == o.kind; }
};
struct PlanKeyHash {
  size_t operator()(const PlanKey& k) const {
    return ConvProblemHash()(k.problem) * 31 + static_cast<size_t>(k.kind);
  }
};

// The process-wide plan cache. A null plan records that oneDNN has no implementation. The
// cache is emptied when it grows past its bound; plans in use stay alive through their
// shared pointers.
std::shared_ptr<const Plan> find_plan(const ConvProblem& p, dnnl::algorithm kind) {
  static std::mutex mutex;
  static std::unordered_map<PlanKey, std::shared_ptr<const Plan>, PlanKeyHash> plans;
  constexpr size_t kMaxPlans = 512;
  const PlanKey key{p, kind};
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = plans.find(key);
    if (it != plans.end()) return it->second;
  }
  // Built outside the lock: creating primitives compiles kernels and takes a while.
  std::shared_ptr<const Plan> plan = build_plan(p, kind);
  std::lock_guard<std::mutex> lock(mutex);
  if (plans.size() >= kMaxPlans) plans.clear();
  return plans.emplace(key, std::move(plan)).first->second;
}

}  // namespace

bool OneDnnConvolution::applies(const ConvProblem& p) const {
  return find_plan(p, kind_) != nullptr;
}

size_t OneDnnConvolution::workspace_size(const ConvProblem& p) const {
  std::shared_ptr<const Plan> plan = find_plan(p, kind_);
  return plan ? plan->total : 0;
}

void OneDnnConvolution::forward(HandleState&, const ConvProblem& p, const float* x, const float* w,
                                float* y, float alpha, float beta, void* workspace) const {
  std::shared_ptr<const Plan> plan = find_plan(p, kind_);
  if (!plan) throw std::logic_error("no oneDNN implementation for this convolution");
  const dnnl::engine& eng = cpu_engine();
  dnnl::stream strm(eng);
  char* ws = static_cast<char*>(workspace);
  const memory scratch(plan->conv_pd.scratchpad_desc(), eng, ws + plan->scratch_off);

  memory user_src(plan->user_src, eng, const_cast<float*>(x));
  memory user_wei(plan->user_wei, eng, const_cast<float*>(w));
  memory user_dst(plan->user_dst, eng, y);
  memory src = user_src, wei = user_wei;
  if (plan->src_reorder) {
    src = memory(plan->conv_pd.src_desc(), eng, ws + plan->src_off);
    plan->src_reorder->execute(
        strm, {{DNNL_ARG_FROM, user_src}, {DNNL_ARG_TO, src}, {DNNL_ARG_SCRATCHPAD, scratch}});
  }
  if (plan->wei_reorder) {
    wei = memory(plan->conv_pd.weights_desc(), eng, ws + plan->wei_off);
    plan->wei_reorder->execute(
        strm, {{DNNL_ARG_FROM, user_wei}, {DNNL_ARG_TO, wei}, {DNNL_ARG_SCRATCHPAD, scratch}});
  }
  const bool plain_scaling = alpha == 1.0f && beta == 0.0f;
  // The convolution writes straight into y when the layouts agree and no blend is asked for.
  memory dst = (plain_scaling && !plan->dst_reorder)
                   ? user_dst
                   : memory(plan->conv_pd.dst_desc(), eng, ws + plan->dst_off);
  plan->conv.execute(strm, {{DNNL_ARG_SRC, src},
                            {DNNL_ARG_WEIGHTS, wei},
                            {DNNL_ARG_DST, dst},
                            {DNNL_ARG_SCRATCHPAD, scratch}});
  if (plain_scaling) {
    if (plan->dst_reorder)
      plan->dst_reorder->execute(
          strm, {{DNNL_ARG_FROM, dst}, {DNNL_ARG_TO, user_dst}, {DNNL_ARG_SCRATCHPAD, scratch}});
  } else if (plan->dst_reorder) {
    // A rare call: the scaled reorder is built for it and dropped.
    dnnl::primitive_attr attr = user_scratchpad_attr();
    attr.set_output_scales(0, {alpha});
    if (beta != 0.0f) {
      dnnl::post_ops ops;
      ops.append_sum(beta);
      attr.set_post_ops(ops);
    }
    dnnl::reorder::primitive_desc pd(eng, plan->conv_pd.dst_desc(), eng, plan->user_dst, attr);
    std::vector<char> reorder_scratch(pd.scratchpad_desc().get_size());
    const memory rs(pd.scratchpad_desc(), eng, reorder_scratch.data());
    dnnl::reorder(pd).execute(
        strm, {{DNNL_ARG_FROM, dst}, {DNNL_ARG_TO, user_dst}, {DNNL_ARG_SCRATCHPAD, rs}});
  } else {
    const float* result = static_cast<const float*>(dst.get_data_handle());
    const size_t count = size_t(p.n) * p.k * p.oh * p.ow;
    if (beta == 0.0f) {
#pragma omp parallel for simd schedule(static)
      for (size_t i = 0; i < count; ++i) y[i] = alpha * result[i];
    } else {
#pragma omp parallel for simd schedule(static)
      for (size_t i = 0; i < count; ++i) y[i] = alpha * result[i] + beta * y[i];
    }
  }
  strm.wait();
}

}  // namespace miopen_cpu
