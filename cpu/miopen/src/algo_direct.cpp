#include "conv_problem.h"
namespace miopen_cpu {
namespace {
class DirectAlgorithm final : public ConvAlgorithm {
 public:
  miopenConvFwdAlgorithm_t id() const override { return miopenConvolutionFwdAlgoDirect; }
  bool applies(const ConvProblem&) const override { return false; }
  size_t workspace_size(const ConvProblem&) const override { return 0; }
  void forward(HandleState&, const ConvProblem&, const float*, const float*, float*, float, float,
               void*) const override {}
};
}  // namespace
const ConvAlgorithm& direct_algorithm() {
  static const DirectAlgorithm algo;
  return algo;
}
}  // namespace miopen_cpu
namespace miopen_cpu {
class DirectCache {};
HandleState::HandleState() = default;
HandleState::~HandleState() = default;
}  // namespace miopen_cpu
