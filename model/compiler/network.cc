/*
 * Builds a float32 computation graph from a loaded, pickled model by walking its architecture
 * description (the 'yaml' dict's backbone and head lists) side by side with the model's numbered
 * submodules. For each layer, Builder checks the module's class and attributes and appends
 * parameters and nodes, failing with NetworkError that names the module path. Convolutions absorb
 * their batch norm; the last layer, Detect, becomes a yolo_detect node with anchors in pixels. For
 * a non-float32 precision, with_precision then retypes the graph, keeping chosen modules in
 * float32 and inserting casts. build_yolov5 picks which model object to build, and read_network
 * and read_network_in_memory wrap it so that running out of memory becomes a CheckpointError.
 */
#include "network.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <utility>

namespace model_compiler {

namespace {

using K = Value::Kind;

// Bounds of what the checkpoint's architecture may ask for.
constexpr int64_t kMaxClasses = 100000;
constexpr int64_t kMaxAnchors = 16;        // per detection level
constexpr int64_t kMaxIntArg = INT32_MAX;  // a kernel's integer arguments are 32-bit
// A bfloat16 build keeps in float32 the layers from the first on whose outputs have this
// stride or less (docs/bfloat16-vs-float32.md has the measurements).
constexpr int64_t kFloat32MaxStride = 8;

// Whether node `name` belongs to module `path`: the module itself or one below it.
bool in_module(const std::string& name, const std::string& path) {
  // Prefix test on whole path segments: "model.1" matches "model.1" and "model.1.conv", but not
  // "model.10", because the character after the prefix must be '.' or the end.
  return name.compare(0, path.size(), path) == 0 &&
         (name.size() == path.size() || name[path.size()] == '.');
}

// `graph` (float32 throughout) with the nodes of the modules in `float32_paths` in float32 and
// every other node in `precision`: a node's output, and a convolution's weights, take its type;
// a feature map read by a node of the other type is cast once, right before its first such
// reader; yolo_detect's output stays float32. used[i] tells whether float32_paths[i] named a
// node.
Graph with_precision(Graph graph, ElementType precision,
                     const std::vector<std::string>& float32_paths, std::vector<bool>* used) {
  // Every flag starts false and is set by any node that falls under that path, so the caller can
  // reject paths that match nothing.
  used->assign(float32_paths.size(), false);
  std::vector<Node> nodes;
  // Inserted cast nodes shift every later index, so each input reference is translated through
  // this table before use.
  std::vector<Ref> moved(graph.nodes.size());  // old node index -> its place in `nodes`
  // Keyed by source alone, so a feature map read by several nodes of the other type gets one
  // shared cast, placed before the first of those readers.
  std::map<int, Ref> casts;                    // by the node they read in `nodes` (-1: input)
  // References into the new graph take their type from the already retyped `nodes`; the network
  // input and parameters are read from the old graph.
  auto type_of = [&](const Ref& r) {
    return r.kind == Ref::kNode ? nodes[size_t(r.index)].type : graph.type(r);
  };
  // Nodes are visited in order, and Builder only ever makes a node read earlier ones, so moved[]
  // is always filled for every node input before it is looked up.
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    Node n = std::move(graph.nodes[i]);
    ElementType type = precision;
    // All matching paths are checked, not just the first, so each of them is marked used.
    for (size_t k = 0; k < float32_paths.size(); ++k) {
      if (in_module(n.name, float32_paths[k])) {
        type = ElementType::kFloat32;
        (*used)[k] = true;
      }
    }
    for (Ref& r : n.inputs) {
      if (r.kind == Ref::kNode) r = moved[size_t(r.index)];
      // Parameters are never cast: a convolution's weight is retyped in place below, and the other
      // parameters keep the type they had.
      if (r.kind == Ref::kParam || type_of(r) == type) continue;
      // The network input has no node index, so -1 stands for it in the cast map.
      const int key = r.kind == Ref::kInput ? -1 : r.index;
      auto cast = casts.find(key);
      if (cast == casts.end()) {
        const bool input = r.kind == Ref::kInput;
        // The cast is pushed before `n`, so it lands right ahead of its first reader. It takes the
        // shape of its source and the reader's type, and is named after the source, e.g.
        // "model.4.cv3.cast".
        nodes.push_back({(input ? graph.input_name : nodes[size_t(r.index)].name) + ".cast",
                         type == ElementType::kBfloat16 ? "cast_bfloat16" : "cast_float32",
                         {r},
                         {},
                         input ? graph.input_shape : nodes[size_t(r.index)].shape,
                         type});
        // The map stores the cast's position in `nodes`, which later readers of the same source
        // reuse.
        cast = casts.emplace(key, Ref{Ref::kNode, int(nodes.size() - 1)}).first;
      }
      r = cast->second;
    }
    // A prefix test that matches both conv2d_bias and conv2d_bias_silu; input 1 is always the
    // weight, which takes the node's type, while the bias at input 2 is left float32.
    if (n.func.rfind("conv2d", 0) == 0) graph.params.at(size_t(n.inputs.at(1).index)).type = type;
    // The detections are float32 whatever the feature maps are: the caller cannot tell.
    n.type = n.func == "yolo_detect" ? ElementType::kFloat32 : type;
    nodes.push_back(std::move(n));
    // Records where old node i now sits, for later inputs and for the graph output.
    moved[i] = {Ref::kNode, int(nodes.size() - 1)};
  }
  // The output normally refers to the Detect node, whose index has moved if casts were inserted.
  if (graph.output.kind == Ref::kNode) graph.output = moved[size_t(graph.output.index)];
  graph.nodes = std::move(nodes);
  return graph;
}

// Formats a shape for error messages, e.g. {1, 3, 640, 640} -> "[1, 3, 640, 640]".
std::string join_shape(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The class name of a pickled object without its module: "models.common Conv" -> "Conv".
std::string short_class_name(const std::string& qualified) {
  // Cuts at the last space or dot, so "torch.nn.modules.activation.SiLU" -> "SiLU"; a name with
  // neither separator is returned whole.
  const size_t cut = qualified.find_last_of(" .");
  return cut == std::string::npos ? qualified : qualified.substr(cut + 1);
}

// A pickled torch.nn.Module: an object whose state is its __dict__.
class Module {
 public:
  // The check here lets every accessor below dereference obj_->state without testing it again.
  Module(const Checkpoint& ck, const Value* obj, std::string path)
      : ck_(&ck), obj_(obj), path_(std::move(path)) {
    if (obj_->kind != K::kObject || !obj_->state || obj_->state->kind != K::kDict) {
      fail(std::string("is a ") + obj_->kind_name() + ", not a module with state");
    }
  }

  const std::string& path() const { return path_; }
  std::string class_name() const { return short_class_name(obj_->text); }

  // The subject is the module path, or "the model" for the root, e.g. "checkpoint x.pt:
  // model.3.conv has no tensor 'weight'".
  [[noreturn]] void fail(const std::string& what) const {
    throw NetworkError("checkpoint " + ck_->path() + ": " + (path_.empty() ? "the model" : path_) +
                       " " + what);
  }

  // Returns nullptr when the attribute is absent; attr() turns that case into a failure.
  const Value* find_attr(const std::string& name) const { return obj_->state->find(name); }
  const Value& attr(const std::string& name) const {
    const Value* v = find_attr(name);
    if (!v) fail("has no attribute '" + name + "'");
    return *v;
  }
  int64_t int_attr(const std::string& name) const {
    const Value& v = attr(name);
    // A bool is accepted and read as 0 or 1.
    if (v.kind == K::kInt) return v.integer;
    if (v.kind == K::kBool) return v.boolean;
    fail("attribute '" + name + "' is a " + v.kind_name() + ", not an int");
  }
  double real_attr(const std::string& name) const {
    const Value& v = attr(name);
    if (v.kind == K::kFloat) return v.real;
    // An int is accepted as a real, as Python allows.
    if (v.kind == K::kInt) return double(v.integer);
    fail("attribute '" + name + "' is a " + v.kind_name() + ", not a number");
  }
  bool bool_attr(const std::string& name) const {
    const Value& v = attr(name);
    if (v.kind != K::kBool) fail("attribute '" + name + "' is a " + v.kind_name() + ", not a bool");
    return v.boolean;
  }
  std::string string_attr(const std::string& name) const {
    const Value& v = attr(name);
    if (v.kind != K::kString)
      fail("attribute '" + name + "' is a " + v.kind_name() + ", not a str");
    return v.text;
  }
  // An int or a tuple of two ints (torch's _pair), as (height, width).
  std::pair<int64_t, int64_t> pair_attr(const std::string& name) const {
    const Value& v = attr(name);
    // A single int serves both dimensions: 3 -> (3, 3); the pair (3, 1) -> (3, 1).
    if (v.kind == K::kInt) return {v.integer, v.integer};
    if (v.kind == K::kTuple && v.items.size() == 2 && v.items[0]->kind == K::kInt &&
        v.items[1]->kind == K::kInt) {
      return {v.items[0]->integer, v.items[1]->integer};
    }
    // fail never returns, so the function needs no trailing return.
    fail("attribute '" + name + "' is not an int or a pair of ints");
  }

  // An entry holding None counts as absent. A module with no '_modules' at all still fails through
  // attr().
  bool has_child(const std::string& name) const {
    const Value& modules = attr("_modules");
    const Value* child = modules.kind == K::kDict ? modules.find(name) : nullptr;
    return child && child->kind != K::kNone;
  }
  Module child(const std::string& name) const {
    const Value& modules = attr("_modules");
    if (modules.kind != K::kDict) fail("'_modules' is not a dict");
    const Value* child = modules.find(name);
    if (!child || child->kind == K::kNone) fail("has no submodule '" + name + "'");
    // A child's path extends its parent's: "model" under the root, "model.3" under "model".
    return Module(*ck_, child, prefix() + name);
  }
  // Submodules in registration order (a Sequential's or ModuleList's layers).
  std::vector<Module> children() const {
    const Value& modules = attr("_modules");
    if (modules.kind != K::kDict) fail("'_modules' is not a dict");
    std::vector<Module> out;
    // Order is the dict's stored order, which the layer list relies on to match the architecture
    // index by index.
    for (const auto& [key, value] : modules.entries) {
      if (key->kind != K::kString) fail("has a submodule whose name is not a string");
      out.emplace_back(*ck_, value.get(), prefix() + key->text);
    }
    return out;
  }

  // A parameter or buffer, or nullptr when absent or None.
  const TensorRef* find_tensor(const std::string& name) const {
    // _parameters is searched before _buffers; a None entry falls through to the next table, while
    // any other non-tensor value fails.
    for (const char* table : {"_parameters", "_buffers"}) {
      const Value* dict = find_attr(table);
      if (!dict || dict->kind != K::kDict) continue;
      const Value* v = dict->find(name);
      if (v && v->kind == K::kTensor) return &v->tensor;
      if (v && v->kind != K::kNone)
        fail("'" + name + "' is a " + v->kind_name() + ", not a tensor");
    }
    // Plain tensor attributes (e.g. Detect.stride) live in the __dict__ itself.
    const Value* v = find_attr(name);
    // A plain attribute that is not a tensor gives nullptr rather than a failure.
    if (v && v->kind == K::kTensor) return &v->tensor;
    return nullptr;
  }
  const TensorRef& tensor(const std::string& name) const {
    const TensorRef* t = find_tensor(name);
    if (!t) fail("has no tensor '" + name + "'");
    return *t;
  }
  // The tensor's values; checks its shape when `shape` is given.
  std::vector<double> read(const std::string& name, const std::vector<int64_t>& shape = {}) const {
    const TensorRef& t = tensor(name);
    // An empty `shape` skips the check, so only tensors of rank 1 or more can be checked this way.
    if (!shape.empty() && t.shape != shape) {
      fail("'" + name + "' has shape " + join_shape(t.shape) + ", expected " + join_shape(shape));
    }
    return ck_->read(t);
  }

 private:
  std::string prefix() const { return path_.empty() ? "" : path_ + "."; }

  // Not owned: the Checkpoint and its Values must outlive every Module made from them.
  const Checkpoint* ck_;
  const Value* obj_;
  std::string path_;
};

// Owns the graph being built. Each layer method appends parameters and nodes to graph_ and returns
// a Ref to its output, which later layers take as input.
class Builder {
 public:
  Builder(const Checkpoint& ck, const BuildOptions& options) : ck_(ck), options_(options) {
    // Batch of one, three channels, at the configured height and width.
    graph_.input_shape = {1, 3, options.input_height, options.input_width};
  }

  Graph build(const Value& model_obj, NetworkInfo* info);

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw NetworkError("checkpoint " + ck_.path() + ": " + what);
  }
  const std::vector<int64_t>& shape(Ref r) const { return graph_.shape(r); }

  Ref add_param(std::string name, std::vector<int64_t> shape, std::vector<float> data,
                ElementType type) {
    graph_.params.push_back({std::move(name), std::move(shape), std::move(data), type});
    // The returned Ref is the index of the new parameter.
    return {Ref::kParam, int(graph_.params.size() - 1)};
  }
  // Adds a float32 node after checking its output: every dimension at least 1 and fewer
  // than 2^31 elements in all. (The network is built in float32; with_precision retypes it.)
  Ref add_node(std::string name, std::string func, std::vector<Ref> inputs,
               std::vector<int64_t> int_args, std::vector<int64_t> shape) {
    // For example, shape [1, 0, 20, 20] fails because a dimension is below 1; a product that
    // overflows int64_t or exceeds kMaxTensorElements fails too.
    int64_t count = 1;
    for (int64_t d : shape) {
      if (d < 1 || __builtin_mul_overflow(count, d, &count) || count > kMaxTensorElements) {
        fail(name + " gives an output of shape " + join_shape(shape) +
             ", empty or of 2^31 elements or more");
      }
    }
    graph_.nodes.push_back({std::move(name), std::move(func), std::move(inputs),
                            std::move(int_args), std::move(shape), ElementType::kFloat32});
    return {Ref::kNode, int(graph_.nodes.size() - 1)};
  }

  Ref conv2d(const Module& conv, const Module* bn, bool silu, const std::string& name, Ref x,
             const std::string& param_prefix);
  Ref conv(const Module& m, Ref x);
  Ref c3(const Module& m, Ref x);
  Ref bottleneck(const Module& m, Ref x);
  Ref max_pool(const Module& m, Ref x, const std::string& name);
  Ref sppf(const Module& m, Ref x);
  Ref spp(const Module& m, Ref x);
  Ref upsample(const Module& m, Ref x);
  Ref concat(const std::string& name, const std::vector<Ref>& xs);
  Ref detect(const Module& m, const std::vector<Ref>& xs, NetworkInfo* info);

  // A layer type of the architecture and the member that builds it from its inputs.
  struct LayerType {
    // Compared with the module's short class name and the architecture's module string.
    const char* name;  // the module's class name
    bool many_inputs;  // takes every input of its 'from' list, else exactly one
    bool last;         // must be the network's last layer
    // All builders share one signature so that a single table can hold them; the single-input ones
    // ignore info and take xs[0].
    Ref (Builder::*build)(const Module& m, const std::vector<Ref>& xs, NetworkInfo* info);
  };
  static const LayerType* find_layer_type(const std::string& name);
  // build_layer has already ensured that xs holds exactly one input for this and the other
  // single-input wrappers.
  Ref conv_layer(const Module& m, const std::vector<Ref>& xs, NetworkInfo*) {
    return conv(m, xs[0]);
  }
  Ref c3_layer(const Module& m, const std::vector<Ref>& xs, NetworkInfo*) { return c3(m, xs[0]); }
  Ref sppf_layer(const Module& m, const std::vector<Ref>& xs, NetworkInfo*) {
    return sppf(m, xs[0]);
  }
  Ref spp_layer(const Module& m, const std::vector<Ref>& xs, NetworkInfo*) { return spp(m, xs[0]); }
  Ref upsample_layer(const Module& m, const std::vector<Ref>& xs, NetworkInfo*) {
    return upsample(m, xs[0]);
  }
  Ref concat_layer(const Module& m, const std::vector<Ref>& xs, NetworkInfo*);
  Ref detect_layer(const Module& m, const std::vector<Ref>& xs, NetworkInfo* info) {
    return detect(m, xs, info);
  }

  const Value& architecture(const Module& model) const;
  std::vector<const Value*> architecture_layers(const Value& yaml) const;
  static void describe(const Value& yaml, size_t num_layers, NetworkInfo* info);
  Ref build_layer(const Value& layer, const Module& m, size_t i, size_t count,
                  const std::vector<Ref>& outputs, NetworkInfo* info);

  bool is_input(Ref r) const { return r.kind == Ref::kInput; }
  // The modules a bfloat16 build keeps in float32: options_.float32_modules, else the layers
  // from the first on whose outputs have a stride of kFloat32MaxStride or less.
  std::vector<std::string> float32_modules(const std::vector<Module>& modules,
                                           const std::vector<Ref>& outputs) const;

  // A reference: the Builder must not outlive the checkpoint. build() moves graph_ out, so each
  // Builder builds once.
  const Checkpoint& ck_;
  BuildOptions options_;
  Graph graph_;
};

// Validates the convolution's attributes against its weight and input, folds in the optional batch
// norm, and adds weight, bias and node. The node is named `name` and its parameters are named from
// `param_prefix`.
Ref Builder::conv2d(const Module& conv, const Module* bn, bool silu, const std::string& name, Ref x,
                    const std::string& param_prefix) {
  const TensorRef& w = conv.tensor("weight");
  if (w.shape.size() != 4) conv.fail("weight has shape " + join_shape(w.shape) + ", expected 4-D");
  const int64_t out_c = w.shape[0];
  const auto [kh, kw] = conv.pair_attr("kernel_size");
  const auto [sh, sw] = conv.pair_attr("stride");
  const auto [ph, pw] = conv.pair_attr("padding");
  const auto [dh, dw] = conv.pair_attr("dilation");
  const int64_t groups = conv.int_attr("groups");
  // A missing padding_mode is accepted; a present one must be the string "zeros".
  if (const Value* mode = conv.find_attr("padding_mode");
      mode && (mode->kind != K::kString || mode->text != "zeros")) {
    conv.fail("padding mode is not 'zeros'");
  }
  if (kh != w.shape[2] || kw != w.shape[3]) conv.fail("kernel_size disagrees with its weight");
  if (kh < 1 || kw < 1) conv.fail("has an empty kernel");
  // Every value below 2^31, so the sums and products of two of them fit int64_t.
  if (sh < 1 || sw < 1 || dh < 1 || dw < 1 || ph < 0 || pw < 0 || groups < 1 ||
      std::max({sh, sw, dh, dw, ph, pw, groups}) > kMaxIntArg) {
    conv.fail("has a stride, dilation, padding or group count out of range");
  }
  const std::vector<int64_t>& in = shape(x);
  // Weight in-channels times groups must equal the input's channels: a depthwise weight [64, 1, 3,
  // 3] with 64 groups expects 64.
  if (in[1] != w.shape[1] * groups) {
    conv.fail("expects " + std::to_string(w.shape[1] * groups) + " input channels, gets " +
              std::to_string(in[1]));
  }
  // Standard output size. For 640 rows, padding 1, dilation 1, kernel 3 and stride 2: (640 + 2 - 2
  // - 1) / 2 + 1 = 320.
  const int64_t out_h = (in[2] + 2 * ph - dh * (kh - 1) - 1) / sh + 1;
  const int64_t out_w = (in[3] + 2 * pw - dw * (kw - 1) - 1) / sw + 1;
  // Needed because division truncates toward zero: an input of 1 with kernel 3, no padding and
  // stride 4 gives (1 - 2 - 1) / 4 + 1 = 1 instead of no output.
  if (in[2] + 2 * ph < dh * (kh - 1) + 1 || in[3] + 2 * pw < dw * (kw - 1) + 1) {
    conv.fail("has no output for an input of " + join_shape(in));
  }

  std::vector<double> weight = ck_.read(w);
  std::vector<double> bias;
  // The bias is optional, but when present it must have one value per output channel.
  if (conv.find_tensor("bias")) bias = conv.read("bias", {out_c});
  std::vector<float> folded_w, folded_b;
  if (bn) {
    const std::vector<int64_t> c{out_c};
    const double eps = bn->real_attr("eps");
    fold_batch_norm(weight, bias, bn->read("weight", c), bn->read("bias", c),
                    bn->read("running_mean", c), bn->read("running_var", c), eps, &folded_w,
                    &folded_b);
  } else {
    // Without batch norm the weights are copied as they are, and the bias is zero where the
    // convolution has none.
    folded_w.assign(weight.begin(), weight.end());
    folded_b.assign(size_t(out_c), 0.0f);
    for (size_t i = 0; i < bias.size(); ++i) folded_b[i] = float(bias[i]);
  }
  // Weights are laid out [out, in, kh, kw], so for each output the planes of input channels 0 and
  // 2 are swapped. With a 3x3 kernel, the plane is 9 and output o's channel 0 starts at o*27 and
  // channel 2 at o*27+18.
  if (is_input(x) && options_.swap_input_channels) {
    if (w.shape[1] != 3 || groups != 1) conv.fail("reads the picture but does not take 3 channels");
    const int64_t plane = kh * kw;
    for (int64_t o = 0; o < out_c; ++o) {
      float* p = folded_w.data() + o * 3 * plane;
      std::swap_ranges(p, p + plane, p + 2 * plane);
    }
  }
  // Both parameters start as float32; with_precision later retypes the weight only.
  Ref wr = add_param(param_prefix + ".weight", w.shape, std::move(folded_w), ElementType::kFloat32);
  Ref br = add_param(param_prefix + ".bias", {out_c}, std::move(folded_b), ElementType::kFloat32);
  // The output is [batch, out_c, out_h, out_w]; SiLU is fused into the node when requested.
  return add_node(name, silu ? "conv2d_bias_silu" : "conv2d_bias", {x, wr, br},
                  {ph, pw, sh, sw, dh, dw, groups}, {in[0], out_c, out_h, out_w});
}

// models.common.Conv: Conv2d, BatchNorm2d (absent once fused), activation.
Ref Builder::conv(const Module& m, Ref x) {
  bool silu = false;
  // With no 'act' child there is no activation; only SiLU and Identity are accepted.
  if (m.has_child("act")) {
    const std::string act = m.child("act").class_name();
    if (act == "SiLU")
      silu = true;
    else if (act != "Identity")
      m.fail("has activation " + act + ", which is not supported");
  }
  const Module layer = m.child("conv");
  // For example, node "model.0" with parameters "model.0.conv.weight" and "model.0.conv.bias",
  // whether or not a batch norm was folded in.
  if (m.has_child("bn")) {
    const Module bn = m.child("bn");
    return conv2d(layer, &bn, silu, m.path(), x, layer.path());
  }
  return conv2d(layer, nullptr, silu, m.path(), x, layer.path());
}

Ref Builder::bottleneck(const Module& m, Ref x) {
  // cv1 then cv2; the residual add happens only when the module's 'add' flag is set, and then it
  // needs equal shapes.
  Ref y = conv(m.child("cv2"), conv(m.child("cv1"), x));
  if (!m.bool_attr("add")) return y;
  if (shape(x) != shape(y)) m.fail("adds tensors of different shapes");
  return add_node(m.path(), "add", {x, y}, {}, shape(y));
}

// C3: cv3(concat(m(cv1(x)), cv2(x))).
Ref Builder::c3(const Module& m, Ref x) {
  // Each Bottleneck in 'm' feeds the next; cv2 reads the C3's original input, not the bottleneck
  // chain.
  Ref y1 = conv(m.child("cv1"), x);
  for (const Module& b : m.child("m").children()) {
    if (b.class_name() != "Bottleneck") b.fail("is a " + b.class_name() + ", expected Bottleneck");
    y1 = bottleneck(b, y1);
  }
  Ref y2 = conv(m.child("cv2"), x);
  // Channel order of the concatenation is the bottleneck branch first, then cv2's output.
  return conv(m.child("cv3"), concat(m.path() + ".cat", {y1, y2}));
}

Ref Builder::max_pool(const Module& m, Ref x, const std::string& name) {
  const auto [kh, kw] = m.pair_attr("kernel_size");
  const auto [sh, sw] = m.pair_attr("stride");
  const auto [ph, pw] = m.pair_attr("padding");
  const auto [dh, dw] = m.pair_attr("dilation");
  // Only square pooling is supported, so a single kernel, stride and padding reach the node's
  // arguments.
  if (kh != kw || sh != sw || ph != pw) m.fail("is not square");
  if (kh > kMaxIntArg || sh > kMaxIntArg || ph > kMaxIntArg)
    m.fail("has a kernel, stride or padding out of range");
  if (dh != 1 || dw != 1) m.fail("has a dilation");
  if (const Value* ceil = m.find_attr("ceil_mode");
      ceil && ceil->kind == K::kBool && ceil->boolean) {
    m.fail("rounds up (ceil_mode)");
  }
  // Padding over half the kernel is rejected: kernel 5 allows padding 2 but not 3.
  if (kh < 1 || sh < 1 || ph < 0 || 2 * ph > kh)
    m.fail("has a kernel, stride or padding out of range");
  const std::vector<int64_t>& in = shape(x);
  // Output is (in + 2p - k) / s + 1, e.g. SPPF's kernel 5, stride 1, padding 2 on 20 rows gives
  // (20 + 4 - 5) / 1 + 1 = 20, so the pooled maps match for the concat.
  if (in[2] + 2 * ph < kh || in[3] + 2 * pw < kw) m.fail("has no output for " + join_shape(in));
  return add_node(name, "max_pool2d", {x}, {kh, sh, ph},
                  {in[0], in[1], (in[2] + 2 * ph - kh) / sh + 1, (in[3] + 2 * pw - kw) / sw + 1});
}

// SPPF: cv2(concat(x, p(x), p(p(x)), p(p(p(x))))) with x = cv1(input).
Ref Builder::sppf(const Module& m, Ref x) {
  // One pool module applied three times in a chain, on cv1's output, then on each result; the
  // nodes are named pool1 to pool3.
  const Module pool = m.child("m");
  std::vector<Ref> parts{conv(m.child("cv1"), x)};
  for (int i = 1; i <= 3; ++i) {
    parts.push_back(max_pool(pool, parts.back(), m.path() + ".pool" + std::to_string(i)));
  }
  return conv(m.child("cv2"), concat(m.path() + ".cat", parts));
}

// SPP: cv2(concat(x, p_1(x), ..., p_k(x))) with x = cv1(input).
Ref Builder::spp(const Module& m, Ref x) {
  Ref y = conv(m.child("cv1"), x);
  std::vector<Ref> parts{y};
  // Unlike SPPF, each pool is its own module and each reads cv1's output directly.
  for (const Module& pool : m.child("m").children())
    parts.push_back(max_pool(pool, y, pool.path()));
  return conv(m.child("cv2"), concat(m.path() + ".cat", parts));
}

Ref Builder::upsample(const Module& m, Ref x) {
  if (m.string_attr("mode") != "nearest") m.fail("mode is not 'nearest'");
  if (const Value* size = m.find_attr("size"); size && size->kind != K::kNone) {
    m.fail("has a fixed output size");
  }
  // A pair collapses to one factor only when both items have the same kind and value. Any other
  // pair gives scale 0 below and fails.
  const Value& f = m.attr("scale_factor");
  const Value* factor = &f;
  if (f.kind == K::kTuple && f.items.size() == 2 && f.items[0]->kind == f.items[1]->kind &&
      f.items[0]->integer == f.items[1]->integer && f.items[0]->real == f.items[1]->real) {
    factor = f.items[0].get();
  }
  double scale = factor->kind == K::kFloat ? factor->real
                 : factor->kind == K::kInt ? double(factor->integer)
                                           : 0.0;
  // NaN fails because both comparisons are false; 2.0 passes, while 1.5 fails the floor test.
  if (!(scale >= 1 && scale <= double(kMaxIntArg)) || scale != std::floor(scale)) {
    m.fail("scale factor is not an integer from 1 to 2^31 - 1");
  }
  const std::vector<int64_t>& in = shape(x);
  const int64_t s = int64_t(scale);
  // Both factors are below 2^31, so the products fit int64_t before add_node checks the total.
  return add_node(m.path(), "upsample_nearest", {x}, {s}, {in[0], in[1], in[2] * s, in[3] * s});
}

Ref Builder::concat(const std::string& name, const std::vector<Ref>& xs) {
  // The output channel count is summed over the inputs; batch, height and width must equal the
  // first input's.
  std::vector<int64_t> out = shape(xs.at(0));
  out[1] = 0;
  for (Ref x : xs) {
    const std::vector<int64_t>& s = shape(x);
    if (s[0] != out[0] || s[2] != out[2] || s[3] != out[3]) {
      fail(name + " concatenates " + join_shape(s) + " with " + join_shape(shape(xs[0])));
    }
    if (__builtin_add_overflow(out[1], s[1], &out[1])) fail(name + " has too many channels");
  }
  return add_node(name, "concat", xs, {}, out);
}

Ref Builder::detect(const Module& m, const std::vector<Ref>& xs, NetworkInfo* info) {
  // Number of classes, detection levels and anchors per level.
  const int64_t nc = m.int_attr("nc");
  const int64_t nl = m.int_attr("nl");
  const int64_t na = m.int_attr("na");
  if (nc < 1 || nc > kMaxClasses) {
    m.fail("has " + std::to_string(nc) + " classes, not 1 to " + std::to_string(kMaxClasses));
  }
  if (na < 1 || na > kMaxAnchors) {
    m.fail("has " + std::to_string(na) + " anchors per level, not 1 to " +
           std::to_string(kMaxAnchors));
  }
  // One input per level, from the Detect layer's 'from' list.
  if (nl != int64_t(xs.size())) {
    m.fail("has " + std::to_string(nl) + " levels but " + std::to_string(xs.size()) + " inputs");
  }
  const std::vector<Module> heads = m.child("m").children();
  if (int64_t(heads.size()) != nl)
    m.fail("has " + std::to_string(heads.size()) + " head convolutions");
  // Anchors are stored in units of their level's stride.
  const std::vector<double> anchors = m.read("anchors", {nl, na, 2});
  std::vector<double> stored_strides;
  // The stored strides are optional; when present, each must equal the stride the network shape
  // gives.
  if (m.find_tensor("stride")) stored_strides = m.read("stride", {nl});

  std::vector<Ref> inputs;
  std::vector<int64_t> int_args{nc};
  std::vector<float> anchors_px;
  int64_t rows = 0;
  for (int64_t l = 0; l < nl; ++l) {
    const Module& head = heads[size_t(l)];
    const TensorRef& w = head.tensor("weight");
    // Each output row needs box (4), objectness (1) and classes: 3 anchors and 80 classes need 3 *
    // 85 = 255 output channels.
    if (w.shape.size() != 4 || w.shape[0] != na * (5 + nc) || w.shape[2] != 1 || w.shape[3] != 1) {
      head.fail("weight has shape " + join_shape(w.shape) + ", expected [" +
                std::to_string(na * (5 + nc)) + ", C, 1, 1]");
    }
    // The head convolution has neither batch norm nor activation.
    Ref p = conv2d(head, nullptr, false, head.path(), xs[size_t(l)], head.path());
    const std::vector<int64_t>& ps = shape(p);
    const std::vector<int64_t>& in = graph_.input_shape;
    // The stride is input height over grid height, e.g. 640 / 80 = 8, and the same stride must
    // divide both height and width exactly.
    const int64_t stride = in[2] / ps[2];
    if (stride * ps[2] != in[2] || stride * ps[3] != in[3]) {
      fail("input " + join_shape(in) + " is not a multiple of level " + std::to_string(l) +
           "'s grid " + join_shape(ps));
    }
    if (!stored_strides.empty() && stored_strides[size_t(l)] != double(stride)) {
      m.fail("stride of level " + std::to_string(l) + " is " +
             std::to_string(stored_strides[size_t(l)]) + ", the network gives " +
             std::to_string(stride));
    }
    for (int64_t k = 0; k < na * 2; ++k) {
      // Anchors are scaled to pixels: 1.25 at stride 8 becomes 10.
      anchors_px.push_back(float(anchors[size_t(l * na * 2 + k)] * double(stride)));
    }
    // int_args becomes {nc, stride_0, ..., stride_nl-1}.
    int_args.push_back(stride);
    inputs.push_back(p);
    // One row per anchor per grid cell, summed over levels: for a 640x640 input, strides 8, 16 and
    // 32, and 3 anchors, 3 * (6400 + 1600 + 400) = 25200.
    rows += na * ps[2] * ps[3];
  }
  if (info) {
    info->num_classes = int(nc);
    // The strides are int_args without the leading class count.
    info->strides.assign(int_args.begin() + 1, int_args.end());
    info->anchors = anchors_px;
  }
  // The pixel anchors go in after the head outputs, as the node's last input.
  inputs.push_back(
      add_param(m.path() + ".anchors", {nl, na, 2}, std::move(anchors_px), ElementType::kFloat32));
  // Output [batch, rows, 5 + nc], kept float32 by with_precision.
  return add_node(m.path(), "yolo_detect", inputs, int_args, {graph_.input_shape[0], rows, 5 + nc});
}

// The 'from' of a layer as absolute layer indices (-1 is the network input).
std::vector<int64_t> layer_sources(const Value& from, int64_t layer, const std::string& where) {
  // Accepts a single int, or a list or tuple of ints; anything else, or an empty list, fails.
  std::vector<const Value*> items;
  if (from.kind == K::kInt)
    items.push_back(&from);
  else if (from.kind == K::kList || from.kind == K::kTuple)
    for (const auto& v : from.items) items.push_back(v.get());
  if (items.empty()) throw NetworkError(where + ": 'from' is not an int or a list of ints");
  std::vector<int64_t> out;
  for (const Value* v : items) {
    if (v->kind != K::kInt) throw NetworkError(where + ": 'from' is not an int or a list of ints");
    // Relative indices count back from this layer; -1 - layer and below are out of range.
    const int64_t src =
        v->integer < 0 ? (v->integer < -1 - layer ? -2 : layer + v->integer) : v->integer;
    // At layer 5, -1 gives 4 and -6 gives -1 (the network input); -7 gives -2 and fails, as does 5
    // or 6, since a source must come before the layer.
    if (src < -1 || src >= layer) {
      throw NetworkError(where + ": 'from' names layer " + std::to_string(v->integer));
    }
    out.push_back(src);
  }
  return out;
}

// The architecture description ('yaml' of the model): a dict with its layers.
const Value& Builder::architecture(const Module& model) const {
  const Value& yaml = model.attr("yaml");
  if (yaml.kind != K::kDict)
    model.fail("'yaml' is a " + std::string(yaml.kind_name()) + ", not a dict");
  return yaml;
}

// The layer descriptions of backbone and head, in order.
std::vector<const Value*> Builder::architecture_layers(const Value& yaml) const {
  std::vector<const Value*> layers;
  // Backbone then head, concatenated, so layer indices and 'from' indices run across both lists.
  for (const char* part : {"backbone", "head"}) {
    const Value* list = yaml.find(part);
    if (!list || list->kind != K::kList)
      fail(std::string("architecture has no '") + part + "' list");
    for (const auto& l : list->items) layers.push_back(l.get());
  }
  return layers;
}

// A missing or non-numeric multiple is reported as 0.
void Builder::describe(const Value& yaml, size_t num_layers, NetworkInfo* info) {
  const Value* dm = yaml.find("depth_multiple");
  const Value* wm = yaml.find("width_multiple");
  info->depth_multiple = dm && dm->kind == K::kFloat ? dm->real
                         : dm && dm->kind == K::kInt ? double(dm->integer)
                                                     : 0;
  info->width_multiple = wm && wm->kind == K::kFloat ? wm->real
                         : wm && wm->kind == K::kInt ? double(wm->integer)
                                                     : 0;
  info->num_layers = int(num_layers);
}

// The builders of the layer types, one line each; an unknown type has none.
const Builder::LayerType* Builder::find_layer_type(const std::string& name) {
  // Only Concat and Detect take several inputs, and only Detect must be the last layer.
  static const LayerType kTypes[] = {
      {"Conv", false, false, &Builder::conv_layer},
      {"C3", false, false, &Builder::c3_layer},
      {"SPPF", false, false, &Builder::sppf_layer},
      {"SPP", false, false, &Builder::spp_layer},
      {"Upsample", false, false, &Builder::upsample_layer},
      {"Concat", true, false, &Builder::concat_layer},
      {"Detect", true, true, &Builder::detect_layer},
  };
  for (const LayerType& t : kTypes) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

Ref Builder::concat_layer(const Module& m, const std::vector<Ref>& xs, NetworkInfo*) {
  // 'd' must be 1, the channel axis, the only axis concat supports.
  if (m.int_attr("d") != 1) m.fail("concatenates along another axis than channels");
  return concat(m.path(), xs);
}

// Layer `i` of `count`, described by `layer` and held by `m`; `outputs` are the earlier layers'.
Ref Builder::build_layer(const Value& layer, const Module& m, size_t i, size_t count,
                         const std::vector<Ref>& outputs, NetworkInfo* info) {
  const std::string where =
      "checkpoint " + ck_.path() + ": architecture layer " + std::to_string(i);
  // Each layer entry must be [from, number, module, args], with the module given as a string.
  if (layer.kind != K::kList || layer.items.size() != 4 || layer.items[2]->kind != K::kString) {
    throw NetworkError(where + " is not [from, number, module, args]");
  }
  const std::string type = short_class_name(layer.items[2]->text);
  // The module's class must agree with the architecture's module name, both cut to their short
  // class names.
  if (m.class_name() != type) m.fail("is a " + m.class_name() + ", the architecture says " + type);
  std::vector<Ref> xs;
  for (int64_t src : layer_sources(*layer.items[0], int64_t(i), where)) {
    // A source of -1, the network input, becomes Ref{}; any other source is an earlier layer's
    // output.
    xs.push_back(src < 0 ? Ref{} : outputs[size_t(src)]);
  }
  const LayerType* t = find_layer_type(type);
  // This check runs before the unknown-type check, so an unknown type with several inputs is
  // reported as taking one input.
  if (!(t && t->many_inputs) && xs.size() != 1) {
    throw NetworkError(where + ": " + type + " takes one input");
  }
  if (!t) throw NetworkError(where + ": module " + layer.items[2]->text + " is not supported");
  if (t->last && i + 1 != count) m.fail("is not the last layer");
  // Calls the table's member function on this Builder.
  return (this->*t->build)(m, xs, info);
}

Graph Builder::build(const Value& model_obj, NetworkInfo* info) {
  // The root module has the empty path, so its children are named "model", "model.0" and so on.
  const Module model(ck_, &model_obj, "");
  const Value& yaml = architecture(model);
  const std::vector<const Value*> layers = architecture_layers(yaml);
  // The model's 'model' submodules pair one-to-one, by position, with the architecture's layers.
  const std::vector<Module> modules = model.child("model").children();
  if (modules.size() != layers.size()) {
    fail("architecture lists " + std::to_string(layers.size()) + " layers, the model holds " +
         std::to_string(modules.size()));
  }
  if (info) describe(yaml, layers.size(), info);
  std::vector<Ref> outputs;
  for (size_t i = 0; i < layers.size(); ++i) {
    // outputs grows as layers are built, so layer i can only see layers 0 to i-1, matching what
    // layer_sources allows.
    outputs.push_back(build_layer(*layers[i], modules[i], i, layers.size(), outputs, info));
  }
  // Also catches an architecture with no Detect layer at all.
  if (graph_.nodes.empty() || graph_.nodes.back().func != "yolo_detect") {
    fail("architecture does not end with a Detect layer");
  }
  graph_.output = outputs.back();
  // A float32 build is returned as built, with no casts.
  if (options_.precision == ElementType::kFloat32) return std::move(graph_);
  const std::vector<std::string> kept = float32_modules(modules, outputs);
  std::vector<bool> used;
  Graph graph = with_precision(std::move(graph_), options_.precision, kept, &used);
  // Each kept path must match at least one node, or the build fails naming it.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!used[i]) {
      fail("the modules to keep in float32 name '" + kept[i] +
           "', which is no module of the network");
    }
  }
  return graph;
}

