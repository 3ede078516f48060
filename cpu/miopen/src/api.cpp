// The C boundary: argument checks, descriptor records, problem validation and dispatch to the
// algorithms. Nothing thrown inside crosses it: every exception becomes a status.
// The library is built with hidden visibility; only the C API is exported.
#pragma GCC visibility push(default)
#include <miopen/miopen.h>
#pragma GCC visibility pop

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "conv_entry.h"
#include "conv_problem.h"
#include "find_db.h"
#include "plan_cache.h"
#include "prewarm.h"
#include "refusal.h"
#include "search.h"

using miopen_cpu::ConvProblem;
using miopen_cpu::refuse;

namespace {

// Returns from the calling API function with status, after reporting why (see refusal.h). Not
// inside a lambda, where __func__ is the lambda's.
#define REFUSE(status, ...) return refuse(status, __func__, __VA_ARGS__)
// Refuses the call with BadParm when one of the named pointers ({"name", pointer}, ...) is null.
#define REFUSE_NULL(...)                                \
  if (const char* null_arg = first_null({__VA_ARGS__})) \
  REFUSE(miopenStatusBadParm, MIOPEN_CPU_NULL_ARG, null_arg)

struct NamedPointer {
  const char* name;
  const void* value;
};

// The name of the first null pointer among args, or null when there is none.
const char* first_null(std::initializer_list<NamedPointer> args) {
  for (const NamedPointer& a : args)
    if (!a.value) return a.name;
  return nullptr;
}

// Runs body, turning every exception into a status, reported for function.
template <typename Body>
miopenStatus_t guarded(const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return refuse(miopenStatusAllocFailed, function, MIOPEN_CPU_OUT_OF_MEMORY);
  } catch (const dnnl::error& e) {
    if (e.status == dnnl_out_of_memory)
      return refuse(miopenStatusAllocFailed, function, MIOPEN_CPU_OUT_OF_MEMORY);
    return refuse(miopenStatusInternalError, function, MIOPEN_CPU_EXCEPTION, e.what());
  } catch (const std::exception& e) {
    return refuse(miopenStatusInternalError, function, MIOPEN_CPU_EXCEPTION, e.what());
  } catch (...) {
    return refuse(miopenStatusInternalError, function, MIOPEN_CPU_EXCEPTION, "unknown exception");
  }
}

// The integer a caller passed for an enumeration, read without assuming that it is one of the
// enumeration's values (loading an out-of-range value as the enumeration is undefined).
template <typename Enum>
int raw_value(const Enum& e) {
  static_assert(sizeof(Enum) == sizeof(int), "C enumerations are int-sized here");
  int value;
  std::memcpy(&value, &e, sizeof value);
  return value;
}

bool is_known_type(int type) {
  switch (type) {
    case miopenHalf:
    case miopenFloat:
    case miopenInt32:
    case miopenInt8:
    case miopenInt8x4:
    case miopenBFloat16:
      return true;
    default:
      return false;
  }
}

// The element types the convolutions compute (summing in float32 for both).
bool is_computed_type(miopenDataType_t type) {
  return type == miopenFloat || type == miopenBFloat16;
}

bool is_known_mode(int mode) { return mode >= miopenConvolution && mode <= miopenDepthwise; }

// Extent of a convolution along one axis; below 1 when the window does not fit.
int64_t conv_out_size(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dil) {
  const int64_t span = dil * (k - 1) + 1;
  const int64_t padded = in + 2 * pad;
  if (padded < span) return 0;
  return (padded - span) / stride + 1;
}

int64_t transpose_out_size(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dil) {
  return (in - 1) * stride - 2 * pad + dil * (k - 1) + 1;
}

struct OutputDims {
  int64_t n, c, h, w;
};

