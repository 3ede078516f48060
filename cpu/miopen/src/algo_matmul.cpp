// GEMM on oneDNN's bf16 matrix product (its matmul primitive, blocked "brg" kernels: AVX-512 bf16
// instructions, or AMX tiles where the processor has them). Two entries, both on processors
// whose oneDNN instruction set has bf16 instructions:
//  - gemm_bf16_matmul: a pointwise problem (1x1, stride 1, unpadded, any groups) per image as
//    one batched product over the groups, y_g (k x hw) = w_g (k x c) . x_g (c x hw), straight
//    from and into the caller's NCHW tensors;
//  - gemm_bf16_unfolded_matmul: any other problem, per image, group and block of output columns,
//    the input unfolded in bf16 into the workspace (unfold.h; blocks of equal width, at most
//    gemm_bf16_unfolded's), then the same product: straight into y when one block holds the
//    whole output plane, else into a block of the workspace whose rows are copied into y
//    (oneDNN 2.6's blocked kernels take only a dense result, and a block's rows lie a whole
//    plane apart in y). Equal blocks make one primitive serve them all (the last one's columns
//    past the plane are computed from zeros and not copied): each primitive compiles kernels.
// The memory descriptors carry the tensors' own strides, so oneDNN reorders nothing: one matmul
// per product. Sums are float; alpha is the primitive's output scale and beta its sum post-op,
// so y is rounded to bf16 once, by the primitive. Both are fixed when a primitive is made: the
// plan makes the (1, 0) one (what the convolution extension asks) with itself, and each other
// (alpha, beta) on its first call, keeping the last few. oneDNN's bf16 arithmetic flushes
// denormal inputs and results to zero, as direct_bf16's convolution does (the library's own
// product keeps them: pointwise_bf16.h).
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bf16.h"
#include "conv_entry.h"
#include "lru_cache.h"
#include "onednn_plan.h"
#include "plan_cache.h"
#include "unfold.h"

namespace miopen_cpu {
namespace {

using dnnl::memory;
using dt = memory::data_type;

size_t align_up(size_t bytes) { return (bytes + 63) / 64 * 64; }

// alpha and beta as the primitive holds them; beta 0 (either sign) means no sum, so that y is
// ignored (NaN included).
struct Scaling {
  uint32_t alpha_bits, beta_bits;
  static Scaling of(float alpha, float beta) {
    Scaling s{};
    std::memcpy(&s.alpha_bits, &alpha, sizeof alpha);
    if (beta != 0.0f) std::memcpy(&s.beta_bits, &beta, sizeof beta);
    return s;
  }
  float alpha() const { return bits_float(alpha_bits); }
  float beta() const { return bits_float(beta_bits); }
  bool operator==(const Scaling& o) const {
    return alpha_bits == o.alpha_bits && beta_bits == o.beta_bits;
  }

 private:
  static float bits_float(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
};

const Scaling kPlain = Scaling::of(1.0f, 0.0f);
// Another scaling, to size the scratch memory that a scaled primitive may need beyond the plain
// one's (the values do not matter, only that both are set).
const Scaling kScaled = Scaling::of(2.0f, 0.5f);

// Scaled primitive sets a plan keeps: a caller that passes other alpha and beta than (1, 0)
// usually passes one pair, or a few. A bound that claims no speed; one dropped is made again
// from oneDNN's own primitive cache.
constexpr size_t kScaledKept = 4;

dnnl::primitive_attr product_attr(const Scaling& s) {
  dnnl::primitive_attr attr = user_scratchpad_attr();
  if (s.alpha() != 1.0f) attr.set_output_scales(0, {s.alpha()});
  if (s.beta_bits != 0) {
    dnnl::post_ops ops;
    ops.append_sum(s.beta());
    attr.set_post_ops(ops);
  }
  return attr;
}

// oneDNN's blocked ("brg") matmul kernels are the ones with bf16 instructions and AMX; its
// others (a float product of converted copies, its reference loops) are what the library's
// other entries do better, with less scratch memory.
bool is_blocked(const dnnl::matmul::primitive_desc& pd) {
  return std::string(pd.impl_info_str()).rfind("brg", 0) == 0;
}

// The product's descriptor under s, or nullopt when oneDNN has no blocked kernel for it.
std::optional<dnnl::matmul::primitive_desc> product_pd(const dnnl::matmul::desc& d,
                                                       const Scaling& s) {
  try {
    dnnl::matmul::primitive_desc pd(d, product_attr(s), cpu_engine());
    if (!is_blocked(pd)) return std::nullopt;
    return pd;
  } catch (const dnnl::error& e) {
    if (e.status == dnnl_unimplemented) return std::nullopt;
    throw;
  }
}

// The product under one scaling.
struct ScaledProduct {
  Scaling scaling;
  dnnl::matmul product;
  memory::desc scratch;  // its scratch memory (at most the plan's)
};

// One problem's product: all groups of an image for a pointwise problem, a block of unfolded
// columns for any other. Immutable but for the scaled products it makes on first use (under its
// lock).
class MatmulPlan final : public ConvPlan {
 public:
  // Null when oneDNN has no blocked kernel for the product. Without primitives, the plan only
  // sizes the workspace.
  static std::shared_ptr<const MatmulPlan> build(const ConvProblem& p, bool with_primitives);