std::vector<std::string> Builder::float32_modules(const std::vector<Module>& modules,
                                                  const std::vector<Ref>& outputs) const {
  // An explicit list wins, even an empty one.
  if (options_.float32_modules) return *options_.float32_modules;
  std::vector<std::string> paths;
  // Stops at the first layer whose output is coarser. For a 640 input, an 80x80 output (stride 8)
  // is kept, but at 40x40, 40 * 8 = 320 < 640 ends the list; Detect's 3-D output always ends it.
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::vector<int64_t>& s = shape(outputs[i]);
    if (s.size() != 4 || s[2] * kFloat32MaxStride < graph_.input_shape[2] ||
        s[3] * kFloat32MaxStride < graph_.input_shape[3]) {
      break;
    }
    paths.push_back(modules[i].path());
  }
  return paths;
}

}  // namespace

// An out-of-range index throws from at().
const std::vector<int64_t>& Graph::shape(const Ref& r) const {
  switch (r.kind) {
    case Ref::kInput:
      return input_shape;
    case Ref::kParam:
      return params.at(size_t(r.index)).shape;
    case Ref::kNode:
      return nodes.at(size_t(r.index)).shape;
  }
  // Reached only for a kind outside the enum.
  return input_shape;
}

ElementType Graph::type(const Ref& r) const {
  switch (r.kind) {
    case Ref::kInput:
      // The network input is always float32; with_precision casts it where a reader needs another
      // type.
      return ElementType::kFloat32;
    case Ref::kParam:
      return params.at(size_t(r.index)).type;
    case Ref::kNode:
      return nodes.at(size_t(r.index)).type;
  }
  return ElementType::kFloat32;
}

