// A forward algorithm carried out by oneDNN's convolution primitive with the memory layouts
// oneDNN prefers: the input and the weights are reordered into them, and the result back to
// NCHW, all inside the caller's workspace. Plans (primitive descriptors, primitives, workspace
// layout) are cached per problem in a process-wide, locked cache; a plan is immutable and uses
// only the caller's workspace as scratch memory, so handles on different threads can share it.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include "conv_problem.h"

namespace miopen_cpu {

class OneDnnConvolution : public ConvAlgorithm {
 public:
  OneDnnConvolution(miopenConvFwdAlgorithm_t id, dnnl::algorithm kind) : id_(id), kind_(kind) {}
  miopenConvFwdAlgorithm_t id() const override { return id_; }
  // True when oneDNN has an implementation of this algorithm kind for p.
  bool applies(const ConvProblem& p) const override;
  size_t workspace_size(const ConvProblem& p) const override;
  void forward(HandleState& handle, const ConvProblem& p, const float* x, const float* w, float* y,
               float alpha, float beta, void* workspace) const override;

 private:
  miopenConvFwdAlgorithm_t id_;
  dnnl::algorithm kind_;
};

}  // namespace miopen_cpu
