// The ordered list of entries, the setting that restricts it, the trial order, the algorithms'
// workspace needs, and the problem's hash for per-shape caches.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "conv_entry.h"
#include "entry_names.h"

namespace miopen_cpu {

bool ConvProblem::operator==(const ConvProblem& o) const {
  return type == o.type && n == o.n && c == o.c && h == o.h && w == o.w && k == o.k && kh == o.kh &&
         kw == o.kw && oh == o.oh && ow == o.ow && pad_h == o.pad_h && pad_w == o.pad_w &&
         stride_h == o.stride_h && stride_w == o.stride_w && dil_h == o.dil_h && dil_w == o.dil_w &&
         groups == o.groups;
}

size_t ConvProblemHash::operator()(const ConvProblem& p) const {
  size_t seed = std::hash<int>()(int(p.type));
  for (int v : {p.n, p.c, p.h, p.w, p.k, p.kh, p.kw, p.oh, p.ow, p.pad_h, p.pad_w, p.stride_h,
                p.stride_w, p.dil_h, p.dil_w, p.groups})
    seed ^= std::hash<int>()(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

namespace {

int position(const ConvEntry& e) {
  const auto& list = conv_entries();
  return int(std::find(list.begin(), list.end(), &e) - list.begin());
}

}  // namespace

const std::vector<const ConvEntry*>& conv_entries() {
  static const std::vector<const ConvEntry*> list = [] {
    std::vector<const ConvEntry*> l = {
        &direct_f32_entry(),          &direct_bf16_entry(),
        &direct_bf16_as_f32_entry(),  &gemm_f32_entry(),
        &gemm_bf16_pointwise_entry(), &gemm_bf16_unfolded_entry(),
        &gemm_bf16_matmul_entry(),    &gemm_bf16_unfolded_matmul_entry(),
        &gemm_bf16_as_f32_entry(),    &winograd_f32_entry(),
        &winograd_bf16_as_f32_entry()};
    // The table that tests and records go by must say the same.
    bool same = l.size() == std::size(kEntryNames);
    for (size_t i = 0; same && i < l.size(); ++i)
      same = std::string_view(l[i]->name()) == kEntryNames[i].name &&
             l[i]->algo() == kEntryNames[i].algo && l[i]->type() == kEntryNames[i].type;
    if (!same) throw std::logic_error("the entry list differs from entry_names.h");
    return l;
  }();
  static_assert(sizeof(EntryMask) * 8 >= std::size(kEntryNames), "one bit per entry");
  return list;
}

const ConvEntry* find_entry(std::string_view name) {
  for (const ConvEntry* e : conv_entries())
    if (name == e->name()) return e;
  return nullptr;
}

bool is_algorithm(int value) {
  for (const ConvEntry* e : conv_entries())
    if (int(e->algo()) == value) return true;
  return false;
}

EntryMask allowed_entries() {
  const char* v = std::getenv(kEntriesVariable);
  if (!v || !*v) return kAllEntries;
  EntryMask mask = 0;
  std::string_view rest(v);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (const ConvEntry* e = find_entry(rest.substr(0, comma)))
      mask |= EntryMask(1) << position(*e);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return mask;
}

bool allows(EntryMask mask, const ConvEntry& e) { return (mask >> position(e)) & 1; }

std::vector<const ConvEntry*> trial_order(const ConvProblem& p, EntryMask mask) {
  // A pointwise problem is a plain matrix product for GEMM (nothing to unfold), which usually
  // wins it; any other goes to Direct first, which usually wins or comes close. Every later
  // trial stops once past the best time so far (GEMM after a block, Direct and Winograd in bands
  // after a band). Within an algorithm, the list's order: native before widened.
  const miopenConvFwdAlgorithm_t pointwise[] = {miopenConvolutionFwdAlgoGEMM,
                                                miopenConvolutionFwdAlgoDirect,
                                                miopenConvolutionFwdAlgoWinograd};
  const miopenConvFwdAlgorithm_t other[] = {miopenConvolutionFwdAlgoDirect,
                                            miopenConvolutionFwdAlgoWinograd,
                                            miopenConvolutionFwdAlgoGEMM};
  std::vector<const ConvEntry*> order;
  for (miopenConvFwdAlgorithm_t algo : p.is_pointwise() ? pointwise : other)
    for (const ConvEntry* e : conv_entries())
      if (e->algo() == algo && e->type() == p.type && allows(mask, *e)) order.push_back(e);
  return order;
}

std::optional<size_t> algorithm_need(const ConvProblem& p, miopenConvFwdAlgorithm_t algo) {
  std::optional<size_t> need;
  bool applies = false;
  for (const ConvEntry* e : conv_entries()) {
    if (e->algo() != algo) continue;
    if (const std::optional<size_t> n = e->need(p.with_type(e->type()))) {
      need = std::max(need.value_or(0), *n);
      applies = applies || e->type() == p.type;
    }
  }
  if (!applies) return std::nullopt;
  return need;
}

}  // namespace miopen_cpu
