// A small YOLOv5-style training checkpoint made from nothing, laid out as torch.save writes
// one: Conv, Conv, C3, SPPF, Upsample, Concat and a two-level Detect over a few channels.
// Tests change one value at a time (a class count, a tensor's offset, a storage's size)
// through its options; the fuzz target's seed corpus is its default.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pickle_writer.h"
#include "test_util.h"

namespace model_compiler_test {

// One tensor of the checkpoint and its storage, as the pickle declares them. `zeros`
// replaces the storage's `data` by that many zero bytes, written deflated.
struct SyntheticTensor {
  std::string name;  // module path and attribute, e.g. "model.0.conv.weight"
  std::string storage_class = "FloatStorage";
  // Storage key, also the entry's name under synthetic/data/; tensor() sets it to the tensor's
  // index, so each tensor has its own storage unless `edit` makes two keys equal.
  std::string key;
  // Element count declared for the storage in the pickle; it need not match the size of `data`
  // once `edit` has changed either.
  int64_t storage_numel = 0;
  // Storage offset in elements, as passed to the tensor's rebuild call.
  int64_t offset = 0;
  // Row-major by default: shape {2, 3, 4} gets stride {12, 4, 1}.
  std::vector<int64_t> shape, stride;
  std::string data;
  // When nonzero, synthetic_checkpoint writes this many zeros, deflated, in place of `data`.
  uint64_t zeros = 0;
};

struct SyntheticOptions {
  int64_t classes = 2;          // Detect's nc
  int64_t anchors = 1;          // Detect's na
  // Default is 1 x (5 + 2) = 7 channels.
  int64_t head_channels = -1;   // output channels of the head convolutions; -1: na x (5 + nc)
  double upsample_scale = 2.0;  // Upsample's scale_factor
  // When it has more than one element, only the first two are written.
  std::vector<int64_t> detect_from{5, 3};  // Detect's 'from' in the architecture
  // For 3 the pickle gets "(((lll": three marks, then three LIST opcodes, each wrapping the list
  // before it.
  int64_t nesting = 0;  // depth of nested lists stored as an attribute of the model
  std::function<void(SyntheticTensor&)> edit;  // called on every tensor before it is written
  // More attributes of the model (e.g. "names"), each written by its own function.
  std::vector<std::pair<std::string, std::function<void(model_compiler::Pickle&)>>>
      model_attributes;
};

namespace synthetic_detail {

using model_compiler::Pickle;
// A value of the tree to pickle: something that writes its own opcodes.
using Emit = std::function<void(Pickle&)>;
using Entries = std::vector<std::pair<std::string, Emit>>;

// Always eight bytes, whatever the magnitude: -1 becomes 0x8a 0x08 followed by eight 0xff bytes.
inline Emit integer(int64_t v) {
  return [v](Pickle& p) {
    p.op(0x8a).op(8);  // LONG1 of 8 bytes, little-endian two's complement
    for (int i = 0; i < 8; ++i) p.op(uint8_t(uint64_t(v) >> (8 * i)));
  };
}
// BINFLOAT takes the IEEE double big-endian, so the bytes go out from the most significant down.
inline Emit real(double v) {
  return [v](Pickle& p) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    p.op('G');
    for (int i = 7; i >= 0; --i) p.op(uint8_t(bits >> (8 * i)));
  };
}
inline Emit text(const std::string& s) {
  return [s](Pickle& p) { p.str(s); };
}
// NEWTRUE or NEWFALSE.
inline Emit boolean(bool b) {
  return [b](Pickle& p) { p.op(b ? 0x88 : 0x89); };
}
inline Emit none() {
  return [](Pickle& p) { p.op('N'); };
}
// MARK, the items, then LIST ('l') or TUPLE ('t'), which gathers everything pushed since the mark;
// no items give an empty list or tuple.
inline Emit sequence(std::vector<Emit> items, char close) {
  return [items, close](Pickle& p) {
    p.mark();
    for (const Emit& e : items) e(p);
    p.op(uint8_t(close));
  };
}
inline Emit list(std::vector<Emit> items) { return sequence(std::move(items), 'l'); }
inline Emit tuple(std::vector<Emit> items) { return sequence(std::move(items), 't'); }
inline Emit ints(const std::vector<int64_t>& v) {
  std::vector<Emit> items;
  for (int64_t i : v) items.push_back(integer(i));
  return tuple(items);
}
// A dict (plain) or an OrderedDict with string keys.
inline Emit dict(Entries entries, bool ordered = false) {
  // EMPTY_DICT (or the OrderedDict that Pickle::ordered_dict pushes), then MARK, key-value pairs
  // and SETITEMS, so entries keep their order.
  return [entries, ordered](Pickle& p) {
    if (ordered)
      p.ordered_dict();
    else
      p.op('}');
    p.mark();
    for (const auto& [k, v] : entries) {
      p.str(k);
      v(p);
    }
    p.op('u');
  };
}
// An instance of `module.name` whose __dict__ is `state`.
inline Emit object(const std::string& module, const std::string& name, Entries state) {
  // GLOBAL of the class, EMPTY_TUPLE and NEWOBJ make a bare instance; BUILD then sets its __dict__
  // from the dict pushed in between.
  return [=](Pickle& p) {
    p.global(module, name).op(')').op(0x81);
    dict(state)(p);
    p.op('b');
  };
}

// Every tensor() call records a SyntheticTensor, and pickle() makes all of them, so tensors() is
// only complete after pickle() has run.
class Builder {
 public:
  explicit Builder(const SyntheticOptions& o) : o_(o) {}

