// Small graphs for the executor's tests, written as the graph JSON of docs/model-library.md:
// one output per node, so a node's index is also its entry's.
#ifndef TVM_RUNTIME_GRAPH_EXECUTOR_TESTS_GRAPH_BUILDER_H_
#define TVM_RUNTIME_GRAPH_EXECUTOR_TESTS_GRAPH_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tvm {
namespace runtime {

class GraphBuilder {
 public:
  /*! \brief Adds a "null" node (an input, or a parameter by its name); returns its index. */
  uint32_t Input(const std::string& name, std::vector<int64_t> shape,
                 const std::string& dtype = "float32") {
    return Add("null", name, "", {}, std::move(shape), {}, dtype, false);
  }
  /*! \brief Adds a "tvm_op" node calling func on the given nodes' outputs; returns its index. */
  uint32_t Op(const std::string& func, const std::vector<uint32_t>& inputs,
              std::vector<int64_t> shape, const std::vector<int64_t>& int_args = {},
              const std::string& dtype = "float32") {
    return Add("tvm_op", "n" + std::to_string(nodes_.size()), func, inputs, std::move(shape),
               int_args, dtype, false);
  }
  /*!
   * \brief Adds a "tvm_op" node marked inputs_in_place (a concatenation along axis 1, by
   *        default the test library's "concat"); returns its index.
   */
  uint32_t Concat(const std::vector<uint32_t>& inputs, std::vector<int64_t> shape,
                  const std::string& func = "concat") {
    return Add("tvm_op", "n" + std::to_string(nodes_.size()), func, inputs, std::move(shape), {},
               "float32", true);
  }
  /*! \brief Makes the node's output the next graph output. */
  void Head(uint32_t node) { heads_.push_back(node); }

  std::string Json() const {
    std::string nodes, args, heads, row_ptr = "0", shapes, dtypes;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      std::string inputs;
      for (uint32_t in : n.inputs) inputs += Sep(inputs) + "[" + std::to_string(in) + ", 0, 0]";
      nodes += Sep(nodes) + R"({"op": ")" + n.op + R"(", "name": ")" + n.name + "\"";
      if (n.op == "tvm_op") {
        nodes += R"(, "attrs": {"func_name": ")" + n.func + R"(", "int_args": )" +
                 List(n.int_args) + (n.in_place ? R"(, "inputs_in_place": "1")" : "") + "}";
      } else {
        args += Sep(args) + std::to_string(i);
      }
      nodes += R"(, "inputs": [)" + inputs + "]}";
      row_ptr += ", " + std::to_string(i + 1);
      shapes += Sep(shapes) + List(n.shape);
      dtypes += Sep(dtypes) + "\"" + n.dtype + "\"";
    }
    for (uint32_t h : heads_) heads += Sep(heads) + "[" + std::to_string(h) + ", 0, 0]";
    return R"({"nodes": [)" + nodes + R"(], "arg_nodes": [)" + args + R"(], "heads": [)" + heads +
           R"(], "node_row_ptr": [)" + row_ptr + R"(], "attrs": {"shape": ["list_shape", [)" +
           shapes + R"(]], "dltype": ["list_str", [)" + dtypes + "]]}}";
  }

 private:
  struct Node {
    std::string op, name, func;
    std::vector<uint32_t> inputs;
    std::vector<int64_t> shape, int_args;
    std::string dtype;
    bool in_place;
  };

  uint32_t Add(const std::string& op, const std::string& name, const std::string& func,
               const std::vector<uint32_t>& inputs, std::vector<int64_t> shape,
               const std::vector<int64_t>& int_args, const std::string& dtype, bool in_place) {
    nodes_.push_back({op, name, func, inputs, std::move(shape), int_args, dtype, in_place});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  static std::string Sep(const std::string& list) { return list.empty() ? "" : ", "; }
  static std::string List(const std::vector<int64_t>& values) {
    std::string s;
    for (int64_t v : values) s += Sep(s) + std::to_string(v);
    return "[" + s + "]";
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> heads_;
};

}  // namespace runtime
}  // namespace tvm

#endif  // TVM_RUNTIME_GRAPH_EXECUTOR_TESTS_GRAPH_BUILDER_H_
