#include "onednn_conv.h"

#include <omp.h>

// GCC 12 takes the intrinsics' deliberately undefined operands for uninitialized variables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <detector/simd/transpose16.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace miopen_cpu {
namespace {

using dnnl::memory;
using tag = dnnl::memory::format_tag;

const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

size_t align_up(size_t bytes) { return (bytes + 63) / 64 * 64; }

dnnl::primitive_attr user_scratchpad_attr() {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

// Input and output bytes one band may hold per thread: small enough that a band's input, its
// result and the weights' working set stay in a core's L2 cache between the three steps.
constexpr size_t kBandBytes = size_t(768) << 10;

// Everything needed to run one problem with one algorithm kind. Immutable once built.
struct Plan {
  bool banded = false;
  memory::desc user_src, user_wei, user_dst;
  dnnl::convolution_forward::primitive_desc conv_pd;
  dnnl::convolution_forward conv;
  std::optional<dnnl::reorder> src_reorder, wei_reorder, dst_reorder;  // absent: layouts agree
  memory::desc wei_scratch;  // the weights' reorder's scratch memory (banded)
  // Workspace layout, byte offsets (64-byte aligned). Whole: reordered input, reordered
  // weights, the result in the convolution's layout, scratch memory of the primitives. Banded:
  // reordered weights and their reorder's scratch memory, then one region per thread.
  size_t src_off = 0, wei_off = 0, dst_off = 0, scratch_off = 0, total = 0;

  // Banded only. The band layouts: channels in blocks of src_block and dst_block (the whole
  // channel count for NHWC), padded with zeros to src_cp input and dst_kp output channels.
  int src_block = 0, dst_block = 0, src_cp = 0, dst_kp = 0;
  int band_oh = 0;  // output rows per band; every band has this many (the last may overlap)
  int band_ih = 0;  // input rows per band, the window's reach above and below included
  int bands = 0;    // bands per image
  int threads = 1;  // the most threads a call uses; the workspace has a region for each
  // Per thread region: input band at 0, result band at band_dst_off, the convolution's
  // scratch memory at band_scratch_off; regions thread_stride bytes apart from thread_off.
  size_t thread_off = 0, thread_stride = 0, band_dst_off = 0, band_scratch_off = 0;
};

memory::desc plain_md(const memory::dims& dims, tag t) {
  return memory::desc(dims, memory::data_type::f32, t);
}

// oneDNN's reference implementations are correct but orders of magnitude slower than its JIT
// kernels: a band layout that only they take is no option.
bool is_reference_impl(const dnnl::convolution_forward::primitive_desc& pd) {
  return std::string(pd.impl_info_str()).rfind("ref", 0) == 0;
}

// Padding on the far side follows from the output size (the last window may leave input
// rows or columns unused, which oneDNN expresses as a smaller, even negative, right padding).
memory::dim far_pad(int out, int stride, int k, int dil, int in, int pad) {
  return memory::dim(out - 1) * stride + memory::dim(k - 1) * dil + 1 - in - pad;
}

memory::dims weight_dims(const ConvProblem& p) {
  return p.groups == 1 ? memory::dims{p.k, p.c, p.kh, p.kw}
                       : memory::dims{p.groups, p.k_per_group(), p.c_per_group(), p.kh, p.kw};
}

// Creates the convolution's primitive descriptor; null when oneDNN has no implementation.
std::optional<dnnl::convolution_forward::primitive_desc> make_conv_pd(
    const ConvProblem& p, dnnl::algorithm kind, const memory::desc& src, const memory::desc& wei,
    const memory::desc& dst, memory::dim pad_t, memory::dim pad_b) {
  const memory::dim pad_r_w = far_pad(p.ow, p.stride_w, p.kw, p.dil_w, p.w, p.pad_w);
  dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, kind, src, wei, dst,
                                       {p.stride_h, p.stride_w}, {p.dil_h - 1, p.dil_w - 1},
                                       {pad_t, p.pad_w}, {pad_b, pad_r_w});
  try {
    return dnnl::convolution_forward::primitive_desc(desc, user_scratchpad_attr(), cpu_engine());
  } catch (const dnnl::error& e) {
    if (e.status == dnnl_unimplemented) return std::nullopt;  // any other failure is not an answer
    throw;
  }
}

// The weights' reorder into the convolution's layout, when it differs from the caller's.
void plan_weights(Plan& plan, size_t* scratch) {
  const memory::desc wei_md = plan.conv_pd.weights_desc();
  if (wei_md == plan.user_wei) return;
  const dnnl::engine& eng = cpu_engine();
  dnnl::reorder::primitive_desc pd(eng, plan.user_wei, eng, wei_md, user_scratchpad_attr());
  plan.wei_scratch = pd.scratchpad_desc();
  *scratch = std::max(*scratch, plan.wei_scratch.get_size());
  plan.wei_reorder = dnnl::reorder(pd);
}

// While alive, the calling thread's OpenMP thread count is 1 (oneDNN reads it when it creates a
// primitive).
class SingleThreaded {
 public:
  SingleThreaded() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SingleThreaded() { omp_set_num_threads(saved_); }
  SingleThreaded(const SingleThreaded&) = delete;
  SingleThreaded& operator=(const SingleThreaded&) = delete;