  bool runnable() const { return plain_ != nullptr; }
  size_t need() const { return total_; }
  int64_t trial_work() const override {
    return p_.is_pointwise() ? p_.n : int64_t(p_.n) * p_.groups * p_.oh * p_.ow;
  }
  void run(const ConvArgs& args, TrialClock* clock) const override;

 private:
  explicit MatmulPlan(const ConvProblem& p) : p_(p) {}
  std::shared_ptr<const ScaledProduct> make_product(const Scaling& s) const;
  std::shared_ptr<const ScaledProduct> product_for(const Scaling& s) const;
  void run_pointwise(const ScaledProduct& mm, const ConvArgs& a, TrialClock* clock) const;
  void run_unfolded(const ScaledProduct& mm, const ConvArgs& a, TrialClock* clock) const;

  ConvProblem p_;
  // The operands' descriptors, all dense: src the weights (k x c, or x the unfolded rows);
  // weights the input or its unfolded block (c or rows x columns); dst y, or the block's result.
  memory::desc src_md_, wei_md_, dst_md_;
  // Unfolded: output columns per block, and byte offsets in the workspace of the block's result
  // (when there are several blocks: the result then goes through it) and of oneDNN's scratch
  // memory; the unfolded block is at 0.
  size_t columns_ = 0;
  size_t result_off_ = 0;
  size_t scratch_off_ = 0;
  size_t scratch_ = 0;  // its size: the largest of the scalings'
  size_t total_ = 0;
  std::shared_ptr<const ScaledProduct> plain_;
  mutable std::mutex mutex_;
  mutable std::list<std::shared_ptr<const ScaledProduct>> scaled_;  // most recently used first
};

// Output columns per block: as few blocks as gemm_bf16_unfolded's bound allows, of equal width
// (a multiple of 16), or the whole plane in one.
size_t equal_block_columns(const ConvProblem& p) {
  const size_t plane = size_t(p.oh) * p.ow, most = bf16_unfolded_columns(p);
  const size_t blocks = (plane + most - 1) / most;
  if (blocks == 1) return plane;
  return ((plane + blocks - 1) / blocks + 15) / 16 * 16;
}

std::shared_ptr<const MatmulPlan> MatmulPlan::build(const ConvProblem& p, bool with_primitives) {
  std::shared_ptr<MatmulPlan> plan(new MatmulPlan(p));
  const memory::dim kg = p.k_per_group(), plane = memory::dim(p.oh) * p.ow;
  if (p.is_pointwise()) {
    // One image: groups as the batch, every operand in the caller's NCHW / (G)OIHW.
    const memory::dim g = p.groups, cg = p.c_per_group();
    plan->src_md_ = memory::desc({g, kg, cg}, dt::bf16, memory::dims{kg * cg, cg, 1});
    plan->wei_md_ = memory::desc({g, cg, plane}, dt::bf16, memory::dims{cg * plane, plane, 1});
    plan->dst_md_ = memory::desc({g, kg, plane}, dt::bf16, memory::dims{kg * plane, plane, 1});
  } else {
    const memory::dim rows = memory::dim(unfolded_rows(p));
    plan->columns_ = equal_block_columns(p);
    const memory::dim cols = memory::dim(plan->columns_);
    plan->src_md_ = memory::desc({kg, rows}, dt::bf16, memory::dims{rows, 1});
    plan->wei_md_ = memory::desc({rows, cols}, dt::bf16, memory::dims{cols, 1});
    plan->dst_md_ = memory::desc({kg, cols}, dt::bf16, memory::dims{cols, 1});
    plan->result_off_ = align_up(sizeof(bf16_t) * unfolded_rows(p) * plan->columns_);
    plan->scratch_off_ = plan->result_off_;
    if (cols < plane) plan->scratch_off_ += align_up(sizeof(bf16_t) * size_t(kg * cols));
  }
  const dnnl::matmul::desc d(plan->src_md_, plan->wei_md_, plan->dst_md_);
  for (const Scaling& s : {kPlain, kScaled}) {
    const std::optional<dnnl::matmul::primitive_desc> pd = product_pd(d, s);
    if (!pd) return nullptr;
    plan->scratch_ = std::max(plan->scratch_, pd->scratchpad_desc().get_size());
  }
  plan->total_ = plan->scratch_off_ + plan->scratch_;
  if (with_primitives) plan->plain_ = plan->make_product(kPlain);
  return plan;
}

std::shared_ptr<const ScaledProduct> MatmulPlan::make_product(const Scaling& s) const {
  const std::optional<dnnl::matmul::primitive_desc> pd =
      product_pd(dnnl::matmul::desc(src_md_, wei_md_, dst_md_), s);
  if (!pd || pd->scratchpad_desc().get_size() > scratch_)
    throw std::runtime_error("oneDNN's matmul for alpha " + std::to_string(s.alpha()) +
                             " and beta " + std::to_string(s.beta()) + " differs from the plan's");
  return std::make_shared<ScaledProduct>(
      ScaledProduct{s, dnnl::matmul(*pd), pd->scratchpad_desc()});
}

std::shared_ptr<const ScaledProduct> MatmulPlan::product_for(const Scaling& s) const {
  if (s == kPlain) return plain_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = scaled_.begin(); it != scaled_.end(); ++it) {
      if (!((*it)->scaling == s)) continue;
      scaled_.splice(scaled_.begin(), scaled_, it);
      return scaled_.front();
    }
  }
  // Made outside the lock (it compiles kernels); two threads may both make it, and either serves.
  std::shared_ptr<const ScaledProduct> mm = make_product(s);
  std::lock_guard<std::mutex> lock(mutex_);
  scaled_.push_front(mm);
  if (scaled_.size() > kScaledKept) scaled_.pop_back();
  return mm;
}

void MatmulPlan::run(const ConvArgs& args, TrialClock* clock) const {
  if (!runnable()) throw std::logic_error("a matmul plan built to size the workspace ran");
  const std::shared_ptr<const ScaledProduct> mm = product_for(Scaling::of(args.alpha, args.beta));
  if (p_.is_pointwise())
    run_pointwise(*mm, args, clock);
  else
    run_unfolded(*mm, args, clock);
}

// One product per image, all groups at once; each image a piece of the trial clock.
void MatmulPlan::run_pointwise(const ScaledProduct& mm, const ConvArgs& a,
                               TrialClock* clock) const {
  const dnnl::engine& eng = cpu_engine();
  dnnl::stream strm(eng);
  const bf16_t* x = static_cast<const bf16_t*>(a.x);
  bf16_t* y = static_cast<bf16_t*>(a.y);
  const size_t plane = size_t(p_.oh) * p_.ow;
  std::unordered_map<int, memory> args = {
      {DNNL_ARG_SRC, memory(src_md_, eng, const_cast<void*>(a.w))},
      {DNNL_ARG_WEIGHTS, memory(wei_md_, eng, const_cast<bf16_t*>(x))},
      {DNNL_ARG_DST, memory(dst_md_, eng, y)},
      {DNNL_ARG_SCRATCHPAD, memory(mm.scratch, eng, a.workspace)}};
  for (int img = 0; img < p_.n; ++img) {
    args[DNNL_ARG_WEIGHTS].set_data_handle(const_cast<bf16_t*>(x + size_t(img) * p_.c * plane));
    args[DNNL_ARG_DST].set_data_handle(y + size_t(img) * p_.k * plane);
    mm.product.execute(strm, args);
    strm.wait();
    if (clock && clock->piece_done(1)) return;
  }
}

// Copies rows x cols elements between matrices whose rows are from_stride and to_stride apart.
void copy_rows(const bf16_t* from, size_t from_stride, bf16_t* to, size_t to_stride, int rows,
               size_t cols) {
#pragma omp parallel for schedule(static)
  for (int r = 0; r < rows; ++r)
    std::memcpy(to + size_t(r) * to_stride, from + size_t(r) * from_stride, sizeof(bf16_t) * cols);
}

// Per image, group and block of output columns: the block unfolded into the workspace (at 0), its
// product into its columns of y (through the workspace's result block when the plane takes
// several: with beta, y's values go in first for the sum); each block a piece of the trial
// clock.
void MatmulPlan::run_unfolded(const ScaledProduct& mm, const ConvArgs& a, TrialClock* clock) const {
  const dnnl::engine& eng = cpu_engine();
  dnnl::stream strm(eng);
  const bf16_t* x = static_cast<const bf16_t*>(a.x);
  const bf16_t* w = static_cast<const bf16_t*>(a.w);
  bf16_t* y = static_cast<bf16_t*>(a.y);
  char* ws = static_cast<char*>(a.workspace);
  bf16_t* col = reinterpret_cast<bf16_t*>(ws);
  bf16_t* result = reinterpret_cast<bf16_t*>(ws + result_off_);
  const size_t rows = unfolded_rows(p_), plane = size_t(p_.oh) * p_.ow;
  const bool through_workspace = columns_ < plane;
  const bool sums = mm.scaling.beta_bits != 0;
  const int cg = p_.c_per_group(), kg = p_.k_per_group();
  std::unordered_map<int, memory> args = {
      {DNNL_ARG_SRC, memory(src_md_, eng, const_cast<bf16_t*>(w))},
      {DNNL_ARG_WEIGHTS, memory(wei_md_, eng, col)},
      {DNNL_ARG_DST, memory(dst_md_, eng, result)},
      {DNNL_ARG_SCRATCHPAD, memory(mm.scratch, eng, ws + scratch_off_)}};
  for (int img = 0; img < p_.n; ++img) {
    for (int g = 0; g < p_.groups; ++g) {
      const bf16_t* src = x + (size_t(img) * p_.c + size_t(g) * cg) * p_.h * p_.w;
      bf16_t* yg = y + (size_t(img) * p_.k + size_t(g) * kg) * plane;
      args[DNNL_ARG_SRC].set_data_handle(const_cast<bf16_t*>(w + size_t(g) * kg * rows));
      for (size_t begin = 0; begin < plane; begin += columns_) {
        const size_t cols = std::min(plane - begin, columns_);
        im2col(p_, src, cg, begin, begin + cols, col, columns_);
        if (cols < columns_) {  // the last block: zeros past the plane
#pragma omp parallel for schedule(static)
          for (int64_t r = 0; r < int64_t(rows); ++r)
            std::memset(col + size_t(r) * columns_ + cols, 0, sizeof(bf16_t) * (columns_ - cols));
        }
        if (through_workspace && sums) copy_rows(yg + begin, plane, result, columns_, kg, cols);
        if (!through_workspace) args[DNNL_ARG_DST].set_data_handle(yg);
        mm.product.execute(strm, args);
        strm.wait();
        if (through_workspace) copy_rows(result, columns_, yg + begin, plane, kg, cols);
        if (clock && clock->piece_done(int64_t(cols))) return;
      }
    }
  }
}

// ---- The plans of every problem asked, bounded like the other plan caches ----

struct MatmulCache {
  std::mutex mutex;
  LruCache<ConvProblem, std::shared_ptr<const MatmulPlan>, ConvProblemHash> plans{
      plan_cache_capacity(std::getenv(kPlanCacheCapacityVariable))};
};

MatmulCache& matmul_cache() {
  static MatmulCache cache;
  return cache;
}

// p's plan (null: oneDNN has no blocked kernel for it), runnable or, when `runnable` is false,
// perhaps only sized. Built outside the lock: two threads may build the same plan, and either
// serves.
std::shared_ptr<const MatmulPlan> find_matmul_plan(const ConvProblem& p, bool runnable) {
  MatmulCache& cache = matmul_cache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (const auto* plan = cache.plans.get(p))
      if (!*plan || !runnable || (*plan)->runnable()) return *plan;
  }
  std::shared_ptr<const MatmulPlan> plan = MatmulPlan::build(p, runnable);
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (const auto* cached = cache.plans.get(p))
    if (*cached && (*cached)->runnable()) return *cached;
  cache.plans.put(p, plan);
  return plan;
}

