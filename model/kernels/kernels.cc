/*
 * Packed-function kernels for the graph executor: each extern "C" entry builds an Args over its
 * arguments inside guarded and hands it to one checking routine. Args splits the leading tensors
 * from the trailing integers; its checks of counts, element type, rank, contiguity and shapes
 * throw KernelError naming the kernel and the argument, and guarded turns any exception into
 * status -1 with the message set as the last error. Each routine then dispatches on the shared
 * feature-map type, float32 or bfloat16, to the ops.h loops, except convolution, which calls the
 * registered global function whose handle conv_forward caches for the process.
 */
#include "kernels.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops.h"

namespace detector::kernels {
namespace {

// Looked up by name in the global registry on the first convolution; if nothing registered it,
// every convolution call fails.
constexpr const char* kConvForward = "tvm.contrib.miopen.conv2d.forward";
// The convolution library's enum values (miopenConvolutionMode_t, miopenDataType_t).
constexpr int kConvModeConvolution = 0;
// Group mode is passed whenever groups exceeds 1, plain convolution otherwise; the data type
// follows the shared feature-map type.
constexpr int kConvModeGroup = 2;
constexpr int kDataTypeFloat = 1;
constexpr int kDataTypeBfloat16 = 5;

// The element types a feature map may have; everything else is float32.
enum class Element { kFloat32, kBfloat16 };
// What a tensor argument may hold: float32 only (biases, anchors, the head's rows, the cast's
// input) or either feature-map type.
enum class Accept { kFloat32, kFeatureMap };

// lanes == 1 refuses vector types of the same width.
bool is_float32(DLDataType t) { return t.code == kDLFloat && t.bits == 32 && t.lanes == 1; }
bool is_bfloat16(DLDataType t) { return t.code == kDLBfloat && t.bits == 16 && t.lanes == 1; }

// Messages only; any other type is shown by its raw fields.
std::string type_text(DLDataType t) {
  if (is_float32(t)) return "float32";
  if (is_bfloat16(t)) return "bfloat16";
  return "code " + std::to_string(t.code) + ", bits " + std::to_string(t.bits) + ", lanes " +
         std::to_string(t.lanes);
}

class KernelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gives '[1, 3, 640, 640]'; zero dimensions give '[]'.
std::string shape_text(const int64_t* shape, size_t ndim) {
  std::ostringstream s;
  s << "[";
  for (size_t i = 0; i < ndim; ++i) s << (i ? ", " : "") << shape[i];
  s << "]";
  return s.str();
}

std::string shape_text(const DLTensor* t) {
  return shape_text(t->shape, static_cast<size_t>(t->ndim));
}

std::string shape_text(const std::vector<int64_t>& shape) {
  return shape_text(shape.data(), shape.size());
}

// Names tensor argument i of a call with `num_tensors` tensors, as messages call it.
using NameOf = std::string (*)(int i, int num_tensors);

// The arguments of one kernel call: tensors first, then integers.
class Args {
 public:
  // The tensors are the leading run of tensor or array handles; the first other code ends it, and
  // every argument after it must be an integer, so a tensor after an integer is refused. Codes
  // tensor, tensor, int, int give 2 tensors and 2 integers. A throw here still reaches guarded,
  // since each entry builds Args inside its body.
  Args(const char* kernel, NameOf name_of, TVMValue* values, int* codes, int count)
      : kernel_(kernel), name_of_(name_of), values_(values), codes_(codes), count_(count) {
    while (num_tensors_ < count_ && (codes_[num_tensors_] == kTVMDLTensorHandle ||
                                     codes_[num_tensors_] == kTVMNDArrayHandle)) {
      ++num_tensors_;
    }
    for (int i = num_tensors_; i < count_; ++i) {
      if (codes_[i] != kTVMArgInt)
        fail("argument " + std::to_string(i) + " has type code " + std::to_string(codes_[i]) +
             ", expected a tensor or an integer");
    }
  }

  int num_tensors() const { return num_tensors_; }
  int num_ints() const { return count_ - num_tensors_; }

