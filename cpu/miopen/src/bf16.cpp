#include "bf16.h"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cstdint>

namespace miopen_cpu {

// Plain loops that the compiler vectorises (shifts, adds and a select per element).
void bf16_to_float(const bf16_t* in, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = float_from_bf16(in[i]);
}

void bf16_to_float_parallel(const bf16_t* in, size_t count, float* out) {
  constexpr size_t kChunk = size_t(1) << 14;
  const int64_t chunks = int64_t((count + kChunk - 1) / kChunk);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < chunks; ++i) {
    const size_t begin = size_t(i) * kChunk;
    bf16_to_float(in + begin, std::min(kChunk, count - begin), out + begin);
  }
}

void float_to_bf16(const float* in, size_t count, bf16_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = bf16_from_float(in[i]);
}

bool native_bf16() {
  // The instruction set levels are nested bit sets; AVX2 with VNNI, numerically above the
  // AVX-512 levels, has no bf16 bits.
  const unsigned isa = unsigned(dnnl_get_effective_cpu_isa());
  return (isa & unsigned(dnnl_cpu_isa_avx512_core_bf16)) == unsigned(dnnl_cpu_isa_avx512_core_bf16);
}

}  // namespace miopen_cpu
