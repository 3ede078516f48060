// Winograd: oneDNN's Winograd convolution (3x3, stride 1, on processors where oneDNN has it).
#include "onednn_conv.h"

namespace miopen_cpu {

const ConvAlgorithm& winograd_algorithm() {
  static const OneDnnConvolution algo(miopenConvolutionFwdAlgoWinograd,
                                      dnnl::algorithm::convolution_winograd);
  return algo;
}

}  // namespace miopen_cpu