// Folds batch norm into the convolution: scale = gamma / sqrt(var + eps), w' = w * scale, b' =
// beta + (b - mean) * scale. With gamma 1, var 0.25, eps 0, b 0, mean 1 and beta 0.5, scale is 2
// and b' = -1.5.
void fold_batch_norm(const std::vector<double>& weight, const std::vector<double>& conv_bias,
                     const std::vector<double>& gamma, const std::vector<double>& beta,
                     const std::vector<double>& mean, const std::vector<double>& var, double eps,
                     std::vector<float>* folded_weight, std::vector<float>* folded_bias) {
  const size_t out_c = gamma.size();
  // Weights are laid out with output channels outermost: [64, 32, 3, 3] gives 288 values per
  // channel.
  const size_t per_channel = out_c ? weight.size() / out_c : 0;
  folded_weight->resize(weight.size());
  folded_bias->resize(out_c);
  for (size_t o = 0; o < out_c; ++o) {
    const double scale = gamma[o] / std::sqrt(var[o] + eps);
    // An empty convolution bias counts as zero.
    const double b = conv_bias.empty() ? 0.0 : conv_bias[o];
    (*folded_bias)[o] = float(beta[o] + (b - mean[o]) * scale);
    for (size_t k = 0; k < per_channel; ++k) {
      (*folded_weight)[o * per_channel + k] = float(weight[o * per_channel + k] * scale);
    }
  }
}

