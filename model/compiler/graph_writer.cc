/*
 * Turns a Graph into the graph executor's JSON and the parameter blob. graph_json walks the nodes
 * in order: the input becomes null node 0, each parameter becomes a null node just before the
 * first kernel that uses it, and each kernel becomes a tvm_op node. Every node gets its own
 * storage id and a single output row. param_blob writes the parameters in graph.params order, each
 * header followed by zero padding to kParamsAlign and then its data.
 */
#include "graph_writer.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace model_compiler {
namespace {

// The kernels that accept an input whose data already is its slice of the output: the graph
// marks their nodes (attrs.inputs_in_place), so that the executor may place such inputs there
// without knowing any kernel by name.
bool inputs_in_place(const std::string& func) { return func == "concat"; }

}  // namespace

std::string graph_json(const Graph& graph) {
  using nlohmann::json;
  json nodes = json::array(), arg_nodes = json::array(), shapes = json::array(),
       dltypes = json::array(), storage_ids = json::array(), row_ptr = json::array({0});
  std::vector<int> param_node(graph.params.size(), -1), op_node(graph.nodes.size(), -1);

  // Appends a node with one output. Its storage id equals its node index, so no two outputs share
  // memory, and row_ptr grows by one; for example, the node at index 2 pushes 3.
  auto emit = [&](json node, const std::vector<int64_t>& shape, ElementType type) {
    const int index = int(nodes.size());
    nodes.push_back(std::move(node));
    shapes.push_back(shape);
    dltypes.push_back(dltype_name(type));
    storage_ids.push_back(index);
    row_ptr.push_back(index + 1);
    return index;
  };
  auto null_node = [&](const std::string& name, const std::vector<int64_t>& shape,
                       ElementType type) {
    const int index =
        emit({{"op", "null"}, {"name", name}, {"inputs", json::array()}}, shape, type);
    arg_nodes.push_back(index);
    return index;
  };

  // The input always becomes node 0 and the first arg node.
  const int input_node =
      null_node(graph.input_name, graph.input_shape, graph.type(Ref{Ref::kInput, 0}));
  // A kNode ref must name an earlier node, whose op_node entry is already set; at() throws
  // std::out_of_range for an index outside the tables.
  auto node_of = [&](const Ref& r) {
    switch (r.kind) {
      case Ref::kInput:
        return input_node;
      case Ref::kParam:
        return param_node.at(size_t(r.index));
      case Ref::kNode:
        return op_node.at(size_t(r.index));
    }
    return -1;
  };
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    const Node& n = graph.nodes[i];
    json inputs = json::array();
    for (const Ref& r : n.inputs) {
      // A parameter's null node is created lazily at its first use, so a parameter that no node
      // uses gets no node, though param_blob still writes it.
      if (r.kind == Ref::kParam && param_node[size_t(r.index)] < 0) {
        const Param& p = graph.params[size_t(r.index)];
        param_node[size_t(r.index)] = null_node(p.name, p.shape, p.type);
      }
      // Each input is written as [node index, output 0, 0].
      inputs.push_back({node_of(r), 0, 0});
    }
    // The attrs are strings except int_args, so num_inputs is converted to text.
    json attrs = {{"func_name", n.func},
                  {"num_inputs", std::to_string(n.inputs.size())},
                  {"num_outputs", "1"},
                  {"int_args", n.int_args}};
    if (inputs_in_place(n.func)) attrs["inputs_in_place"] = "1";
    op_node[i] = emit({{"op", "tvm_op"}, {"name", n.name}, {"attrs", attrs}, {"inputs", inputs}},
                      n.shape, n.type);
  }
  json doc = {{"nodes", nodes},
              {"arg_nodes", arg_nodes},
              {"heads", json::array({json::array({node_of(graph.output), 0, 0})})},
              {"node_row_ptr", row_ptr},
              {"attrs",
               {{"shape", {"list_shape", shapes}},
                {"dltype", {"list_str", dltypes}},
                {"storage_id", {"list_int", storage_ids}}}}};
  return doc.dump();
}

namespace {

// Writes `bytes` bytes, low byte first; for example, v=0x0102 with bytes=2 gives 02 01.
void put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string param_blob(const Graph& graph) {
  std::string out;
  put(out, kParamsMagic, 8);
  put(out, graph.params.size(), 8);
  for (const Param& p : graph.params) {
    put(out, p.name.size(), 8);
    out += p.name;
    put(out, p.shape.size(), 4);
    for (int64_t d : p.shape) put(out, uint64_t(d), 8);
    put(out, type_code(p.type), 1);
    put(out, type_bits(p.type), 1);
    put(out, 1, 2);  // lanes
    const int bytes = type_bits(p.type) / 8;
    const uint64_t nbytes = p.data.size() * uint64_t(bytes);
    put(out, nbytes, 8);
    // Pads with zeros to the next multiple of kParamsAlign counted from the blob's start, so 100
    // becomes 128; a size already on a boundary stays the same.
    out.resize((out.size() + kParamsAlign - 1) / kParamsAlign * kParamsAlign, '\0');
    for (float f : p.data) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      // For bfloat16 this writes the 16 rounded bits; for float32 it writes the 4 raw bytes of the
      // float.
      put(out, p.type == ElementType::kBfloat16 ? float_to_bfloat16(f) : bits, bytes);
    }
  }
  return out;
}

}  // namespace model_compiler
