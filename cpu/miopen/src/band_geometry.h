// How a problem is cut into bands of output rows for Direct and Winograd: the band layouts'
// channel blocks, rows per band and the number of threads a call uses.
#pragma once

#include <cstddef>

#include "conv_problem.h"

namespace miopen_cpu {

// Input and output bytes one band may hold per thread: small enough that a band's input, its
// result and the weights' working set stay in a core's L2 cache between the three steps (pack,
// convolve, unpack). A bound from the cache's size, not a tuned optimum: no measurement claims
// another budget would be slower.
constexpr size_t kBandBytes = size_t(768) << 10;

// Winograd's scratch memory (the transformed tiles) is three to four times its band, so its
// bands get this share of kBandBytes. Chosen by the workspace, not the speed: the largest
// yolov5n workspace need fell from 6.1 to 4.0 MB against bands as tall as Direct's, with the same
// speed on the shapes Winograd wins (miopen_bench Forward rows, Winograd column).
constexpr size_t kWinogradBandDivisor = 4;

struct BandGeometry {
  // The band layouts: channels in blocks of src_block and dst_block (the whole channel count for
  // NHWC), padded with zeros to src_cp input and dst_kp output channels.
  int src_block = 0, dst_block = 0, src_cp = 0, dst_kp = 0;
  int band_oh = 0;  // output rows per band; every band has this many (the last may overlap)
  int band_ih = 0;  // input rows per band, the window's reach above and below included
  int bands = 0;    // bands per image
  int threads = 1;  // the most threads a call uses; the workspace has a region for each
};

// The bands of p in the NHWC layout (nhwc) or in 16-channel blocks, for up to `threads` threads:
// as many output rows per band as fit the budget, and enough bands to give every thread work.
// whole_height: one band per image, so that a call uses as many threads as images.
BandGeometry band_geometry(const ConvProblem& p, bool nhwc, bool winograd, int threads,
                           bool whole_height);

}  // namespace miopen_cpu
