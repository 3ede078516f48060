// The network as a graph of library kernels, and its construction from a YOLOv5
// checkpoint: the topology from the checkpoint's own architecture description (its
// "yaml" dict), attributes and weights from the pickled module tree.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "element_type.h"

namespace model_compiler {

// Thrown when the checkpoint does not describe a network this compiler can build.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tensor of the graph: the network input, a parameter, or a node's output.
struct Ref {
  enum Kind { kInput, kParam, kNode } kind = kInput;
  int index = 0;  // into Graph::params or Graph::nodes; 0 for the input
};

// A constant tensor, row-major. `data` holds its float32 values; a bfloat16 parameter is
// stored rounded from them (float_to_bfloat16).
struct Param {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
  ElementType type = ElementType::kFloat32;
};

// One kernel call: func(inputs..., output, int_args...).
struct Node {
  std::string name;
  std::string func;  // an exported kernel name, e.g. "conv2d_bias_silu"
  std::vector<Ref> inputs;
  std::vector<int64_t> int_args;
  std::vector<int64_t> shape;                // of the one output, NCHW for feature maps
  ElementType type = ElementType::kFloat32;  // of the one output
};

struct Graph {
  std::string input_name = "images";
  std::vector<int64_t> input_shape;  // [1, 3, H, W], float32
  std::vector<Param> params;
  std::vector<Node> nodes;  // in execution order; each reads only earlier nodes
  Ref output;               // the one graph output

  // Shape of any tensor of the graph.
  const std::vector<int64_t>& shape(const Ref& r) const;
  // Element type of any tensor of the graph.
  ElementType type(const Ref& r) const;
};

// What the compiler read about the network, for reports and checks.
struct NetworkInfo {
  std::string source;  // "ema" or "model": which checkpoint entry was compiled
  int num_classes = 0;
  double depth_multiple = 0;
  double width_multiple = 0;
  int num_layers = 0;            // entries of backbone + head
  std::vector<int64_t> strides;  // of the detection levels, in pixels
  std::vector<float> anchors;    // [levels][anchors][w, h], in pixels
  // The class names, index by index: the model's "names" (a list, or a dict whose keys are
  // the indices 0 to num_classes - 1), taken from the compiled entry or else the checkpoint's
  // "model". Empty when there are none, or when they are not num_classes non-empty strings
  // free of '\n' and NUL (class_names_text then has nothing to join).
  std::vector<std::string> class_names;
};

// The class names joined by '\n' (no trailing one): the text the library's "class_names"
// returns; "" when there are none.
std::string class_names_text(const std::vector<std::string>& names);

// Options of the build.
struct BuildOptions {
  int64_t input_height = 640;  // multiple of the largest stride
  int64_t input_width = 640;
  // Swap input channels 0 and 2 of the convolutions that read the network input, so a
  // network trained on (red, green, blue) planes takes (blue, green, red) planes.
  bool swap_input_channels = true;
  // float32 throughout, or bfloat16 convolution weights and feature maps: biases and anchors
  // stay float32 and so does the detection output.
  ElementType precision = ElementType::kFloat32;
  // With bfloat16: the nodes that stay float32 (their weights and their outputs), named by the
  // checkpoint's module paths: "model.4" is a layer and everything under it, "model.23.cv3"
  // one convolution of a C3 block. A feature map read by a node of the other type is cast
  // once ("cast_bfloat16" or "cast_float32", named "<tensor>.cast"). Unset: the layers from
  // the first on whose outputs have a stride of 8 pixels or less (YOLOv5 P5: model.0 to
  // model.4, the backbone that the stride-8 detection level reads; docs/bfloat16-vs-float32.md
  // says why); empty: every node bfloat16. A path that names no node is a NetworkError.
  // Ignored with float32.
  std::optional<std::vector<std::string>> float32_modules;
};

// Builds the graph of the YOLOv5 P5 network in `checkpoint` (its 'ema' entry when present
// and not None, else 'model'). Throws NetworkError naming the module and attribute at fault,
// or a value out of bounds: more than 100,000 classes or 16 anchors per level, a kernel
// argument of 2^31 or more, a tensor of the graph with an empty dimension or 2^31 elements.
Graph build_yolov5(const Checkpoint& checkpoint, const BuildOptions& options,
                   NetworkInfo* info = nullptr);

// The compiler's front end: opens the checkpoint at `path`, checks it and builds its network,
// stopping before anything is written or linked. Throws CheckpointError or NetworkError naming
// the file, also when memory runs out.
Graph read_network(const std::string& path, const BuildOptions& options,
                   NetworkInfo* info = nullptr);
// The same for a checkpoint file held in memory; `name` stands for the file in messages.
Graph read_network_in_memory(const std::string& name, std::string bytes,
                             const BuildOptions& options, NetworkInfo* info = nullptr);

// Folds batch norm into a convolution: for each output channel o,
//   scale = gamma[o] / sqrt(var[o] + eps),
//   w'[o] = w[o] * scale, b'[o] = beta[o] + (conv_bias[o] - mean[o]) * scale.
// `weight` is [out_channels, ...] row-major; `conv_bias` may be empty (zero).
// Computes in double; returns float32 weight and bias.
void fold_batch_norm(const std::vector<double>& weight, const std::vector<double>& conv_bias,
                     const std::vector<double>& gamma, const std::vector<double>& beta,
                     const std::vector<double>& mean, const std::vector<double>& var, double eps,
                     std::vector<float>* folded_weight, std::vector<float>* folded_bias);

}  // namespace model_compiler