namespace {

// The names held in `names` (a list of strings, or a dict from the indices 0 to n - 1), or
// none when they are anything else.
std::vector<std::string> names_of(const Value& names, int num_classes) {
  // Slot i holds the name of class i; every slot must be filled exactly once.
  std::vector<const Value*> by_index(size_t(num_classes), nullptr);
  if (names.kind == K::kList || names.kind == K::kTuple) {
    // The count must equal the number of classes exactly.
    if (names.items.size() != by_index.size()) return {};
    for (size_t i = 0; i < by_index.size(); ++i) by_index[i] = names.items[i].get();
  } else if (names.kind == K::kDict) {
    if (names.entries.size() != by_index.size()) return {};
    for (const auto& [key, value] : names.entries) {
      // A non-int, out-of-range or repeated key rejects all the names.
      if (key->kind != K::kInt || key->integer < 0 || key->integer >= num_classes ||
          by_index[size_t(key->integer)] != nullptr) {
        return {};
      }
      by_index[size_t(key->integer)] = value.get();
    }
  } else {
    return {};
  }
  std::vector<std::string> out;
  for (const Value* v : by_index) {
    // Names must be non-empty and free of newline and NUL, because class_names_text joins them
    // with '\n'.
    if (v->kind != K::kString || v->text.empty() ||
        v->text.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
      return {};
    }
    out.push_back(v->text);
  }
  return out;
}

// The "names" attribute of the compiled model, else of the checkpoint's "model" entry.
std::vector<std::string> class_names(const Value& root, const Value& model, int num_classes) {
  // The model that was built is checked first, then the root dict's 'model'. The first that has a
  // 'names' attribute decides, even when those names are rejected.
  for (const Value* m : {&model, root.kind == K::kDict ? root.find("model") : nullptr}) {
    if (m == nullptr || m->kind != K::kObject || !m->state || m->state->kind != K::kDict) continue;
    const Value* names = m->state->find("names");
    if (names != nullptr) return names_of(*names, num_classes);
  }
  return {};
}

}  // namespace

