// A forward algorithm carried out by oneDNN's convolution primitive.
//
// Two ways to run it, chosen per problem when its plan is built:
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

#include "conv_problem.h"
#include "onednn_plan.h"

namespace miopen_cpu {

class OneDnnConvolution : public ConvAlgorithm {
 public:
  // band_layout: the layout of the band buffers, dnnl::memory::format_tag::nhwc or nChw16c
  // (channels padded to 16 with zeros).
  OneDnnConvolution(miopenConvFwdAlgorithm_t id, dnnl::algorithm kind,
                    dnnl::memory::format_tag band_layout)
      : id_(id), kind_(kind), band_layout_(band_layout) {}
  miopenConvFwdAlgorithm_t id() const override { return id_; }
  // True when oneDNN has an implementation of this algorithm kind for p in float (a bf16
  // problem runs as a float one where it has no bf16 kernel).
  bool applies(const ConvProblem& p) const override;
  size_t workspace_size(const ConvProblem& p) const override;
  std::optional<size_t> checked_need(const ConvProblem& p) const override;
  // Builds the plans that forward on p uses (see workspace_size).
  void prepare(const ConvProblem& p) const override;
  void forward(HandleState& handle, const ConvProblem& p, const void* x, const void* w, void* y,
               float alpha, float beta, void* workspace) const override;
  // Banded plans are timed band by band and may stop once past bound_ms (y then holds the
  // bands that ran); a whole-tensor plan runs once in full.
  double time_forward(HandleState& handle, const ConvProblem& p, const void* x, const void* w,
                      void* y, void* workspace, double bound_ms) const override;

 private:
  // The plan of this kind for p; throws std::logic_error when there is none (p must apply).
  std::shared_ptr<const Plan> plan_for(const ConvProblem& p) const;

  miopenConvFwdAlgorithm_t id_;
  dnnl::algorithm kind_;
  dnnl::memory::format_tag band_layout_;
};

}  // namespace miopen_cpu
