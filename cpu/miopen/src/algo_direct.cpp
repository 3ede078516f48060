// Direct: oneDNN's direct convolution (its JIT kernels), in bands kept in NHWC.
#include "onednn_conv.h"

namespace miopen_cpu {

const ConvAlgorithm& direct_algorithm() {
  static const OneDnnConvolution algo(miopenConvolutionFwdAlgoDirect,
                                      dnnl::algorithm::convolution_direct,
                                      dnnl::memory::format_tag::nhwc);
  return algo;
}

}  // namespace miopen_cpu