  // Exact counts; concat and yolo_detect, whose tensor count varies, test num_tensors and num_ints
  // themselves.
  void expect_counts(int tensors, int ints) const {
    if (num_tensors_ != tensors || num_ints() != ints) {
      fail("takes " + std::to_string(tensors) + " tensors and " + std::to_string(ints) +
           " integers, got " + std::to_string(num_tensors_) + " tensors and " +
           std::to_string(num_ints()) + " integers");
    }
  }

  // Tensor i, checked: an element type that `accept` allows, contiguous, `ndim` dimensions
  // (any when -1), non-null data unless empty.
  const DLTensor* tensor(int i, int ndim, Accept accept = Accept::kFeatureMap) const {
    const auto* t = static_cast<const DLTensor*>(values_[i].v_handle);
    // Messages only: built when a check fails.
    const auto which = [this, i] { return this->which(i); };
    if (t == nullptr) fail(which() + " is null");
    if (!is_float32(t->dtype) && (accept == Accept::kFloat32 || !is_bfloat16(t->dtype))) {
      fail(which() + " has element type " + type_text(t->dtype) + ", expected " +
           (accept == Accept::kFloat32 ? "float32" : "float32 or bfloat16"));
    }
    // -1 takes the tensor's own rank, as add and the casts do.
    if (ndim < 0) ndim = t->ndim;
    if (t->ndim != ndim) {
      fail(which() + " has shape " + shape_text(t) + ", expected " + std::to_string(ndim) +
           " dimensions");
    }
    // Walks from the last dimension, where a compact layout has stride 1, multiplying the expected
    // stride by each extent; null strides mean compact. Extents of 1 are never stepped over, so
    // their strides are ignored: [1, 16, 4, 4] needs strides 16, 4 and 1 for its last three
    // dimensions and any for the first.
    int64_t expected_stride = 1;
    for (int d = ndim - 1; d >= 0; --d) {
      if (t->shape[d] < 0) fail(which() + " has a negative extent: " + shape_text(t));
      if (t->strides != nullptr && t->shape[d] != 1 && t->strides[d] != expected_stride) {
        fail(which() + " of shape " + shape_text(t) + " is not contiguous");
      }
      expected_stride *= t->shape[d];
    }
    // After the loop expected_stride is the element count, so null data passes only for an empty
    // tensor.
    if (t->data == nullptr && expected_stride != 0) fail(which() + " has no data");
    return t;
  }

  // i counts from the first integer, not from the argument position; callers check the integer
  // count before reading.
  int64_t integer(int i) const { return values_[num_tensors_ + i].v_int64; }

  // The element type of the feature maps at `indices` (checked by `tensor`), which must all
  // have the one of the first.
  Element shared_type(const std::vector<int>& indices) const {
    // Reads dtype unchecked, so every index must already have passed tensor(), and indices must
    // not be empty.
    const auto type = [this](int i) {
      return static_cast<const DLTensor*>(values_[i].v_handle)->dtype;
    };
    const DLDataType first = type(indices.front());
    for (int i : indices) {
      // Compares bfloat16-ness only: after tensor() the other type can only be float32.
      if (!is_bfloat16(type(i)) != !is_bfloat16(first)) {
        fail(which(i) + " has element type " + type_text(type(i)) + " but " +
             which(indices.front()) + " has " + type_text(first) +
             ": the feature maps of one call share one element type");
      }
    }
    return is_bfloat16(first) ? Element::kBfloat16 : Element::kFloat32;
  }

  // Every check ends here; the message is prefixed with the kernel name, as in 'add: tensor
  // argument 1 (b) has shape ...', and guarded passes it on as the last error.
  [[noreturn]] void fail(const std::string& what) const {
    throw KernelError(std::string(kernel_) + ": " + what);
  }

  // Rank and each extent must match exactly; nothing is broadcast.
  void expect_shape(int i, const DLTensor* t, const std::vector<int64_t>& shape) const {
    bool same = t->ndim == static_cast<int>(shape.size());
    for (int d = 0; same && d < t->ndim; ++d) same = t->shape[d] == shape[d];
    if (!same) fail(which(i) + " has shape " + shape_text(t) + ", expected " + shape_text(shape));
  }

 private:
  // "tensor argument 3 (y)": the position in the call and the kernel's name for it.
  std::string which(int i) const {
    return "tensor argument " + std::to_string(i) + " (" + name_of_(i, num_tensors_) + ")";
  }