 private:
  int saved_;
};

// Sets up the banded plan; false when oneDNN has no fast kernel for the band layout.
// whole_height: one band per image, so that a call uses as many threads as images.
bool build_banded(const ConvProblem& p, dnnl::algorithm kind, tag layout, int threads,
                  bool whole_height, Plan& plan) {
  const bool nhwc = layout == tag::nhwc;
  plan.src_block = nhwc ? p.c : 16;
  plan.dst_block = nhwc ? p.k : 16;
  plan.src_cp = (p.c + plan.src_block - 1) / plan.src_block * plan.src_block;
  plan.dst_kp = (p.k + plan.dst_block - 1) / plan.dst_block * plan.dst_block;

  // Output rows per band: as many as fit the cache budget, and enough bands to give every
  // thread work (a multiple of the thread count for a single image, so that none waits).
  const size_t in_row = size_t(p.w) * plan.src_cp * sizeof(float);
  const size_t out_row = size_t(p.ow) * plan.dst_kp * sizeof(float);
  const int span_h = (p.kh - 1) * p.dil_h + 1;
  const size_t reach = span_h > p.stride_h ? size_t(span_h - p.stride_h) * in_row : 0;
  const size_t per_row = size_t(p.stride_h) * in_row + out_row;
  // Winograd's scratch memory (the transformed tiles) is three to four times its band: its
  // bands get a quarter of the budget, so that band and scratch together stay near it.
  const size_t budget = kind == dnnl::algorithm::convolution_winograd ? kBandBytes / 4 : kBandBytes;
  int rows = budget > reach ? int(std::min<size_t>((budget - reach) / per_row, p.oh)) : 1;
  rows = std::max(rows, 1);
  int bands = (p.oh + rows - 1) / rows;
  if (p.n * bands < threads) bands = (threads + p.n - 1) / p.n;
  if (p.n == 1) bands = (bands + threads - 1) / threads * threads;
  bands = whole_height ? 1 : std::min(bands, p.oh);
  plan.band_oh = (p.oh + bands - 1) / bands;
  plan.bands = (p.oh + plan.band_oh - 1) / plan.band_oh;
  plan.band_ih = (plan.band_oh - 1) * p.stride_h + span_h;
  plan.threads = std::max(1, std::min(threads, p.n * plan.bands));

  // Rows above and below the image are zeros in the band itself, so the convolution pads only
  // the width.
  const memory::desc src = plain_md({1, p.c, plan.band_ih, p.w}, layout);
  const memory::desc dst = plain_md({1, p.k, plan.band_oh, p.ow}, layout);
  const memory::desc wei = plain_md(weight_dims(p), tag::any);
  {
    // Each band runs on one thread: oneDNN sizes its blocking and scratch memory for one.
    const SingleThreaded one;
    auto pd = make_conv_pd(p, kind, src, wei, dst, 0, 0);
    if (!pd || is_reference_impl(*pd) || pd->src_desc() != src || pd->dst_desc() != dst)
      return false;
    plan.conv_pd = *pd;
    plan.conv = dnnl::convolution_forward(plan.conv_pd);
  }
  plan.banded = true;
  size_t reorder_scratch = 0;
  plan_weights(plan, &reorder_scratch);

  size_t offset = 0;
  plan.wei_off = offset;
  if (plan.wei_reorder) offset += align_up(plan.conv_pd.weights_desc().get_size());
  plan.scratch_off = offset;  // the weights' reorder
  offset += align_up(reorder_scratch);
  plan.thread_off = offset;
  plan.band_dst_off = align_up(src.get_size());
  plan.band_scratch_off = plan.band_dst_off + align_up(dst.get_size());
  plan.thread_stride = plan.band_scratch_off + align_up(plan.conv_pd.scratchpad_desc().get_size());
  plan.total = offset + plan.thread_stride * plan.threads;
  return true;
}

// Sets up the whole-tensor plan with the layouts oneDNN prefers; false when it has no
// implementation.
bool build_whole(const ConvProblem& p, dnnl::algorithm kind, Plan& plan) {
  const dnnl::engine& eng = cpu_engine();
  const memory::dims src_dims = {p.n, p.c, p.h, p.w};
  const memory::dims dst_dims = {p.n, p.k, p.oh, p.ow};
  auto pd = make_conv_pd(p, kind, plain_md(src_dims, tag::any), plain_md(weight_dims(p), tag::any),
                         plain_md(dst_dims, tag::any), p.pad_h,
                         far_pad(p.oh, p.stride_h, p.kh, p.dil_h, p.h, p.pad_h));
  if (!pd) return false;
  plan.conv_pd = *pd;
  plan.conv = dnnl::convolution_forward(plan.conv_pd);

  size_t scratch = plan.conv_pd.scratchpad_desc().get_size();
  const dnnl::primitive_attr attr = user_scratchpad_attr();
  auto make_reorder = [&](const memory::desc& from, const memory::desc& to) {
    dnnl::reorder::primitive_desc rpd(eng, from, eng, to, attr);
    scratch = std::max(scratch, rpd.scratchpad_desc().get_size());
    return dnnl::reorder(rpd);
  };
  const memory::desc src_md = plan.conv_pd.src_desc();
  const memory::desc dst_md = plan.conv_pd.dst_desc();
  if (src_md != plan.user_src) plan.src_reorder = make_reorder(plan.user_src, src_md);
  plan_weights(plan, &scratch);
  if (dst_md != plan.user_dst) plan.dst_reorder = make_reorder(dst_md, plan.user_dst);

  size_t offset = 0;
  plan.src_off = offset;
  if (plan.src_reorder) offset += align_up(src_md.get_size());
  plan.wei_off = offset;
  if (plan.wei_reorder) offset += align_up(plan.conv_pd.weights_desc().get_size());
  // Room for the result in the convolution's layout when it is not NCHW; in NCHW, room only
  // for a blend with the caller's y, which is then rare enough to allocate for.
  plan.dst_off = offset;
  if (plan.dst_reorder) offset += align_up(dst_md.get_size());
  plan.scratch_off = offset;
  offset += align_up(scratch);
  plan.total = offset;
  return true;
}

// True when the convolution's scratch memory for a band exceeds 16 times the band itself
// (Winograd's usual schedule needs about four).
bool scratch_heavy(const Plan& plan) {
  return plan.thread_stride - plan.band_scratch_off > 16 * plan.band_scratch_off;
}

// Bands pay where moving the activations costs more than the convolution's own passes over
// the weights, which every band repeats: small weights, or a strided convolution (its input,
// four times its output, is all reordering) with weights that still stay in a core's cache.
// Wider layers do better over the whole tensor with oneDNN's own threading.
bool prefers_bands(const ConvProblem& p) {
  const size_t weight_bytes = sizeof(float) * size_t(p.k) * p.c_per_group() * p.kh * p.kw;
  const bool strided = p.stride_h > 1 || p.stride_w > 1;
  return weight_bytes <= (size_t(256) << 10) || (strided && weight_bytes <= (size_t(512) << 10));
}

// Builds the plan, or returns null when oneDNN has no implementation of kind for p.
std::shared_ptr<const Plan> build_plan(const ConvProblem& p, dnnl::algorithm kind, tag layout) {
  auto plan = std::make_shared<Plan>();
  plan->user_src = plain_md({p.n, p.c, p.h, p.w}, tag::nchw);
  plan->user_dst = plain_md({p.n, p.k, p.oh, p.ow}, tag::nchw);
  plan->user_wei = plain_md(weight_dims(p), p.groups == 1 ? tag::oihw : tag::goihw);
  const Plan user_only = *plan;
  const int threads = omp_get_max_threads();
  // Winograd's transforms keep the weights' share of the work small whatever the width, and
  // its whole-tensor scratch memory is the largest of all.
  if (prefers_bands(p) || kind == dnnl::algorithm::convolution_winograd) {
    if (build_banded(p, kind, layout, threads, false, *plan) && !scratch_heavy(*plan)) return plan;
    // oneDNN chose a schedule whose scratch memory dwarfs the bands (Winograd on a few short
    // rows of many channels): the whole height in one band, where it schedules otherwise.
    *plan = user_only;
    if (build_banded(p, kind, layout, threads, true, *plan) && !scratch_heavy(*plan)) return plan;
  }
  *plan = user_only;
  if (!build_whole(p, kind, *plan)) return nullptr;
  return plan;
}

// The band copies move 16 x 16 tiles through registers where the processor has AVX-512 (the
// library itself is built for any x86-64), element by element elsewhere.
bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

// 16 pixels of 16 channels, planes plane_stride floats apart, to 16 pixels `block` floats apart.
__attribute__((target("avx512f"))) void pack_tile16(const float* in, size_t plane_stride,
                                                    float* out, int block) {
  __m512 r[16];
  for (int c = 0; c < 16; ++c) r[c] = _mm512_loadu_ps(in + c * plane_stride);
  detector::simd::transpose16(r);
  for (int i = 0; i < 16; ++i) _mm512_storeu_ps(out + size_t(i) * block, r[i]);
}

// Index tables that interleave three vectors of 16 (channels a, b, c of 16 pixels) into three
// vectors of pixel-major triples: output element e of vector v is pixel (16v + e) / 3, channel
// (16v + e) % 3.
struct Interleave3 {
  alignas(64) int32_t ab[3][16];  // for a and b: pixel, or pixel + 16 to take it from b
  alignas(64) int32_t c[3][16];   // for c: pixel
  uint16_t c_mask[3];             // elements taken from c
  Interleave3() {
    for (int v = 0; v < 3; ++v) {
      c_mask[v] = 0;
      for (int e = 0; e < 16; ++e) {
        const int pixel = (16 * v + e) / 3, channel = (16 * v + e) % 3;
        ab[v][e] = channel == 1 ? pixel + 16 : pixel;
        c[v][e] = pixel;
        if (channel == 2) c_mask[v] |= uint16_t(1u << e);
      }
    }
  }
};

// 16 pixels of 3 channels, planes plane_stride floats apart, to 16 pixel-major triples.
__attribute__((target("avx512f"))) void pack3_tile16(const float* in, size_t plane_stride,
                                                     float* out) {
  static const Interleave3 table;
  const __m512 a = _mm512_loadu_ps(in);
  const __m512 b = _mm512_loadu_ps(in + plane_stride);
  const __m512 c = _mm512_loadu_ps(in + 2 * plane_stride);
  for (int v = 0; v < 3; ++v) {
    __m512 o = _mm512_permutex2var_ps(a, _mm512_load_si512(table.ab[v]), b);
    o = _mm512_mask_permutexvar_ps(o, table.c_mask[v], _mm512_load_si512(table.c[v]), c);
    _mm512_storeu_ps(out + 16 * v, o);
  }
}

// The way back, out = alpha * tile + beta * out (beta 0 ignores out).
__attribute__((target("avx512f"))) void unpack_tile16(const float* in, int block, float* out,
                                                      size_t plane_stride, float alpha,
                                                      float beta) {
  __m512 r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(in + size_t(i) * block);
  detector::simd::transpose16(r);
  const __m512 a = _mm512_set1_ps(alpha);
  if (beta == 0.0f) {
    for (int c = 0; c < 16; ++c) _mm512_storeu_ps(out + c * plane_stride, _mm512_mul_ps(a, r[c]));
  } else {
    const __m512 b = _mm512_set1_ps(beta);
    for (int c = 0; c < 16; ++c) {
      float* o = out + c * plane_stride;
      _mm512_storeu_ps(o, _mm512_fmadd_ps(a, r[c], _mm512_mul_ps(b, _mm512_loadu_ps(o))));
    }
  }
}

// Copies input rows iy0 .. iy0 + rows - 1 of one NCHW image (c x h x w) into a band laid out in
// blocks of `block` channels, cp channels in all; rows outside the image and channels past c
// are zeros.
void pack_band(const float* x, int c, int h, int w, int iy0, int rows, int block, int cp,
               float* band) {
  const bool tiles = has_avx512();
  const size_t plane = size_t(h) * w;
  for (int cb = 0; cb < cp / block; ++cb) {
    for (int r = 0; r < rows; ++r) {
      float* out = band + (size_t(cb) * rows + r) * w * block;
      const int iy = iy0 + r;
      if (iy < 0 || iy >= h) {
        std::memset(out, 0, sizeof(float) * w * block);
        continue;
      }
      for (int c0 = 0; c0 < block; c0 += 16) {
        const int ch0 = cb * block + c0;
        const int tile = std::min(16, block - c0);
        int i = 0;
        const float* in0 = x + size_t(ch0) * plane + size_t(iy) * w;
        if (tiles && tile == 16 && ch0 + 16 <= c) {
          for (; i + 16 <= w; i += 16)
            pack_tile16(in0 + i, plane, out + size_t(i) * block + c0, block);
        } else if (tiles && block == 3 && c == 3) {  // an image's three colour planes
          for (; i + 16 <= w; i += 16) pack3_tile16(in0 + i, plane, out + size_t(i) * 3);
        }
        for (int cc = 0; cc < tile; ++cc) {
          float* o = out + c0 + cc;
          if (ch0 + cc >= c) {
            for (int j = i; j < w; ++j) o[size_t(j) * block] = 0.0f;
            continue;
          }
          const float* in = x + size_t(ch0 + cc) * plane + size_t(iy) * w;
          for (int j = i; j < w; ++j) o[size_t(j) * block] = in[j];
        }
      }
    }
  }
}

// y rows oy0 + r for r in [r0, r1) of one NCHW image (k x oh x ow) = alpha * band + beta * y,
// the band holding `rows` rows in blocks of `block` channels; beta 0 ignores y.
void unpack_band(const float* band, int k, int oh, int ow, int rows, int block, int oy0, int r0,
                 int r1, float alpha, float beta, float* y) {
  const bool tiles = has_avx512();
  const size_t plane = size_t(oh) * ow;
  int tile = 0;
  for (int ch0 = 0; ch0 < k; ch0 += tile) {
    const int cb = ch0 / block, c0 = ch0 % block;
    tile = std::min({16, k - ch0, block - c0});
    for (int r = r0; r < r1; ++r) {
      const float* in = band + (size_t(cb) * rows + r) * ow * block + c0;
      float* out = y + size_t(ch0) * plane + size_t(oy0 + r) * ow;
      int i = 0;
      if (tiles && tile == 16)
        for (; i + 16 <= ow; i += 16)
          unpack_tile16(in + size_t(i) * block, block, out + i, plane, alpha, beta);
      for (int cc = 0; cc < tile; ++cc) {
        const float* src = in + cc;
        float* o = out + cc * plane;
        if (beta == 0.0f) {
          for (int j = i; j < ow; ++j) o[j] = alpha * src[size_t(j) * block];
        } else {
          for (int j = i; j < ow; ++j) o[j] = alpha * src[size_t(j) * block] + beta * o[j];
        }
      }
    }
  }
}

// With a clock, each band is reported to it as a piece of the output rows it wrote (rows per
// image; n * oh in all), and no thread takes a further band once the clock says stop.
void forward_banded(const Plan& plan, const ConvProblem& p, const float* x, const float* w,
                    float* y, float alpha, float beta, char* ws, TrialClock* clock) {
  const dnnl::engine& eng = cpu_engine();
  memory wei(plan.user_wei, eng, const_cast<float*>(w));
  if (plan.wei_reorder) {
    dnnl::stream strm(eng);
    const memory user_wei = wei;
    wei = memory(plan.conv_pd.weights_desc(), eng, ws + plan.wei_off);
    const memory scratch(plan.wei_scratch, eng, ws + plan.scratch_off);
    plan.wei_reorder->execute(
        strm, {{DNNL_ARG_FROM, user_wei}, {DNNL_ARG_TO, wei}, {DNNL_ARG_SCRATCHPAD, scratch}});
    strm.wait();
  }
  const int jobs = p.n * plan.bands;
  const int threads = std::max(1, std::min(plan.threads, omp_get_max_threads()));
  std::exception_ptr error;
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    try {
      // Inside the parallel region oneDNN runs each primitive on the calling thread alone.
      dnnl::stream strm(eng);
      char* mine = ws + plan.thread_off + plan.thread_stride * t;
      const memory src(plan.conv_pd.src_desc(), eng, mine);
      const memory dst(plan.conv_pd.dst_desc(), eng, mine + plan.band_dst_off);
      const memory scratch(plan.conv_pd.scratchpad_desc(), eng, mine + plan.band_scratch_off);
      float* src_band = reinterpret_cast<float*>(mine);
      const float* dst_band = reinterpret_cast<const float*>(mine + plan.band_dst_off);
      for (int job = t; job < jobs && !(clock && clock->stopped()); job += nt) {
        const int image = job / plan.bands, band = job % plan.bands;
        // The last band ends at the last row and may overlap the one before; its rows that
        // the one before wrote are not written again (a blend must see y only once).
        const int first = band * plan.band_oh;
        const int oy0 = std::min(first, p.oh - plan.band_oh);
        pack_band(x + size_t(image) * p.c * p.h * p.w, p.c, p.h, p.w, oy0 * p.stride_h - p.pad_h,
                  plan.band_ih, plan.src_block, plan.src_cp, src_band);
        plan.conv.execute(strm, {{DNNL_ARG_SRC, src},
                                 {DNNL_ARG_WEIGHTS, wei},
                                 {DNNL_ARG_DST, dst},
                                 {DNNL_ARG_SCRATCHPAD, scratch}});
        strm.wait();
        const int last = std::min(first + plan.band_oh, p.oh);
        unpack_band(dst_band, p.k, p.oh, p.ow, plan.band_oh, plan.dst_block, oy0, first - oy0,
                    last - oy0, alpha, beta, y + size_t(image) * p.k * p.oh * p.ow);
        if (clock) clock->piece_done(last - first);
      }
    } catch (...) {
#pragma omp critical(miopen_cpu_band_error)
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

struct PlanKey {
  ConvProblem problem;
  dnnl::algorithm kind;
  bool operator==(const PlanKey& o) const { return problem == o.problem && kind == o.kind; }
};
struct PlanKeyHash {
  size_t operator()(const PlanKey& k) const {
    return ConvProblemHash()(k.problem) * 31 + static_cast<size_t>(k.kind);
  }
};

// The process-wide plan cache. A null plan records that oneDNN has no implementation. The
// cache is emptied when it grows past its bound; plans in use stay alive through their
// shared pointers.
std::shared_ptr<const Plan> find_plan(const ConvProblem& p, dnnl::algorithm kind, tag layout) {
  static std::mutex mutex;
  static std::unordered_map<PlanKey, std::shared_ptr<const Plan>, PlanKeyHash> plans;
  constexpr size_t kMaxPlans = 512;
  const PlanKey key{p, kind};
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = plans.find(key);
    if (it != plans.end()) return it->second;
  }
  // Built outside the lock: creating primitives compiles kernels and takes a while.
  std::shared_ptr<const Plan> plan = build_plan(p, kind, layout);
  std::lock_guard<std::mutex> lock(mutex);
  if (plans.size() >= kMaxPlans) plans.clear();
  return plans.emplace(key, std::move(plan)).first->second;
}

}  // namespace

bool OneDnnConvolution::applies(const ConvProblem& p) const {
  return find_plan(p, kind_, band_layout_) != nullptr;
}

size_t OneDnnConvolution::workspace_size(const ConvProblem& p) const {
  std::shared_ptr<const Plan> plan = find_plan(p, kind_, band_layout_);
  return plan ? plan->total : 0;
}

double OneDnnConvolution::time_forward(HandleState& handle, const ConvProblem& p, const float* x,
                                       const float* w, float* y, void* workspace,
                                       double bound_ms) const {
  std::shared_ptr<const Plan> plan = find_plan(p, kind_, band_layout_);
  if (!plan) throw std::logic_error("no oneDNN implementation for this convolution");
  // The whole-tensor plan is one oneDNN call, which cannot stop part-way.
  if (!plan->banded) return ConvAlgorithm::time_forward(handle, p, x, w, y, workspace, bound_ms);
  TrialClock clock(int64_t(p.n) * p.oh, bound_ms);
  forward_banded(*plan, p, x, w, y, 1.0f, 0.0f, static_cast<char*>(workspace), &clock);
  return clock.time_ms();
}

void OneDnnConvolution::forward(HandleState&, const ConvProblem& p, const float* x, const float* w,
                                float* y, float alpha, float beta, void* workspace) const {
  std::shared_ptr<const Plan> plan = find_plan(p, kind_, band_layout_);
  if (!plan) throw std::logic_error("no oneDNN implementation for this convolution");
  char* ws = static_cast<char*>(workspace);
  if (plan->banded) return forward_banded(*plan, p, x, w, y, alpha, beta, ws, nullptr);
  const dnnl::engine& eng = cpu_engine();
  dnnl::stream strm(eng);
  const memory scratch(plan->conv_pd.scratchpad_desc(), eng, ws + plan->scratch_off);

  memory user_src(plan->user_src, eng, const_cast<float*>(x));
  memory user_wei(plan->user_wei, eng, const_cast<float*>(w));
  memory user_dst(plan->user_dst, eng, y);
  memory src = user_src, wei = user_wei;
  if (plan->src_reorder) {
    src = memory(plan->conv_pd.src_desc(), eng, ws + plan->src_off);
    plan->src_reorder->execute(
        strm, {{DNNL_ARG_FROM, user_src}, {DNNL_ARG_TO, src}, {DNNL_ARG_SCRATCHPAD, scratch}});
  }
  if (plan->wei_reorder) {
    wei = memory(plan->conv_pd.weights_desc(), eng, ws + plan->wei_off);
    plan->wei_reorder->execute(
        strm, {{DNNL_ARG_FROM, user_wei}, {DNNL_ARG_TO, wei}, {DNNL_ARG_SCRATCHPAD, scratch}});
  }
  const bool plain_scaling = alpha == 1.0f && beta == 0.0f;
  // The convolution writes straight into y when the layouts agree and no blend is asked for.
  // Without a reorder a blend needs room for the result beside y: a rare call, allocated for.
  std::vector<float> blend_room;
  if (!plain_scaling && !plan->dst_reorder) blend_room.resize(size_t(p.n) * p.k * p.oh * p.ow);
  memory dst = plain_scaling && !plan->dst_reorder ? user_dst
               : plan->dst_reorder ? memory(plan->conv_pd.dst_desc(), eng, ws + plan->dst_off)
                                   : memory(plan->conv_pd.dst_desc(), eng, blend_room.data());
  plan->conv.execute(strm, {{DNNL_ARG_SRC, src},
                            {DNNL_ARG_WEIGHTS, wei},
                            {DNNL_ARG_DST, dst},
                            {DNNL_ARG_SCRATCHPAD, scratch}});
  if (plain_scaling) {
    if (plan->dst_reorder)
      plan->dst_reorder->execute(
          strm, {{DNNL_ARG_FROM, dst}, {DNNL_ARG_TO, user_dst}, {DNNL_ARG_SCRATCHPAD, scratch}});
  } else if (plan->dst_reorder) {
    // A rare call: the scaled reorder is built for it and dropped.
    dnnl::primitive_attr attr = user_scratchpad_attr();
    attr.set_output_scales(0, {alpha});
    if (beta != 0.0f) {
      dnnl::post_ops ops;
      ops.append_sum(beta);
      attr.set_post_ops(ops);
    }
    dnnl::reorder::primitive_desc pd(eng, plan->conv_pd.dst_desc(), eng, plan->user_dst, attr);
    std::vector<char> reorder_scratch(pd.scratchpad_desc().get_size());
    const memory rs(pd.scratchpad_desc(), eng, reorder_scratch.data());
    dnnl::reorder(pd).execute(
        strm, {{DNNL_ARG_FROM, dst}, {DNNL_ARG_TO, user_dst}, {DNNL_ARG_SCRATCHPAD, rs}});
  } else {
    const float* result = static_cast<const float*>(dst.get_data_handle());
    const size_t count = size_t(p.n) * p.k * p.oh * p.ow;
    if (beta == 0.0f) {
#pragma omp parallel for simd schedule(static)
      for (size_t i = 0; i < count; ++i) y[i] = alpha * result[i];
    } else {
#pragma omp parallel for simd schedule(static)
      for (size_t i = 0; i < count; ++i) y[i] = alpha * result[i] + beta * y[i];
    }
  }
  strm.wait();
}

}  // namespace miopen_cpu
