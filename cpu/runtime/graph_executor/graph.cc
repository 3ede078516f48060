/*
 * Turns graph JSON text into a Graph, checking every field and reference as it goes and failing
 * through LOG(FATAL) with a message that names the offending place. ParseGraph runs four passes in
 * a fixed order: nodes, then node_row_ptr, which is checked against the nodes' output counts, then
 * arg_nodes and heads, which need the nodes' ops and count, then the per-entry shapes and dtypes,
 * whose count comes from the last row pointer. Each pass writes into the same Graph and reads what
 * the earlier passes stored. TensorBytes gives a tensor's size in bytes from its shape and type.
 */
#include "graph.h"

#include <tvm/runtime/data_type.h>
#include <tvm/runtime/logging.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace tvm {
namespace runtime {
namespace {

using nlohmann::json;

// The JSON accessors below throw InternalError naming `where` instead of json's own errors.
const json& Field(const json& object, const char* key, const std::string& where) {
  if (!object.is_object()) LOG(FATAL) << "graph JSON: " << where << " is not an object";
  auto it = object.find(key);
  if (it == object.end()) LOG(FATAL) << "graph JSON: " << where << " has no \"" << key << "\"";
  return *it;
}

const json& Array(const json& value, const std::string& where) {
  if (!value.is_array()) LOG(FATAL) << "graph JSON: " << where << " is not an array";
  return value;
}

// Only a JSON integer is accepted, so 3.0 or "3" fails here; IntegerAttr is the form that also
// takes strings.
int64_t Integer(const json& value, const std::string& where) {
  if (value.is_number_integer()) return value.get<int64_t>();
  LOG(FATAL) << "graph JSON: " << where << " is not an integer: " << value.dump();
}

// The range is half-open: with bound 4, values 0 to 3 pass. The sign is checked before the cast,
// so -1 cannot wrap into a large unsigned value.
uint32_t Index(const json& value, uint64_t bound, const std::string& where) {
  const int64_t v = Integer(value, where);
  if (v < 0 || static_cast<uint64_t>(v) >= bound) {
    LOG(FATAL) << "graph JSON: " << where << " is " << v << ", outside [0, " << bound << ")";
  }
  return static_cast<uint32_t>(v);
}

std::string Str(const json& value, const std::string& where) {
  if (!value.is_string()) LOG(FATAL) << "graph JSON: " << where << " is not a string";
  return value.get<std::string>();
}

// A node attribute that the usual layout writes as a string ("3") but may be a number.
int64_t IntegerAttr(const json& value, const std::string& where) {
  // stoll reports how many characters it used. For "12x" it reads 12 with used = 2 ≠ 3 and is
  // rejected. An empty or non-numeric string, or a value out of the int64 range, throws, and the
  // catch turns that into used = 0.
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    size_t used = 0;
    int64_t v = 0;
    try {
      v = std::stoll(s, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != s.size())
      LOG(FATAL) << "graph JSON: " << where << " is \"" << s << "\"";
    return v;
  }
  return Integer(value, where);
}

// attrs.<key> = ["<kind>", [...]]: returns the list.
const json& TypedList(const json& attrs, const char* key, const char* kind) {
  // For example, ["list_shape", [[1, 3], [4]]] yields [[1, 3], [4]]; a missing tag, the wrong tag
  // or a wrong length fails.
  const std::string where = std::string("attrs.") + key;
  const json& pair = Array(Field(attrs, key, "attrs"), where);
  if (pair.size() != 2 || !pair[0].is_string() || pair[0].get<std::string>() != kind) {
    LOG(FATAL) << "graph JSON: " << where << " is not [\"" << kind << "\", [...]]";
  }
  return Array(pair[1], where + "[1]");
}

// `before` is an exclusive bound on the node id. For an input it is the reading node's own id, so
// a node reads only earlier nodes, never itself or a later one. The output index is checked
// against that node's num_outputs, which is already parsed. A third element is allowed but not
// read.
GraphEntryRef Entry(const json& value, const Graph& graph, uint32_t before,
                    const std::string& where) {
  const json& ref = Array(value, where);
  if (ref.size() < 2 || ref.size() > 3) {
    LOG(FATAL) << "graph JSON: " << where << " is not [node, output, version]";
  }
  GraphEntryRef e;
  e.node = Index(ref[0], before, where + " node");
  e.index = Index(ref[1], graph.nodes[e.node].num_outputs, where + " output");
  return e;
}

// The attributes of a "tvm_op" node.
void ParseOpAttrs(const json& attrs, const std::string& named, GraphNode* node) {
  node->func_name = Str(Field(attrs, "func_name", named + " attrs"), named + " func_name");
  // Without num_outputs the node keeps the count it was built with. The 1 to 1024 limit also keeps
  // the cast to uint32_t exact.
  if (attrs.contains("num_outputs")) {
    const int64_t n = IntegerAttr(attrs["num_outputs"], named + " num_outputs");
    if (n < 1 || n > 1024) LOG(FATAL) << "graph JSON: " << named << " num_outputs is " << n;
    node->num_outputs = static_cast<uint32_t>(n);
  }
  // The inputs are already parsed by ParseNode, so num_inputs only has to agree with their count.
  if (attrs.contains("num_inputs")) {
    const int64_t n = IntegerAttr(attrs["num_inputs"], named + " num_inputs");
    if (n != static_cast<int64_t>(node->inputs.size())) {
      LOG(FATAL) << "graph JSON: " << named << " num_inputs is " << n << " but it has "
                 << node->inputs.size() << " inputs";
    }
  }
  if (attrs.contains("int_args")) {
    const json& args = Array(attrs["int_args"], named + " int_args");
    for (size_t i = 0; i < args.size(); ++i) {
      node->int_args.push_back(Integer(args[i], named + " int_args[" + std::to_string(i) + "]"));
    }
  }
  // This runs after num_outputs is parsed because the one-output rule reads that count.
  if (attrs.contains("inputs_in_place")) {
    const int64_t v = IntegerAttr(attrs["inputs_in_place"], named + " inputs_in_place");
    if (v != 0 && v != 1) {
      LOG(FATAL) << "graph JSON: " << named << " inputs_in_place is " << v << ", expected 0 or 1";
    }
    if (v == 1 && node->num_outputs != 1) {
      LOG(FATAL) << "graph JSON: " << named << " has inputs_in_place with " << node->num_outputs
                 << " outputs; it needs exactly one";
    }
    node->inputs_in_place = v == 1;
  }
}

// Inputs are parsed before the op is checked, so a "null" node with a bad reference fails on the
// reference. A "null" node needs no attrs and must have no inputs.
GraphNode ParseNode(const json& j, const Graph& graph, uint32_t id) {
  const std::string where = "node " + std::to_string(id);
  GraphNode node;
  node.op = Str(Field(j, "op", where), where + " op");
  node.name = Str(Field(j, "name", where), where + " name");
  const std::string named = where + " (" + node.name + ")";
  const json& inputs = Array(Field(j, "inputs", named), named + " inputs");
  for (size_t i = 0; i < inputs.size(); ++i) {
    node.inputs.push_back(Entry(inputs[i], graph, id, named + " input " + std::to_string(i)));
  }
  if (node.op == "null") {
    if (!node.inputs.empty())
      LOG(FATAL) << "graph JSON: " << named << " is \"null\" but has inputs";
    return node;
  }
  if (node.op != "tvm_op") LOG(FATAL) << "graph JSON: " << named << " has op \"" << node.op << "\"";
  ParseOpAttrs(Field(j, "attrs", named), named, &node);
  return node;
}

void ParseNodes(const json& root, Graph* graph) {
  const json& nodes = Array(Field(root, "nodes", "the graph"), "nodes");
  // The cap keeps every index i exact when it is cast to uint32_t below.
  if (nodes.size() > std::numeric_limits<uint32_t>::max() / 2)
    LOG(FATAL) << "graph JSON: too many nodes";
  for (size_t i = 0; i < nodes.size(); ++i) {
    graph->nodes.push_back(ParseNode(nodes[i], *graph, static_cast<uint32_t>(i)));
  }
}

// node_row_ptr must number the entries exactly as the nodes' output counts do.
void ParseRowPtr(const json& root, Graph* graph) {
  const uint32_t num_nodes = static_cast<uint32_t>(graph->nodes.size());
  const json& row_ptr = Array(Field(root, "node_row_ptr", "the graph"), "node_row_ptr");
  if (row_ptr.size() != num_nodes + size_t{1}) {
    LOG(FATAL) << "graph JSON: node_row_ptr has " << row_ptr.size() << " entries for " << num_nodes
               << " nodes";
  }
  uint32_t entries = 0;
  for (uint32_t i = 0; i <= num_nodes; ++i) {
    const int64_t v = Integer(row_ptr[i], "node_row_ptr[" + std::to_string(i) + "]");
    if (v != entries) {
      LOG(FATAL) << "graph JSON: node_row_ptr[" << i << "] is " << v << ", expected " << entries
                 << " from the nodes' output counts";
    }
    graph->node_row_ptr.push_back(entries);
    if (i < num_nodes) entries += graph->nodes[i].num_outputs;
  }
}

void ParseArgNodesAndHeads(const json& root, Graph* graph) {
  const uint32_t num_nodes = static_cast<uint32_t>(graph->nodes.size());
  // Each arg_nodes id must name a "null" node and appear only once; the duplicate check scans the
  // ids kept so far.
  for (const json& a : Array(Field(root, "arg_nodes", "the graph"), "arg_nodes")) {
    const uint32_t id = Index(a, num_nodes, "arg_nodes entry");
    if (graph->nodes[id].op != "null") {
      LOG(FATAL) << "graph JSON: arg_nodes names node " << id << " (" << graph->nodes[id].name
                 << "), which is not a \"null\" node";
    }
    if (std::find(graph->arg_nodes.begin(), graph->arg_nodes.end(), id) != graph->arg_nodes.end()) {
      LOG(FATAL) << "graph JSON: arg_nodes names node " << id << " twice";
    }
    graph->arg_nodes.push_back(id);
  }
  const json& heads = Array(Field(root, "heads", "the graph"), "heads");
  for (size_t i = 0; i < heads.size(); ++i) {
    // Heads may name any node, so their bound is the node count.
    graph->heads.push_back(Entry(heads[i], *graph, num_nodes, "heads[" + std::to_string(i) + "]"));
  }
}

// attrs.shape and attrs.dltype: one per entry.
void ParseEntryAttrs(const json& root, Graph* graph) {
  // back() is always valid here: ParseRowPtr stores num_nodes + 1 values, at least one.
  const uint32_t entries = graph->node_row_ptr.back();
  const json& attrs = Field(root, "attrs", "the graph");
  const json& shapes = TypedList(attrs, "shape", "list_shape");
  const json& dltypes = TypedList(attrs, "dltype", "list_str");
  if (shapes.size() != entries || dltypes.size() != entries) {
    LOG(FATAL) << "graph JSON: the graph has " << entries << " entries but attrs.shape has "
               << shapes.size() << " and attrs.dltype " << dltypes.size();
  }
  for (uint32_t e = 0; e < entries; ++e) {
    const std::string where = "attrs.shape[" + std::to_string(e) + "]";
    std::vector<int64_t> shape;
    for (const json& d : Array(shapes[e], where)) {
      const int64_t v = Integer(d, where);
      // Zero extents pass, giving a tensor with no elements.
      if (v < 0) LOG(FATAL) << "graph JSON: " << where << " has a negative extent " << v;
      shape.push_back(v);
    }
    graph->shapes.push_back(std::move(shape));
    graph->dtypes.push_back(String2DLDataType(Str(dltypes[e], "attrs.dltype entry")));
  }
}

}  // namespace

// The element count times the bytes per element, rounded up. float32 [2, 3] gives 6 × 4 = 24. A
// 1-bit type takes a whole byte per element, and an empty shape counts as one element.
size_t TensorBytes(const std::vector<int64_t>& shape, DLDataType type) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  return n * ((static_cast<size_t>(type.bits) * type.lanes + 7) / 8);
}

Graph ParseGraph(const std::string& text) {
  json root;
  try {
    // json::parse throws on malformed text; the catch reports that through LOG(FATAL) like every
    // other check in this file.
    root = json::parse(text);
  } catch (const json::exception& e) {
    LOG(FATAL) << "cannot parse the graph JSON: " << e.what();
  }
  Graph graph;
  ParseNodes(root, &graph);
  ParseRowPtr(root, &graph);
  ParseArgNodesAndHeads(root, &graph);
  ParseEntryAttrs(root, &graph);
  return graph;
}

}  // namespace runtime
}  // namespace tvm