// Output dimensions of x convolved by w under conv; BadParm, reported for function, for a
// mismatch or an empty output.
miopenStatus_t output_dims(const char* function, const miopenConvolutionDescriptor& conv,
                           const miopenTensorDescriptor& x, const miopenTensorDescriptor& w,
                           OutputDims* out) {
  const miopenStatus_t bad = miopenStatusBadParm;
  if (!x.set) return refuse(bad, function, MIOPEN_CPU_UNSET_DESC, "input");
  if (!w.set) return refuse(bad, function, MIOPEN_CPU_UNSET_DESC, "filter");
  const int g = conv.group_count;
  if (conv.mode == miopenTranspose) {
    // Transposed filter: (input channels, output channels per group, kh, kw).
    if (w.n != x.c || w.n % g != 0)
      return refuse(bad, function, MIOPEN_CPU_TRANSPOSE_CHANNELS, w.n, x.c, g);
    *out = {x.n, int64_t(w.c) * g,
            transpose_out_size(x.h, w.h, conv.pad_h, conv.stride_h, conv.dilation_h),
            transpose_out_size(x.w, w.w, conv.pad_w, conv.stride_w, conv.dilation_w)};
  } else {
    if (int64_t(w.c) * g != x.c) return refuse(bad, function, MIOPEN_CPU_CHANNELS, w.c, g, x.c);
    if (w.n % g != 0) return refuse(bad, function, MIOPEN_CPU_GROUP_OUTPUTS, w.n, g);
    *out = {x.n, w.n, conv_out_size(x.h, w.h, conv.pad_h, conv.stride_h, conv.dilation_h),
            conv_out_size(x.w, w.w, conv.pad_w, conv.stride_w, conv.dilation_w)};
  }
  if (out->h < 1 || out->w < 1 || out->h > INT_MAX || out->w > INT_MAX || out->c > INT_MAX)
    return refuse(bad, function, MIOPEN_CPU_EMPTY_OUTPUT, (long long)out->h, (long long)out->w, x.h,
                  x.w, w.h, w.w, conv.pad_h, conv.pad_w, conv.stride_h, conv.stride_w,
                  conv.dilation_h, conv.dilation_w);
  return miopenStatusSuccess;
}

// Checks a forward problem completely and fills p; refusals are reported for function.
miopenStatus_t make_problem(const char* function, miopenHandle_t handle,
                            miopenTensorDescriptor_t xDesc, miopenTensorDescriptor_t wDesc,
                            miopenConvolutionDescriptor_t convDesc, miopenTensorDescriptor_t yDesc,
                            ConvProblem* p) {
  const miopenStatus_t bad = miopenStatusBadParm;
  if (const char* null_arg = first_null({{"handle", handle},
                                         {"xDesc", xDesc},
                                         {"wDesc", wDesc},
                                         {"convDesc", convDesc},
                                         {"yDesc", yDesc}}))
    return refuse(bad, function, MIOPEN_CPU_NULL_ARG, null_arg);
  if (!xDesc->set) return refuse(bad, function, MIOPEN_CPU_UNSET_DESC, "input");
  if (!wDesc->set) return refuse(bad, function, MIOPEN_CPU_UNSET_DESC, "filter");
  if (!yDesc->set) return refuse(bad, function, MIOPEN_CPU_UNSET_DESC, "output");
  if (!is_computed_type(xDesc->type) || !is_computed_type(wDesc->type) ||
      !is_computed_type(yDesc->type))
    return refuse(miopenStatusNotImplemented, function, MIOPEN_CPU_TYPE, xDesc->type, wDesc->type,
                  yDesc->type);
  if (wDesc->type != xDesc->type || yDesc->type != xDesc->type)
    return refuse(bad, function, MIOPEN_CPU_MIXED_TYPES, xDesc->type, wDesc->type, yDesc->type);
  if (convDesc->mode == miopenTranspose)
    return refuse(miopenStatusNotImplemented, function, MIOPEN_CPU_TRANSPOSE_MODE);
  OutputDims o{};
  if (miopenStatus_t s = output_dims(function, *convDesc, *xDesc, *wDesc, &o)) return s;
  if (o.n != yDesc->n || o.c != yDesc->c || o.h != yDesc->h || o.w != yDesc->w)
    return refuse(bad, function, MIOPEN_CPU_OUTPUT_MISMATCH, yDesc->n, yDesc->c, yDesc->h, yDesc->w,
                  (long long)o.n, (long long)o.c, (long long)o.h, (long long)o.w);
  p->type = xDesc->type;
  p->n = xDesc->n;
  p->c = xDesc->c;
  p->h = xDesc->h;
  p->w = xDesc->w;
  p->k = wDesc->n;
  p->kh = wDesc->h;
  p->kw = wDesc->w;
  p->oh = yDesc->h;
  p->ow = yDesc->w;
  p->pad_h = convDesc->pad_h;
  p->pad_w = convDesc->pad_w;
  p->stride_h = convDesc->stride_h;
  p->stride_w = convDesc->stride_w;
  p->dil_h = convDesc->dilation_h;
  p->dil_w = convDesc->dilation_w;
  p->groups = convDesc->group_count;
  return miopenStatusSuccess;
}