  // values_ and codes_ point into the caller's arrays and are valid only during the call.
  const char* kernel_;
  NameOf name_of_;
  TVMValue* values_;
  int* codes_;
  int count_;
  int num_tensors_ = 0;
};

// The names of the tensor arguments, kernel by kernel (built only for a message).
std::string conv_name(int i, int) { return i < 4 ? std::string(1, "xwby"[i]) : "?"; }
std::string add_name(int i, int) { return i < 3 ? std::string(1, "aby"[i]) : "?"; }
std::string x_y_name(int i, int) { return i == 0 ? "x" : "y"; }
// The sources are x0 to x(n-2); the last tensor is y.
std::string concat_name(int i, int n) { return i < n - 1 ? "x" + std::to_string(i) : "y"; }
std::string yolo_name(int i, int n) {
  // Heads p0 to p(n-3), then anchors, then y, the order yolo_detect takes.
  return i < n - 2 ? "p" + std::to_string(i) : i == n - 2 ? "anchors" : "y";
}

// Adds byte_offset to the data pointer; the element type defaults to float.
template <typename T = float>
T* data_of(const DLTensor* t) {
  return reinterpret_cast<T*>(static_cast<char*>(t->data) + t->byte_offset);
}

// Runs body, turning an exception into the packed convention's error status.
template <typename Body>
int guarded(Body body) {
  // No exception escapes into the C caller: each becomes -1 with its message set as the last
  // error, and a normal return is 0.
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    TVMAPISetLastError(e.what());
  } catch (...) {
    TVMAPISetLastError("kernel failed with an unknown exception");
  }
  return -1;
}

// The registered convolution, looked up on first use and kept: the registry does not drop
// entries, so the handle stays valid for the process's life.
TVMFunctionHandle conv_forward(const Args& args) {
  // Threads racing on the first call may each look the function up; compare_exchange keeps the
  // first stored handle, and a loser frees its own and uses that one, so one handle stays cached.
  static std::atomic<TVMFunctionHandle> cached{nullptr};
  TVMFunctionHandle f = cached.load(std::memory_order_acquire);
  if (f == nullptr) {
    if (TVMFuncGetGlobal(kConvForward, &f) != 0) args.fail(TVMGetLastError());
    if (f == nullptr) {
      args.fail(std::string("the global function \"") + kConvForward + "\" is not registered");
    }
    TVMFunctionHandle expected = nullptr;
    if (!cached.compare_exchange_strong(expected, f)) {
      TVMFuncFree(f);
      f = expected;
    }
  }
  return f;
}

// The convolution's integers: pad_h, pad_w, stride_h, stride_w, dilation_h, dilation_w, groups.
using ConvParams = std::array<int64_t, 7>;

// Reads the seven integers in ConvParams order. Pads may be 0; strides, dilations and groups must
// be at least 1; all must fit in int32.
ConvParams conv_params(const Args& args) {
  static const char* const kNames[7] = {"pad_h",      "pad_w",      "stride_h", "stride_w",
                                        "dilation_h", "dilation_w", "groups"};
  ConvParams p;
  for (int i = 0; i < 7; ++i) {
    p[i] = args.integer(i);
    const int64_t lowest = i < 2 ? 0 : 1;
    if (p[i] < lowest || p[i] > INT32_MAX) {
      args.fail(std::string(kNames[i]) + " is " + std::to_string(p[i]));
    }
  }
  return p;
}

// Weights and bias that fit the input, and the output of the shape the convolution gives.
void check_conv_shapes(const Args& args, const DLTensor* x, const DLTensor* w, const DLTensor* b,
                       const DLTensor* y, const ConvParams& p) {
  // The weights are K x (C / groups) x R x S: K must split evenly into the groups, and the input's
  // C must equal groups times the weights' second extent.
  const int64_t groups = p[6];
  const int64_t k = w->shape[0];
  if (k % groups != 0 || x->shape[1] != w->shape[1] * groups) {
    args.fail("input " + shape_text(x) + " and weights " + shape_text(w) +
              " do not match with groups " + std::to_string(groups));
  }
  args.expect_shape(2, b, {k});
  int64_t out[2];
  for (int d = 0; d < 2; ++d) {
    // (H + 2 pad - dilation (R - 1) - 1) / stride + 1: a 640-high input, a 6-high window, stride
    // 2, pad 2, dilation 1 gives (640 + 4 - 5 - 1) / 2 + 1 = 320. A negative numerator means the
    // window does not fit even once.
    const int64_t extent = x->shape[2 + d] + 2 * p[d] - p[4 + d] * (w->shape[2 + d] - 1) - 1;
    if (extent < 0) args.fail("the window is larger than the padded input " + shape_text(x));
    out[d] = extent / p[2 + d] + 1;
  }
  args.expect_shape(3, y, {x->shape[0], k, out[0], out[1]});
  // The convolution reads only data pointers, so views with an offset cannot be passed on.
  for (const DLTensor* t : {x, w, y}) {
    // The bias is read here through data_of, which applies its offset, so only x, w and y are held
    // to 0.
    if (t->byte_offset != 0) args.fail("convolution tensors must have byte_offset 0");
  }
}

// y = conv(x, w) through the registered convolution, with its twelve arguments.
void call_conv_forward(const Args& args, const DLTensor* x, const DLTensor* w, const DLTensor* y,
                       const ConvParams& p, Element type) {
  // Nine integers then three tensors, in the order the routine takes them: mode, data type, two
  // pads, two strides, two dilations, groups, then x, the weights and y.
  const int64_t groups = p[6];
  TVMValue values[12];
  int codes[12];
  const int64_t ints[9] = {groups > 1 ? kConvModeGroup : kConvModeConvolution,
                           type == Element::kBfloat16 ? kDataTypeBfloat16 : kDataTypeFloat,
                           p[0],
                           p[1],
                           p[2],
                           p[3],
                           p[4],
                           p[5],
                           groups};
  for (int i = 0; i < 9; ++i) {
    values[i].v_int64 = ints[i];
    codes[i] = kTVMArgInt;
  }
  // The convolution routine takes the filter's second shape entry as the total input channel
  // count and divides it by the group count itself; the weights stay K x (C / groups) x R x S.
  const int64_t routine_w_shape[4] = {w->shape[0], x->shape[1], w->shape[2], w->shape[3]};
  // A copy of the descriptor carrying the reported shape: with groups 2, 64 input channels and
  // weights [64, 32, 3, 3] the routine sees [64, 64, 3, 3]. Data and dtype are kept; strides are
  // cleared because the original ones describe the real shape.
  DLTensor routine_w = *w;
  routine_w.shape = const_cast<int64_t*>(routine_w_shape);
  routine_w.strides = nullptr;
  const DLTensor* tensors[3] = {x, &routine_w, y};
  for (int i = 0; i < 3; ++i) {
    values[9 + i].v_handle = const_cast<DLTensor*>(tensors[i]);
    codes[9 + i] = kTVMDLTensorHandle;
  }
  TVMValue ret;
  int ret_code = kTVMNullptr;
  // The routine's return value is unused; only the status counts.
  if (TVMFuncCall(conv_forward(args), values, codes, 12, &ret, &ret_code) != 0) {
    args.fail(TVMGetLastError());
  }
}

// The bias stays float32 for either feature-map type. Every check runs before the convolution
// writes y; bias_act then adds the bias, and SiLU for the silu entry, to y in place over batch x
// channels planes.
void conv2d_bias_act(const Args& args, bool silu) {
  args.expect_counts(4, 7);
  const DLTensor* x = args.tensor(0, 4);
  const DLTensor* w = args.tensor(1, 4);
  const DLTensor* b = args.tensor(2, 1, Accept::kFloat32);
  const DLTensor* y = args.tensor(3, 4);
  const Element type = args.shared_type({0, 1, 3});
  const ConvParams p = conv_params(args);
  check_conv_shapes(args, x, w, b, y, p);
  call_conv_forward(args, x, w, y, p, type);
  const int64_t batch = y->shape[0], channels = w->shape[0], plane = y->shape[2] * y->shape[3];
  if (type == Element::kBfloat16) {
    bias_act(data_of<bfloat16>(y), data_of(b), batch, channels, plane, silu);
  } else {
    bias_act(data_of(y), data_of(b), batch, channels, plane, silu);
  }
}

// Rank 0 gives 1; a zero extent gives 0.
int64_t num_elements(const DLTensor* t) {
  int64_t n = 1;
  for (int d = 0; d < t->ndim; ++d) n *= t->shape[d];
  return n;
}

// Any rank; b and y must have a's exact shape and the same element type.
void add_tensors(const Args& args) {
  args.expect_counts(3, 0);
  const DLTensor* a = args.tensor(0, -1);
  const DLTensor* b = args.tensor(1, -1);
  const DLTensor* y = args.tensor(2, -1);
  const Element type = args.shared_type({0, 1, 2});
  const std::vector<int64_t> shape(a->shape, a->shape + a->ndim);
  args.expect_shape(1, b, shape);
  args.expect_shape(2, y, shape);
  if (type == Element::kBfloat16) {
    add(data_of<bfloat16>(a), data_of<bfloat16>(b), data_of<bfloat16>(y), num_elements(a));
  } else {
    add(data_of(a), data_of(b), data_of(y), num_elements(a));
  }
}

// y = x cast to the type `to`: x of the other type, y of `to`, the same shape.
void cast_tensors(const Args& args, Element to) {
  args.expect_counts(2, 0);
  const DLTensor* x = args.tensor(0, -1);
  const DLTensor* y = args.tensor(1, -1);
  const bool to_bfloat16 = to == Element::kBfloat16;
  for (int i = 0; i < 2; ++i) {
    const DLDataType type = (i == 0 ? x : y)->dtype;
    // tensor() allowed either type; this narrows it, so x must be the type being left and y the
    // target: cast_bfloat16 takes float32 x and bfloat16 y. The message names the opposite of the
    // type found.
    if (is_bfloat16(type) != (to_bfloat16 == (i == 1))) {
      args.fail(std::string("tensor argument ") + std::to_string(i) + (i == 0 ? " (x)" : " (y)") +
                " has element type " + type_text(type) + ", expected " +
                (is_bfloat16(type) ? "float32" : "bfloat16"));
    }
  }
  args.expect_shape(1, y, std::vector<int64_t>(x->shape, x->shape + x->ndim));
  if (to_bfloat16) {
    cast_bfloat16(data_of(x), data_of<bfloat16>(y), num_elements(x));
  } else {
    cast_float32(data_of<bfloat16>(x), data_of(y), num_elements(x));
  }
}

// Source pointers go with their channel counts; batch and plane size come from y, which every
// source shares.
template <typename T>
void concat_as(const std::vector<const DLTensor*>& xs, const std::vector<int64_t>& channels,
               const DLTensor* y) {
  std::vector<const T*> srcs;
  for (const DLTensor* x : xs) srcs.push_back(data_of<T>(x));
  concat(srcs.data(), channels.data(), static_cast<int>(xs.size()), data_of<T>(y), y->shape[0],
         y->shape[2] * y->shape[3]);
}

void concat_tensors(const Args& args) {
  const int num_srcs = args.num_tensors() - 1;
  if (num_srcs < 1 || args.num_ints() != 0) {
    args.fail("takes one or more input tensors, one output tensor and no integers, got " +
              std::to_string(args.num_tensors()) + " tensors and " +
              std::to_string(args.num_ints()) + " integers");
  }
  // y is the last tensor and is checked first so its batch, height and width can be demanded of
  // every source.
  const DLTensor* y = args.tensor(num_srcs, 4);
  std::vector<const DLTensor*> xs(num_srcs);
  std::vector<int64_t> channels(num_srcs);
  // The indices of all sources and of y, so the type check covers the output too.
  std::vector<int> maps(num_srcs + 1);
  for (int i = 0; i <= num_srcs; ++i) maps[i] = i;
  int64_t total = 0;
  for (int i = 0; i < num_srcs; ++i) {
    xs[i] = args.tensor(i, 4);
    channels[i] = xs[i]->shape[1];
    args.expect_shape(i, xs[i], {y->shape[0], channels[i], y->shape[2], y->shape[3]});
    total += channels[i];
  }
  const Element type = args.shared_type(maps);
  // y's channels must be the sum, 32 + 32 = 64 for two 32-channel sources.
  args.expect_shape(num_srcs, y, {y->shape[0], total, y->shape[2], y->shape[3]});
  if (type == Element::kBfloat16) {
    concat_as<bfloat16>(xs, channels, y);
  } else {
    concat_as<float>(xs, channels, y);
  }
}

void max_pool_tensors(const Args& args) {
  args.expect_counts(2, 3);
  const DLTensor* x = args.tensor(0, 4);
  const DLTensor* y = args.tensor(1, 4);
  const Element type = args.shared_type({0, 1});
  const int64_t kernel = args.integer(0), stride = args.integer(1), pad = args.integer(2);
  if (kernel < 1 || kernel > INT32_MAX) args.fail("kernel is " + std::to_string(kernel));
  if (stride < 1 || stride > INT32_MAX) args.fail("stride is " + std::to_string(stride));
  // A window made only of padding would have no maximum.
  if (pad < 0 || 2 * pad > kernel) {
    args.fail("pad is " + std::to_string(pad) + " with kernel " + std::to_string(kernel) +
              " (needs 0 <= 2 pad <= kernel)");
  }
  int64_t out[2];
  for (int d = 0; d < 2; ++d) {
    // With the SPPF's kernel 5, stride 1 and pad 2, a 20 x 20 input gives (20 + 4 - 5) / 1 + 1 =
    // 20, the same size.
    const int64_t extent = x->shape[2 + d] + 2 * pad - kernel;
    if (extent < 0) args.fail("the window is larger than the padded input " + shape_text(x));
    out[d] = extent / stride + 1;
  }
  args.expect_shape(1, y, {x->shape[0], x->shape[1], out[0], out[1]});
  // Batch and channels go as one plane count, so each plane is pooled on its own.
  const auto pool = [&](auto* src, auto* dst) {
    max_pool2d(src, dst, x->shape[0] * x->shape[1], x->shape[2], x->shape[3],
               static_cast<int>(kernel), static_cast<int>(stride), static_cast<int>(pad), out[0],
               out[1]);
  };
  if (type == Element::kBfloat16) {
    pool(data_of<bfloat16>(x), data_of<bfloat16>(y));
  } else {
    pool(data_of(x), data_of(y));
  }
}

void upsample_tensors(const Args& args) {
  args.expect_counts(2, 1);
  const DLTensor* x = args.tensor(0, 4);
  const DLTensor* y = args.tensor(1, 4);
  const Element type = args.shared_type({0, 1});
  const int64_t scale = args.integer(0);
  if (scale < 1 || scale > 1024) args.fail("scale is " + std::to_string(scale));
  // Exactly scale times larger in height and width: 20 x 20 with scale 2 must give 40 x 40.
  args.expect_shape(1, y, {x->shape[0], x->shape[1], x->shape[2] * scale, x->shape[3] * scale});
  const auto upsample = [&](auto* src, auto* dst) {
    upsample_nearest(src, dst, x->shape[0] * x->shape[1], x->shape[2], x->shape[3],
                     static_cast<int>(scale));
  };
  if (type == Element::kBfloat16) {
    upsample(data_of<bfloat16>(x), data_of<bfloat16>(y));
  } else {
    upsample(data_of(x), data_of(y));
  }
}

void yolo_detect_tensors(const Args& args) {
  // Arguments: L heads, anchors [L, A, 2] and y [N, rows, 5 + classes], the last two float32; then
  // num_classes and one stride for each level.
  const int levels = args.num_tensors() - 2;
  if (levels < 1 || args.num_ints() != levels + 1) {
    args.fail("takes L head tensors, the anchors, the output and L + 1 integers (L >= 1), got " +
              std::to_string(args.num_tensors()) + " tensors and " +
              std::to_string(args.num_ints()) + " integers");
  }
  const DLTensor* anchors = args.tensor(levels, 3, Accept::kFloat32);
  const DLTensor* y = args.tensor(levels + 1, 3, Accept::kFloat32);
  const int64_t num_classes = args.integer(0);
  // The cap keeps 5 + num_classes within int, the type yolo_level takes.
  if (num_classes < 0 || num_classes > INT32_MAX - 5) {
    args.fail("num_classes is " + std::to_string(num_classes));
  }
  const int64_t num_anchors = anchors->shape[1];
  args.expect_shape(levels, anchors, {levels, num_anchors, 2});
  const int64_t outputs = 5 + num_classes;
  const int64_t batch = y->shape[0];
  std::vector<const DLTensor*> heads(levels);
  std::vector<int> head_indices(levels);
  int64_t rows = 0;
  for (int l = 0; l < levels; ++l) {
    const DLTensor* p = heads[l] = args.tensor(l, 4);
    head_indices[l] = l;
    // Each head has A x (5 + classes) channels, 3 x 85 = 255 for 3 anchors and 80 classes, and y's
    // batch.
    args.expect_shape(l, p, {batch, num_anchors * outputs, p->shape[2], p->shape[3]});
    const int64_t stride = args.integer(1 + l);
    if (stride < 1 || stride > INT32_MAX) {
      args.fail("stride" + std::to_string(l) + " is " + std::to_string(stride));
    }
    // rows sums A x H x W over the levels: 3 anchors on 80 x 80, 40 x 40 and 20 x 20 give 3 x
    // (6400 + 1600 + 400) = 25200.
    rows += num_anchors * p->shape[2] * p->shape[3];
  }
  const Element type = args.shared_type(head_indices);
  args.expect_shape(levels + 1, y, {batch, rows, outputs});
  // Each level writes its rows from offset, after those of the levels before it, in argument
  // order.
  int64_t offset = 0;
  for (int l = 0; l < levels; ++l) {
    const DLTensor* p = heads[l];
    const auto level = [&](auto* src) {
      // The anchors of level l start 2A floats further on than those of level l - 1.
      yolo_level(src, data_of(anchors) + l * num_anchors * 2, static_cast<int>(num_anchors),
                 static_cast<int>(num_classes), batch, p->shape[2], p->shape[3],
                 static_cast<int>(args.integer(1 + l)), data_of(y), rows, offset);
    };
    if (type == Element::kBfloat16) {
      level(data_of<bfloat16>(p));
    } else {
      level(data_of(p));
    }
    offset += num_anchors * p->shape[2] * p->shape[3];
  }
}

}  // namespace
}  // namespace detector::kernels

