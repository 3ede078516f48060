// Winograd: oneDNN's Winograd convolution (3x3, stride 1, on processors where oneDNN has it),
// in bands kept in 16-channel blocks, the only layout its kernels take.
#include "onednn_conv.h"

namespace miopen_cpu {

const ConvAlgorithm& winograd_algorithm() {
  static const OneDnnConvolution algo(miopenConvolutionFwdAlgoWinograd,
                                      dnnl::algorithm::convolution_winograd,
                                      dnnl::memory::format_tag::nChw16c);
  return algo;
}

}  // namespace miopen_cpu
