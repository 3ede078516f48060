// The entries carried out by oneDNN's convolution primitive (Direct and Winograd, in float, in
// bf16, and bf16 widened to float).
//
// Two ways to run one, chosen per problem when its plan is built:
//  - in bands of output rows: each OpenMP thread takes whole bands, copies the band's input rows
//    (with the rows the window reaches above and below, zeros outside the image) into the band
//    layout, runs the convolution on the band alone (oneDNN runs single-threaded inside our
//    parallel region) and copies the result rows into y, applying alpha and beta on the way. The
//    band's data stays in the thread's cache between the three steps and the workspace holds
//    only one band per thread; the weights are reordered once per call, before the bands.
//  - whole: the input and the weights reordered into the layouts oneDNN prefers, the
//    convolution over the whole tensor, the result reordered back to NCHW. Used when the band
//    layout has no fast oneDNN implementation for the problem (grouped convolutions, say).
// Plans (onednn_plan.h: primitive descriptors, primitives, workspace layout) are cached per
// problem in a process-wide, locked, bounded cache (plan_cache.h); a plan is immutable and uses
// only the caller's workspace as scratch memory, so handles on different threads can share it.
// Band geometry: band_geometry.h; the band copies: band_packing.h; the two ways to run a plan:
// onednn_forward.h.
#pragma once

#include <memory>
#include <oneapi/dnnl/dnnl.hpp>

#include "conv_entry.h"

namespace miopen_cpu {

class OneDnnEntry final : public ConvEntry {
 public:
  // kind: oneDNN's algorithm; band_layout: the layout of the band buffers, nhwc or nChw16c
  // (channels padded to 16 with zeros); compute: the type the convolution reads (f32, or bf16
  // for a bf16 entry on a processor with bf16 instructions).
  OneDnnEntry(const char* name, miopenConvFwdAlgorithm_t algo, miopenDataType_t type,
              dnnl::algorithm kind, dnnl::memory::format_tag band_layout,
              dnnl::memory::data_type compute)
      : ConvEntry(name, algo, type), kind_(kind), band_layout_(band_layout), compute_(compute) {}
  // The plan's workspace when oneDNN has an implementation of the kind for p in the compute
  // type (for bf16: one other than its reference kernel, on a processor with bf16 instructions).
  std::optional<size_t> need(const ConvProblem& p) const override;
  std::shared_ptr<const ConvPlan> plan(const ConvProblem& p) const override;

 private:
  dnnl::algorithm kind_;
  dnnl::memory::format_tag band_layout_;
  dnnl::memory::data_type compute_;
};

}  // namespace miopen_cpu