  // A float tensor of `shape`, contiguous, in its own storage of small distinct values
  // (or of `values` when given).
  Emit tensor(const std::string& name, std::vector<int64_t> shape,
              const std::string& storage_class = "FloatStorage",
              const std::vector<float>& values = {}) {
    SyntheticTensor t;
    t.name = name;
    t.storage_class = storage_class;
    t.key = std::to_string(tensors_.size());
    t.shape = shape;
    // Strides are filled from the last dimension: shape {8, 4, 1, 1} gives stride {4, 1, 1, 1} and
    // n = 32; an empty shape gives a single element.
    t.stride.assign(shape.size(), 1);
    int64_t n = 1;
    for (size_t d = shape.size(); d-- > 0;) {
      t.stride[d] = n;
      n *= shape[d];
    }
    t.storage_numel = n;
    // Element size from the storage class: 2 for half, 8 for long, 4 otherwise.
    const int esize = storage_class == "HalfStorage" ? 2 : storage_class == "LongStorage" ? 8 : 4;
    for (int64_t i = 0; i < n; ++i) {
      if (esize == 2) {
        const uint16_t h = uint16_t(0x3c00 + (i % 17) * 8);  // about 1.0 to 1.1
        t.data.append(reinterpret_cast<const char*>(&h), 2);
      } else if (esize == 8) {
        const int64_t v = i;
        t.data.append(reinterpret_cast<const char*>(&v), 8);
      } else {
        // `values` must hold at least n floats; the default cycles over 13 values, 0.5 at i = 0,
        // about 0.769 at i = 1.
        const float v = values.empty() ? 0.5f + float((i * 7) % 13) / 26.0f : values[size_t(i)];
        t.data.append(reinterpret_cast<const char*>(&v), 4);
      }
    }
    // The edit runs after the data is filled and before the tensor is recorded and captured, so a
    // change reaches both the pickle and the zip entry.
    if (o_.edit) o_.edit(t);
    tensors_.push_back(t);
    // Captures `t` by value: later edits to tensors_ do not change what the pickle says.
    return [t](Pickle& p) {
      p.global("torch._utils", "_rebuild_tensor_v2").mark();
      // The persistent id tuple ('storage', class, key, 'cpu', numel); BINPERSID ('Q') hands it to
      // the loader, which finds the storage by key.
      p.mark().str("storage").global("torch", t.storage_class).str(t.key).str("cpu");
      integer(t.storage_numel)(p);
      p.op('t').op('Q');
      integer(t.offset)(p);
      ints(t.shape)(p);
      ints(t.stride)(p);
      // Arguments end with requires_grad False and an empty OrderedDict of hooks; TUPLE and REDUCE
      // then call _rebuild_tensor_v2(storage, offset, shape, stride, ...).
      p.op(0x89).ordered_dict().op('t').op('R');
    };
  }

  // The state every module gets: training false and OrderedDicts of parameters, buffers and
  // children, followed by `attrs` in order.
  Emit module(const std::string& cls, Entries attrs, Entries params = {}, Entries buffers = {},
              Entries children = {}) {
    // Splits at the last dot: "torch.nn.modules.conv.Conv2d" gives module "torch.nn.modules.conv"
    // and name "Conv2d".
    const size_t dot = cls.rfind('.');
    Entries state{{"training", boolean(false)},
                  {"_parameters", dict(params, true)},
                  {"_buffers", dict(buffers, true)},
                  {"_modules", dict(children, true)}};
    state.insert(state.end(), attrs.begin(), attrs.end());
    return object(cls.substr(0, dot), cls.substr(dot + 1), state);
  }