// The stored results that the given workspace lets run, in their stored order: what a search
// with this workspace would have timed.
std::vector<miopen_cpu::RankedResult> fitting(const std::vector<miopen_cpu::RankedResult>& stored,
                                              const miopen_cpu::SearchBuffers& b) {
  std::vector<miopen_cpu::RankedResult> out;
  for (const miopen_cpu::RankedResult& r : stored)
    if (miopen_cpu::fits_workspace(r.perf.memory, b.workspace, b.workspace_size)) out.push_back(r);
  return out;
}

// Whether some entry that DETECTOR_MIOPEN_ENTRIES allows applies to p (GEMM always does when it
// is unset).
bool any_allowed_entry_applies(const ConvProblem& p) {
  for (const miopen_cpu::ConvEntry* e : miopen_cpu::trial_order(p, miopen_cpu::allowed_entries()))
    if (e->need(p)) return true;
  return false;
}

// The search, the find database and the start-up thread meet here. The database's record of the
// problem, once checked against the library's own sizes, stands in for the search (its results
// that fit the workspace); otherwise the search runs once oneDNN's matrix-product kernels exist,
// and a search that timed every entry that applies is stored. Either way each result's entry is
// the one the forward call runs for its algorithm. The start-up thread notes the problem for the
// next process's list. With the entries restricted (DETECTOR_MIOPEN_ENTRIES), the search runs
// and nothing is read or stored.
std::vector<miopen_cpu::RankedResult> find_forward(miopen_cpu::HandleState& handle,
                                                   const ConvProblem& p,
                                                   miopen_cpu::ProblemKind kind,
                                                   const miopen_cpu::SearchBuffers& buffers) {
  // The workspace query just before, for the same problem and place, has read the record.
  std::optional<miopen_cpu::HandleState::PendingRecord> pending = std::move(handle.pending);
  handle.pending.reset();
  const miopen_cpu::EntryMask allowed = miopen_cpu::allowed_entries();
  if (allowed != miopen_cpu::kAllEntries) {
    miopen_cpu::prepare_gemm_kernels();
    return miopen_cpu::search_forward(p, buffers, allowed).ranked;
  }
  miopen_cpu::note_problem_asked(p, kind);
  std::optional<std::vector<miopen_cpu::RankedResult>> stored;
  if (pending && pending->problem == p && pending->mode == kind.mode &&
      miopen_cpu::find_db_same_place(pending->path, pending->key, p, kind))
    stored = std::move(pending->results);
  else
    stored = miopen_cpu::find_db_read(p, kind, miopen_cpu::check_record).results;
  std::vector<miopen_cpu::RankedResult> ranked;
  if (stored) {
    ranked = fitting(*stored, buffers);
  } else {
    miopen_cpu::prepare_gemm_kernels();
    miopen_cpu::SearchResult found = miopen_cpu::search_forward(p, buffers, allowed);
    if (found.complete) miopen_cpu::find_db_store(p, kind, found.ranked);
    ranked = std::move(found.ranked);
  }
  for (const miopen_cpu::RankedResult& r : ranked) miopen_cpu::choose_entry(p, *r.entry);
  return ranked;
}

// The largest need among the algorithms that apply; a record of the problem that passes the
// check gives it from its results without sizing the other algorithms (its first result's need
// is the library's own, checked). The handle keeps what the record store gave for the search
// that follows.
size_t forward_workspace_size(miopen_cpu::HandleState& handle, const ConvProblem& p,
                              miopen_cpu::ProblemKind kind) {
  handle.pending.reset();
  if (miopen_cpu::allowed_entries() != miopen_cpu::kAllEntries)
    return miopen_cpu::largest_workspace(p);
  miopen_cpu::RecordRead read = miopen_cpu::find_db_read(p, kind, miopen_cpu::check_record);
  size_t size = 0;
  if (read.results) {
    for (const miopen_cpu::RankedResult& r : *read.results) size = std::max(size, r.perf.memory);
  } else {
    size = miopen_cpu::largest_workspace(p);
  }
  handle.pending = miopen_cpu::HandleState::PendingRecord{
      p, kind.mode, std::move(read.path), std::move(read.key), std::move(read.results)};
  return size;
}

}  // namespace

