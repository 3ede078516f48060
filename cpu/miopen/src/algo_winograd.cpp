// Winograd: oneDNN's Winograd convolution (3x3, stride 1, on processors where oneDNN has it),
// in bands kept in 16-channel blocks, the only layout its kernels take: in float, and bf16
// widened to float (oneDNN has no bf16 Winograd).
#include "onednn_conv.h"

namespace miopen_cpu {

using dt = dnnl::memory::data_type;

const ConvEntry& winograd_f32_entry() {
  static const OneDnnEntry e("winograd_f32", miopenConvolutionFwdAlgoWinograd, miopenFloat,
                             dnnl::algorithm::convolution_winograd,
                             dnnl::memory::format_tag::nChw16c, dt::f32);
  return e;
}

const ConvEntry& winograd_bf16_as_f32_entry() {
  static const OneDnnEntry e("winograd_bf16_as_f32", miopenConvolutionFwdAlgoWinograd,
                             miopenBFloat16, dnnl::algorithm::convolution_winograd,
                             dnnl::memory::format_tag::nChw16c, dt::f32);
  return e;
}

}  // namespace miopen_cpu
