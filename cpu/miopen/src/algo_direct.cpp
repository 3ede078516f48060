// Direct: oneDNN's direct convolution (its JIT kernels over blocked layouts).
#include "onednn_conv.h"

namespace miopen_cpu {

const ConvAlgorithm& direct_algorithm() {
  static const OneDnnConvolution algo(miopenConvolutionFwdAlgoDirect,
                                      dnnl::algorithm::convolution_direct);
  return algo;
}

}  // namespace miopen_cpu