using detector::kernels::Args;
using detector::kernels::guarded;

extern "C" {

// Each entry ignores the return slots and passes a naming function that is called only to build
// messages.
int conv2d_bias_silu(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  return guarded([&] {
    const Args a("conv2d_bias_silu", detector::kernels::conv_name, args, type_codes, num_args);
    detector::kernels::conv2d_bias_act(a, true);
  });
}

// The same convolution without the activation.
int conv2d_bias(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  return guarded([&] {
    const Args a("conv2d_bias", detector::kernels::conv_name, args, type_codes, num_args);
    detector::kernels::conv2d_bias_act(a, false);
  });
}

int add(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  return guarded([&] {
    const Args a("add", detector::kernels::add_name, args, type_codes, num_args);
    detector::kernels::add_tensors(a);
  });
}

int concat(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  return guarded([&] {
    const Args a("concat", detector::kernels::concat_name, args, type_codes, num_args);
    detector::kernels::concat_tensors(a);
  });
}

int max_pool2d(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  return guarded([&] {
    const Args a("max_pool2d", detector::kernels::x_y_name, args, type_codes, num_args);
    detector::kernels::max_pool_tensors(a);
  });
}

int upsample_nearest(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  return guarded([&] {
    const Args a("upsample_nearest", detector::kernels::x_y_name, args, type_codes, num_args);
    detector::kernels::upsample_tensors(a);
  });
}

int yolo_detect(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  return guarded([&] {
    const Args a("yolo_detect", detector::kernels::yolo_name, args, type_codes, num_args);
    detector::kernels::yolo_detect_tensors(a);
  });
}

// x float32 and y bfloat16, checked in cast_tensors.
int cast_bfloat16(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  return guarded([&] {
    const Args a("cast_bfloat16", detector::kernels::x_y_name, args, type_codes, num_args);
    detector::kernels::cast_tensors(a, detector::kernels::Element::kBfloat16);
  });
}

// The reverse: x bfloat16, y float32.
int cast_float32(TVMValue* args, int* type_codes, int num_args, TVMValue*, int*, void*) {
  return guarded([&] {
    const Args a("cast_float32", detector::kernels::x_y_name, args, type_codes, num_args);
    detector::kernels::cast_tensors(a, detector::kernels::Element::kFloat32);
  });
}

}  // extern "C"