class MatmulEntry final : public ConvEntry {
 public:
  // pointwise: the entry of pointwise problems (else of all others).
  MatmulEntry(const char* name, bool pointwise)
      : ConvEntry(name, miopenConvolutionFwdAlgoGEMM, miopenBFloat16), pointwise_(pointwise) {}
  std::optional<size_t> need(const ConvProblem& p) const override {
    if (p.type != type() || p.is_pointwise() != pointwise_ || !native_bf16()) return std::nullopt;
    const std::shared_ptr<const MatmulPlan> plan = find_matmul_plan(p, false);
    if (!plan) return std::nullopt;
    return plan->need();
  }
  std::shared_ptr<const ConvPlan> plan(const ConvProblem& p) const override {
    std::shared_ptr<const MatmulPlan> plan = find_matmul_plan(p, true);
    if (!plan) throw std::logic_error(std::string(name()) + " does not apply to this convolution");
    return plan;
  }

 private:
  bool pointwise_;
};

}  // namespace

const ConvEntry& gemm_bf16_matmul_entry() {
  static const MatmulEntry e("gemm_bf16_matmul", true);
  return e;
}

const ConvEntry& gemm_bf16_unfolded_matmul_entry() {
  static const MatmulEntry e("gemm_bf16_unfolded_matmul", false);
  return e;
}

}  // namespace miopen_cpu
