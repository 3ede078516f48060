#include "conv_problem.h"
namespace miopen_cpu {
namespace {
class GemmAlgorithm final : public ConvAlgorithm {
 public:
  miopenConvFwdAlgorithm_t id() const override { return miopenConvolutionFwdAlgoGEMM; }
  bool applies(const ConvProblem&) const override { return false; }
  size_t workspace_size(const ConvProblem&) const override { return 0; }
  void forward(HandleState&, const ConvProblem&, const float*, const float*, float*, float, float,
               void*) const override {}
};
}  // namespace
const ConvAlgorithm& gemm_algorithm() {
  static const GemmAlgorithm algo;
  return algo;
}
}  // namespace miopen_cpu