// {"person", "car"} -> "person\ncar"; an empty list gives "".
std::string class_names_text(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : "\n") + name;
  return text;
}

Graph build_yolov5(const Checkpoint& checkpoint, const BuildOptions& options, NetworkInfo* info) {
  const int64_t h = options.input_height, w = options.input_width;
  // Compares by division so that 3 * h * w cannot overflow: h is at most the limit / 3, and w at
  // most that / h.
  if (h < 1 || w < 1 || h > kMaxTensorElements / 3 || w > kMaxTensorElements / 3 / h) {
    throw NetworkError("input size " + std::to_string(h) + "x" + std::to_string(w) +
                       " is not positive or has 2^31 values or more");
  }
  const Value& root = checkpoint.root();
  const Value* model = nullptr;
  std::string source;
  if (root.kind == K::kDict) {
    // The EMA weights are what the training code evaluates and exports; take them when kept.
    for (const char* key : {"ema", "model"}) {
      const Value* v = root.find(key);
      if (v && v->kind != K::kNone) {
        model = v;
        source = key;
        break;
      }
    }
    if (!model) {
      throw NetworkError("checkpoint " + checkpoint.path() + ": has neither 'ema' nor 'model'");
    }
  } else if (root.kind == K::kObject) {
    // Here the pickled object itself is the model.
    model = &root;  // a model saved on its own
    source = "root";
  } else {
    throw NetworkError("checkpoint " + checkpoint.path() + ": holds a " + root.kind_name() +
                       ", not a training checkpoint");
  }
  if (info) info->source = source;
  // Class names are read after the build, because detect() sets info->num_classes.
  Graph graph = Builder(checkpoint, options).build(*model, info);
  if (info) info->class_names = class_names(root, *model, info->num_classes);
  return graph;
}

namespace {

// `open` makes the Checkpoint. Only std::bad_alloc is turned into a CheckpointError; every other
// exception passes through unchanged.
template <typename Open>
Graph read_network_with(const std::string& name, Open open, const BuildOptions& options,
                        NetworkInfo* info) {
  try {
    // The checkpoint lives only during the build; the Graph holds its own parameter data.
    const std::unique_ptr<Checkpoint> checkpoint = open();
    return build_yolov5(*checkpoint, options, info);
  } catch (const std::bad_alloc&) {
    throw CheckpointError("checkpoint " + name +
                          ": out of memory while reading it and building its network");
  }
}

}  // namespace

Graph read_network(const std::string& path, const BuildOptions& options, NetworkInfo* info) {
  return read_network_with(
      path, [&] { return std::make_unique<Checkpoint>(path); }, options, info);
}

Graph read_network_in_memory(const std::string& name, std::string bytes,
                             const BuildOptions& options, NetworkInfo* info) {
  // The lambda is called once, so moving `bytes` out of it into the Checkpoint happens once.
  return read_network_with(
      name, [&] { return std::make_unique<Checkpoint>(name, std::move(bytes)); }, options, info);
}

}  // namespace model_compiler