  // Padding is k / 2: 1 for a 3 x 3 kernel, 0 for 1 x 1.
  Emit conv2d(const std::string& path, int64_t in, int64_t out, int64_t k, int64_t s, bool bias,
              const std::string& storage_class = "FloatStorage") {
    Entries params{{"weight", tensor(path + ".weight", {out, in, k, k}, storage_class)},
                   {"bias", bias ? tensor(path + ".bias", {out}) : none()}};
    return module("torch.nn.modules.conv.Conv2d",
                  {{"in_channels", integer(in)},
                   {"out_channels", integer(out)},
                   {"kernel_size", ints({k, k})},
                   {"stride", ints({s, s})},
                   {"padding", ints({k / 2, k / 2})},
                   {"dilation", ints({1, 1})},
                   {"groups", integer(1)},
                   {"padding_mode", text("zeros")}},
                  params);
  }

  // models.common.Conv: Conv2d without bias, BatchNorm2d, SiLU.
  Emit conv(const std::string& path, int64_t in, int64_t out, int64_t k, int64_t s,
            const std::string& storage_class = "FloatStorage") {
    const std::string bn = path + ".bn";
    // num_batches_tracked is a scalar LongStorage tensor, one 8-byte element holding 0.
    Emit norm =
        module("torch.nn.modules.batchnorm.BatchNorm2d",
               {{"eps", real(0.001)}, {"num_features", integer(out)}},
               {{"weight", tensor(bn + ".weight", {out})}, {"bias", tensor(bn + ".bias", {out})}},
               {{"running_mean", tensor(bn + ".running_mean", {out})},
                {"running_var", tensor(bn + ".running_var", {out})},
                {"num_batches_tracked", tensor(bn + ".num_batches_tracked", {}, "LongStorage")}});
    return module(
        "models.common.Conv", {}, {}, {},
        {{"conv", conv2d(path + ".conv", in, out, k, s, false, storage_class)},
         {"bn", norm},
         {"act", module("torch.nn.modules.activation.SiLU", {{"inplace", boolean(true)}})}});
  }