extern "C" {

const char* miopenGetErrorString(miopenStatus_t error) {
  switch (error) {
    case miopenStatusSuccess:
      return "miopenStatusSuccess";
    case miopenStatusNotInitialized:
      return "miopenStatusNotInitialized";
    case miopenStatusInvalidValue:
      return "miopenStatusInvalidValue";
    case miopenStatusBadParm:
      return "miopenStatusBadParm";
    case miopenStatusAllocFailed:
      return "miopenStatusAllocFailed";
    case miopenStatusInternalError:
      return "miopenStatusInternalError";
    case miopenStatusNotImplemented:
      return "miopenStatusNotImplemented";
    case miopenStatusUnknownError:
      return "miopenStatusUnknownError";
    case miopenStatusUnsupportedOp:
      return "miopenStatusUnsupportedOp";
  }
  return "Unknown miopenStatus_t value";
}

miopenStatus_t miopenCreate(miopenHandle_t* handle) {
  REFUSE_NULL({"handle", handle});
  return guarded(__func__, [&] {
    *handle = new miopenHandle();
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenDestroy(miopenHandle_t handle) {
  REFUSE_NULL({"handle", handle});
  delete handle;
  return miopenStatusSuccess;
}

miopenStatus_t miopenSetStream(miopenHandle_t handle, miopenAcceleratorQueue_t streamID) {
  REFUSE_NULL({"handle", handle});
  handle->state.stream = streamID;
  return miopenStatusSuccess;
}

miopenStatus_t miopenGetStream(miopenHandle_t handle, miopenAcceleratorQueue_t* streamID) {
  REFUSE_NULL({"handle", handle}, {"streamID", streamID});
  *streamID = handle->state.stream;
  return miopenStatusSuccess;
}

miopenStatus_t miopenCreateTensorDescriptor(miopenTensorDescriptor_t* tensorDesc) {
  REFUSE_NULL({"tensorDesc", tensorDesc});
  return guarded(__func__, [&] {
    *tensorDesc = new miopenTensorDescriptor();
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenSet4dTensorDescriptor(miopenTensorDescriptor_t tensorDesc,
                                           miopenDataType_t dataType, int n, int c, int h, int w) {
  REFUSE_NULL({"tensorDesc", tensorDesc});
  const int type = raw_value(dataType);
  if (!is_known_type(type)) REFUSE(miopenStatusBadParm, MIOPEN_CPU_BAD_TYPE, type);
  if (n < 1 || c < 1 || h < 1 || w < 1)
    REFUSE(miopenStatusBadParm, MIOPEN_CPU_BAD_SIZES, n, c, h, w);
  // Strides are reported as int, so the whole tensor must be indexable by one (checked step by
  // step so that the products cannot overflow).
  int64_t elements = int64_t(h) * w;
  for (int64_t size : {int64_t(c), int64_t(n)}) {
    if (elements > INT_MAX) break;
    elements *= size;
  }
  if (elements > INT_MAX) REFUSE(miopenStatusBadParm, MIOPEN_CPU_TOO_LARGE, n, c, h, w);
  *tensorDesc = {true, dataType, n, c, h, w};
  return miopenStatusSuccess;
}

miopenStatus_t miopenGet4dTensorDescriptor(miopenTensorDescriptor_t tensorDesc,
                                           miopenDataType_t* dataType, int* n, int* c, int* h,
                                           int* w, int* nStride, int* cStride, int* hStride,
                                           int* wStride) {
  REFUSE_NULL({"tensorDesc", tensorDesc});
  if (!tensorDesc->set) REFUSE(miopenStatusBadParm, MIOPEN_CPU_UNSET_DESC, "tensor");
  const miopenTensorDescriptor& d = *tensorDesc;
  if (dataType) *dataType = d.type;
  if (n) *n = d.n;
  if (c) *c = d.c;
  if (h) *h = d.h;
  if (w) *w = d.w;
  if (nStride) *nStride = d.c * d.h * d.w;
  if (cStride) *cStride = d.h * d.w;
  if (hStride) *hStride = d.w;
  if (wStride) *wStride = 1;
  return miopenStatusSuccess;
}

miopenStatus_t miopenDestroyTensorDescriptor(miopenTensorDescriptor_t tensorDesc) {
  REFUSE_NULL({"tensorDesc", tensorDesc});
  delete tensorDesc;
  return miopenStatusSuccess;
}

miopenStatus_t miopenCreateConvolutionDescriptor(miopenConvolutionDescriptor_t* convDesc) {
  REFUSE_NULL({"convDesc", convDesc});
  return guarded(__func__, [&] {
    *convDesc = new miopenConvolutionDescriptor();
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenInitConvolutionDescriptor(miopenConvolutionDescriptor_t convDesc,
                                               miopenConvolutionMode_t c_mode, int pad_h, int pad_w,
                                               int stride_h, int stride_w, int dilation_h,
                                               int dilation_w) {
  REFUSE_NULL({"convDesc", convDesc});
  const int mode = raw_value(c_mode);
  if (!is_known_mode(mode)) REFUSE(miopenStatusBadParm, MIOPEN_CPU_BAD_MODE, mode);
  if (pad_h < 0 || pad_w < 0 || stride_h < 1 || stride_w < 1 || dilation_h < 1 || dilation_w < 1)
    REFUSE(miopenStatusBadParm, MIOPEN_CPU_BAD_GEOMETRY, pad_h, pad_w, stride_h, stride_w,
           dilation_h, dilation_w);
  // The group count goes back to 1: descriptors are reused, and a grouped call must not leak
  // into the next one.
  *convDesc = {c_mode, pad_h, pad_w, stride_h, stride_w, dilation_h, dilation_w, 1};
  return miopenStatusSuccess;
}

miopenStatus_t miopenSetConvolutionGroupCount(miopenConvolutionDescriptor_t convDesc,
                                              int groupCount) {
  REFUSE_NULL({"convDesc", convDesc});
  if (groupCount < 1) REFUSE(miopenStatusBadParm, MIOPEN_CPU_BAD_GROUPS, groupCount);
  convDesc->group_count = groupCount;
  return miopenStatusSuccess;
}

miopenStatus_t miopenGetConvolutionForwardOutputDim(miopenConvolutionDescriptor_t convDesc,
                                                    const miopenTensorDescriptor_t inputTensorDesc,
                                                    const miopenTensorDescriptor_t filterDesc,
                                                    int* n, int* c, int* h, int* w) {
  REFUSE_NULL({"convDesc", convDesc}, {"inputTensorDesc", inputTensorDesc},
              {"filterDesc", filterDesc});
  OutputDims o{};
  if (miopenStatus_t s = output_dims(__func__, *convDesc, *inputTensorDesc, *filterDesc, &o))
    return s;
  if (n) *n = static_cast<int>(o.n);
  if (c) *c = static_cast<int>(o.c);
  if (h) *h = static_cast<int>(o.h);
  if (w) *w = static_cast<int>(o.w);
  return miopenStatusSuccess;
}

miopenStatus_t miopenDestroyConvolutionDescriptor(miopenConvolutionDescriptor_t convDesc) {
  REFUSE_NULL({"convDesc", convDesc});
  delete convDesc;
  return miopenStatusSuccess;
}

miopenStatus_t miopenConvolutionForwardGetWorkSpaceSize(
    miopenHandle_t handle, const miopenTensorDescriptor_t wDesc,
    const miopenTensorDescriptor_t xDesc, const miopenConvolutionDescriptor_t convDesc,
    const miopenTensorDescriptor_t yDesc, size_t* workSpaceSize) {
  REFUSE_NULL({"workSpaceSize", workSpaceSize});
  ConvProblem p;
  if (miopenStatus_t s = make_problem(__func__, handle, xDesc, wDesc, convDesc, yDesc, &p))
    return s;
  return guarded(__func__, [&] {  // plans may be built here
    *workSpaceSize = forward_workspace_size(handle->state, p, {xDesc->type, convDesc->mode});
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenFindConvolutionForwardAlgorithm(
    miopenHandle_t handle, const miopenTensorDescriptor_t xDesc, const void* x,
    const miopenTensorDescriptor_t wDesc, const void* w,
    const miopenConvolutionDescriptor_t convDesc, const miopenTensorDescriptor_t yDesc, void* y,
    const int requestAlgoCount, int* returnedAlgoCount, miopenConvAlgoPerf_t* perfResults,
    void* workSpace, size_t workSpaceSize, bool exhaustiveSearch) {
  (void)exhaustiveSearch;  // every applicable algorithm is always timed
  REFUSE_NULL({"x", x}, {"w", w}, {"y", y});
  if (requestAlgoCount < 1) REFUSE(miopenStatusBadParm, MIOPEN_CPU_BAD_REQUEST, requestAlgoCount);
  REFUSE_NULL({"returnedAlgoCount", returnedAlgoCount}, {"perfResults", perfResults});
  ConvProblem p;
  if (miopenStatus_t s = make_problem(__func__, handle, xDesc, wDesc, convDesc, yDesc, &p))
    return s;
  const char* const function = __func__;  // for the refusal inside the lambda
  return guarded(function, [&] {
    const std::vector<miopen_cpu::RankedResult> ranked = find_forward(
        handle->state, p, {xDesc->type, convDesc->mode}, {x, w, y, workSpace, workSpaceSize});
    if (ranked.empty() && !any_allowed_entry_applies(p))
      return refuse(miopenStatusNotImplemented, function, MIOPEN_CPU_NO_ENTRY_ALLOWED,
                    std::getenv(miopen_cpu::kEntriesVariable));
    if (ranked.empty())
      return refuse(miopenStatusBadParm, function, MIOPEN_CPU_NO_ALGO_FITS, workSpaceSize,
                    workSpace, miopen_cpu::smallest_workspace(p));
    const int count = std::min<int>(requestAlgoCount, static_cast<int>(ranked.size()));
    for (int i = 0; i < count; ++i) perfResults[i] = ranked[size_t(i)].perf;
    *returnedAlgoCount = count;
    return miopenStatusSuccess;
  });
}

miopenStatus_t miopenConvolutionForward(miopenHandle_t handle, const void* alpha,
                                        const miopenTensorDescriptor_t xDesc, const void* x,
                                        const miopenTensorDescriptor_t wDesc, const void* w,
                                        const miopenConvolutionDescriptor_t convDesc,
                                        miopenConvFwdAlgorithm_t algo, const void* beta,
                                        const miopenTensorDescriptor_t yDesc, void* y,
                                        void* workSpace, size_t workSpaceSize) {
  REFUSE_NULL({"alpha", alpha}, {"beta", beta}, {"x", x}, {"w", w}, {"y", y});
  ConvProblem p;
  if (miopenStatus_t s = make_problem(__func__, handle, xDesc, wDesc, convDesc, yDesc, &p))
    return s;
  const int algo_id = raw_value(algo);
  if (!miopen_cpu::is_algorithm(algo_id))
    REFUSE(miopenStatusNotImplemented, MIOPEN_CPU_UNKNOWN_ALGO, algo_id);
  const char* const function = __func__;  // for the refusals inside the lambda
  return guarded(function, [&] {
    const miopen_cpu::ResolvedPlan r = miopen_cpu::resolved_plan(p, algo);
    if (!r.entry)
      return refuse(miopenStatusNotImplemented, function, MIOPEN_CPU_ALGO_NOT_APPLICABLE, algo_id);
    // A workspace smaller than the algorithm needs is a bad argument, like a wrong shape.
    if (!miopen_cpu::fits_workspace(r.need, workSpace, workSpaceSize))
      return refuse(miopenStatusBadParm, function, MIOPEN_CPU_SMALL_WORKSPACE, workSpaceSize,
                    workSpace, algo_id, r.need);
    r.plan->run(
        {x, w, y, *static_cast<const float*>(alpha), *static_cast<const float*>(beta), workSpace},
        nullptr);
    return miopenStatusSuccess;
  });
}

}  // extern "C"
