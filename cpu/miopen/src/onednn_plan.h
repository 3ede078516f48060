// oneDNN plans: everything needed to run one problem with one algorithm kind (primitive
// descriptors, primitives, the workspace layout), in bands of output rows or over the whole
// tensor. A plan is immutable once built and uses only the caller's workspace as scratch memory.
//
// Data types: the caller's tensors hold elements of the problem's type; the convolution reads
// its input and weights in the plan's compute type: bf16 (the caller's bf16 read as it is: the
// Direct entry for processors with bf16 instructions) or float (a bf16 problem widened on the
// way in: the band copies, or reorders for a whole-tensor plan, so that oneDNN's emulated bf16
// kernels never run). The convolution's result is always float, rounded once on the way into a
// bf16 y.
#pragma once

#include <cstddef>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>

#include "band_geometry.h"
#include "conv_entry.h"

namespace miopen_cpu {

// A reorder of the plan: its descriptor, and the primitive once the plan is runnable.
struct PlannedReorder {
  dnnl::reorder::primitive_desc pd;
  dnnl::reorder primitive;
};

struct Plan final : ConvPlan {
  ConvProblem problem;
  bool runnable = true;  // false: built without primitives, to size the workspace only
  bool banded = false;
  dnnl::memory::desc user_src, user_wei, user_dst;  // the caller's NCHW / (G)OIHW tensors
  // The convolution's input and weights: bf16 (the caller's bf16 read as it is) or f32.
  dnnl::memory::data_type compute_type = dnnl::memory::data_type::f32;
  dnnl::convolution_forward::primitive_desc conv_pd;
  dnnl::convolution_forward conv;
  std::optional<PlannedReorder> src_reorder, wei_reorder, dst_reorder;  // absent: layouts agree
  // bf16 weights for a float convolution are widened into the workspace at wide_wei_off first
  // (oneDNN reorders bf16 into only some float layouts; not into Winograd's), and the weights'
  // reorder starts from there. The copy may lie in the bands' or the result's region, which it
  // leaves before they are written.
  bool widen_weights = false;
  dnnl::memory::desc wide_wei;  // float, the caller's layout
  size_t wide_wei_off = 0;
  dnnl::memory::desc wei_scratch;  // the weights' reorder's scratch memory (banded)
  // Workspace layout, byte offsets (64-byte aligned). Whole: reordered input, reordered
  // weights, the result in the convolution's layout (where a call with alpha and beta puts it
  // even when the convolution could write y itself), scratch memory of the primitives. Banded:
  // reordered weights and their reorder's scratch memory, then one region per thread.
  size_t src_off = 0, wei_off = 0, dst_off = 0, scratch_off = 0, total = 0;

  // Banded only.
  BandGeometry band;
  // Per thread region: input band at 0, result band at band_dst_off, the convolution's
  // scratch memory at band_scratch_off; regions thread_stride bytes apart from thread_off.
  size_t thread_off = 0, thread_stride = 0, band_dst_off = 0, band_scratch_off = 0;

  // Banded: n * oh output rows, a band per thread at a time; whole: one piece.
  int64_t trial_work() const override;
  int trial_concurrency() const override;
  // In bands or whole (onednn_forward.cpp); only a runnable plan runs.
  void run(const ConvArgs& args, TrialClock* clock) const override;
};

// The engine every plan runs on.
const dnnl::engine& cpu_engine();

// Attributes that make a primitive take its scratch memory from the caller.
dnnl::primitive_attr user_scratchpad_attr();

// Builds the plan of kind for p (band_layout: nhwc or nChw16c) computing in `compute` (f32, or
// bf16 for a bf16 problem), or returns null when oneDNN has no implementation (for bf16: no
// implementation but its reference one, which is orders of magnitude slower). Without
// primitives, the plan only sizes the workspace (its descriptors and layout are those of the
// full plan) and cannot run until with_primitives completes it. Throws dnnl::error or
// std::bad_alloc on failure.
std::shared_ptr<const Plan> build_plan(const ConvProblem& p, dnnl::algorithm kind,
                                       dnnl::memory::format_tag band_layout,
                                       dnnl::memory::data_type compute, bool with_primitives);

// The runnable plan of `described` (a plan built without primitives): its primitives made from
// its descriptors, the descriptors and layout unchanged.
std::shared_ptr<const Plan> with_primitives(const Plan& described);

}  // namespace miopen_cpu