  std::string pickle() {
    const int64_t nc = o_.classes, na = o_.anchors;
    // A negative head_channels means the count derived from anchors and classes.
    const int64_t head = o_.head_channels >= 0 ? o_.head_channels : na * (5 + nc);
    // A YOLOv5 layer row: [from, repeats 1, type, args], with `from` an int when single and a list
    // otherwise.
    auto layer = [](std::vector<int64_t> from, const char* type, std::vector<Emit> args) {
      Emit f = from.size() == 1 ? integer(from[0]) : list({integer(from[0]), integer(from[1])});
      return list({f, integer(1), text(type), list(std::move(args))});
    };
    Emit yaml = dict(
        {{"nc", integer(nc)},
         {"depth_multiple", real(0.33)},
         {"width_multiple", real(0.25)},
         {"backbone", list({layer({-1}, "Conv", {integer(4), integer(3), integer(2)}),
                            layer({-1}, "Conv", {integer(8), integer(3), integer(2)}),
                            layer({-1}, "C3", {integer(8)}), layer({-1}, "SPPF", {integer(8)})})},
         {"head", list({layer({-1}, "nn.Upsample", {none(), real(2), text("nearest")}),
                        layer({-1, 0}, "Concat", {integer(1)}),
                        layer(o_.detect_from, "Detect", {integer(nc)})})}});
    Entries bottleneck{{"cv1", conv("model.2.m.0.cv1", 4, 4, 1, 1)},
                       {"cv2", conv("model.2.m.0.cv2", 4, 4, 3, 1)}};
    // cv1 and cv2 each map 8 channels to 4; cv3 takes their 4 + 4 back to 8.
    Emit c3 =
        module("models.common.C3", {}, {}, {},
               {{"cv1", conv("model.2.cv1", 8, 4, 1, 1)},
                {"cv2", conv("model.2.cv2", 8, 4, 1, 1)},
                {"cv3", conv("model.2.cv3", 8, 8, 1, 1)},
                {"m", module("torch.nn.modules.container.Sequential", {}, {}, {},
                             {{"0", module("models.common.Bottleneck", {{"add", boolean(true)}}, {},
                                           {}, bottleneck)}})}});
    // cv2 takes 16 channels: the 4 from cv1 and three poolings of them.
    Emit sppf = module(
        "models.common.SPPF", {}, {}, {},
        {{"cv1", conv("model.3.cv1", 8, 4, 1, 1)},
         {"cv2", conv("model.3.cv2", 16, 8, 1, 1)},
         {"m", module("torch.nn.modules.pooling.MaxPool2d", {{"kernel_size", integer(5)},
                                                             {"stride", integer(1)},
                                                             {"padding", integer(2)},
                                                             {"dilation", integer(1)},
                                                             {"ceil_mode", boolean(false)}})}});
    Emit upsample = module(
        "torch.nn.modules.upsampling.Upsample",
        {{"size", none()}, {"scale_factor", real(o_.upsample_scale)}, {"mode", text("nearest")}});
    // Head inputs follow the default detect_from {5, 3}: Concat joins the upsampled 8 channels
    // with model.0's 4 for 12, and SPPF gives 8.
    Emit detect = module("models.yolo.Detect",
                         {{"nc", integer(nc)},
                          {"no", integer(nc + 5)},
                          {"nl", integer(2)},
                          {"na", integer(na)},
                          {"stride", tensor("model.6.stride", {2}, "FloatStorage", {2, 4})}},
                         {}, {{"anchors", tensor("model.6.anchors", {2, na, 2})}},
                         {{"m", module("torch.nn.modules.container.ModuleList", {}, {}, {},
                                       {{"0", conv2d("model.6.m.0", 12, head, 1, 1, true)},
                                        {"1", conv2d("model.6.m.1", 8, head, 1, 1, true)}})}});
    // Only model.0's convolution weight is stored as float16; all other float tensors are float32.
    Emit layers = module("torch.nn.modules.container.Sequential", {}, {}, {},
                         {{"0", conv("model.0", 3, 4, 3, 2, "HalfStorage")},
                          {"1", conv("model.1", 4, 8, 3, 2)},
                          {"2", c3},
                          {"3", sppf},
                          {"4", upsample},
                          {"5", module("models.common.Concat", {{"d", integer(1)}})},
                          {"6", detect}});
    Entries model_attrs{{"yaml", yaml}};
    model_attrs.insert(model_attrs.end(), o_.model_attributes.begin(), o_.model_attributes.end());
    if (o_.nesting > 0) {
      const int64_t depth = o_.nesting;
      model_attrs.push_back({"nested", [depth](Pickle& p) {
                               for (int64_t i = 0; i < depth; ++i) p.op('(');
                               for (int64_t i = 0; i < depth; ++i) p.op('l');
                             }});
    }
    // The Sequential of layers becomes the model's child "model", beside the yaml and any added
    // attributes.
    Emit model = module("models.yolo.Model", model_attrs, {}, {}, {{"model", layers}});
    Pickle p;
    // The top level torch.save writes for a training checkpoint: epoch -1, the model and no EMA.
    dict({{"epoch", integer(-1)}, {"model", model}, {"ema", none()}})(p);
    return p.done();
  }

  // Holds every tensor made so far, duplicated keys included; synthetic_checkpoint drops the
  // repeats.
  const std::vector<SyntheticTensor>& tensors() const { return tensors_; }

 private:
  SyntheticOptions o_;
  std::vector<SyntheticTensor> tensors_;
};

}  // namespace synthetic_detail

// The checkpoint's zip entries, in torch.save's order: data.pkl, the storages, version.
inline std::vector<ZipEntry> synthetic_checkpoint(const SyntheticOptions& options = {}) {
  // pickle() runs first: it is what fills builder.tensors().
  synthetic_detail::Builder builder(options);
  std::vector<ZipEntry> entries{{"synthetic/data.pkl", builder.pickle()}};
  std::vector<std::string> written;
  for (const SyntheticTensor& t : builder.tensors()) {
    // When an edit gives two tensors one key, only the first tensor's storage is written.
    if (std::find(written.begin(), written.end(), t.key) != written.end()) continue;
    written.push_back(t.key);
    // An entry with `zeros` set is deflated; any other one is stored as is.
    entries.push_back({"synthetic/data/" + t.key, t.data, t.zeros, t.zeros > 0});
  }
  // The version entry comes last, holding "3" and a newline.
  entries.push_back({"synthetic/version", "3\n"});
  return entries;
}

}  // namespace model_compiler_test
