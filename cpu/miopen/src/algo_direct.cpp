// Direct: oneDNN's direct convolution (its JIT kernels), in bands kept in NHWC: in float; in
// bf16 on a processor with bf16 instructions (bf16 input and weights, float sums), where oneDNN
// has a kernel for the problem other than its reference one; and bf16 widened to float.
#include "onednn_conv.h"

namespace miopen_cpu {

using dt = dnnl::memory::data_type;

const ConvEntry& direct_f32_entry() {
  static const OneDnnEntry e("direct_f32", miopenConvolutionFwdAlgoDirect, miopenFloat,
                             dnnl::algorithm::convolution_direct, dnnl::memory::format_tag::nhwc,
                             dt::f32);
  return e;
}

const ConvEntry& direct_bf16_entry() {
  static const OneDnnEntry e("direct_bf16", miopenConvolutionFwdAlgoDirect, miopenBFloat16,
                             dnnl::algorithm::convolution_direct, dnnl::memory::format_tag::nhwc,
                             dt::bf16);
  return e;
}

const ConvEntry& direct_bf16_as_f32_entry() {
  static const OneDnnEntry e("direct_bf16_as_f32", miopenConvolutionFwdAlgoDirect, miopenBFloat16,
                             dnnl::algorithm::convolution_direct, dnnl::memory::format_tag::nhwc,
                             dt::f32);
  return e;
}

}  // namespace miopen_cpu
