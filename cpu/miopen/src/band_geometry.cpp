#include "band_geometry.h"

#include <algorithm>

namespace miopen_cpu {

BandGeometry band_geometry(const ConvProblem& p, bool nhwc, bool winograd, int threads,
                           bool whole_height) {
  BandGeometry g;
  g.src_block = nhwc ? p.c : 16;
  g.dst_block = nhwc ? p.k : 16;
  g.src_cp = (p.c + g.src_block - 1) / g.src_block * g.src_block;
  g.dst_kp = (p.k + g.dst_block - 1) / g.dst_block * g.dst_block;

  // Output rows per band: as many as fit the cache budget, and enough bands to give every
  // thread work (a multiple of the thread count for a single image, so that none waits).
  const size_t in_row = size_t(p.w) * g.src_cp * sizeof(float);
  const size_t out_row = size_t(p.ow) * g.dst_kp * sizeof(float);
  const int span_h = (p.kh - 1) * p.dil_h + 1;
  const size_t reach = span_h > p.stride_h ? size_t(span_h - p.stride_h) * in_row : 0;
  const size_t per_row = size_t(p.stride_h) * in_row + out_row;
  const size_t budget = winograd ? kBandBytes / kWinogradBandDivisor : kBandBytes;
  int rows = budget > reach ? int(std::min<size_t>((budget - reach) / per_row, p.oh)) : 1;
  rows = std::max(rows, 1);
  int bands = (p.oh + rows - 1) / rows;
  if (p.n * bands < threads) bands = (threads + p.n - 1) / p.n;
  if (p.n == 1) bands = (bands + threads - 1) / threads * threads;
  bands = whole_height ? 1 : std::min(bands, p.oh);
  g.band_oh = (p.oh + bands - 1) / bands;
  g.bands = (p.oh + g.band_oh - 1) / g.band_oh;
  g.band_ih = (g.band_oh - 1) * p.stride_h + span_h;
  g.threads = std::max(1, std::min(threads, p.n * g.bands));
  return g;
}

}  // namespace miopen_cpu
