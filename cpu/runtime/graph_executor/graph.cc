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

int64_t Integer(const json& value, const std::string& where) {
  if (value.is_number_integer()) return value.get<int64_t>();
  LOG(FATAL) << "graph JSON: " << where << " is not an integer: " << value.dump();
}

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
  const std::string where = std::string("attrs.") + key;
  const json& pair = Array(Field(attrs, key, "attrs"), where);
  if (pair.size() != 2 || !pair[0].is_string() || pair[0].get<std::string>() != kind) {
    LOG(FATAL) << "graph JSON: " << where << " is not [\"" << kind << "\", [...]]";
  }
  return Array(pair[1], where + "[1]");
}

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
  const json& attrs = Field(j, "attrs", named);
  node.func_name = Str(Field(attrs, "func_name", named + " attrs"), named + " func_name");
  if (attrs.contains("num_outputs")) {
    const int64_t n = IntegerAttr(attrs["num_outputs"], named + " num_outputs");
    if (n < 1 || n > 1024) LOG(FATAL) << "graph JSON: " << named << " num_outputs is " << n;
    node.num_outputs = static_cast<uint32_t>(n);
  }
  if (attrs.contains("num_inputs")) {
    const int64_t n = IntegerAttr(attrs["num_inputs"], named + " num_inputs");
    if (n != static_cast<int64_t>(node.inputs.size())) {
      LOG(FATAL) << "graph JSON: " << named << " num_inputs is " << n << " but it has "
                 << node.inputs.size() << " inputs";
    }
  }
  if (attrs.contains("int_args")) {
    const json& args = Array(attrs["int_args"], named + " int_args");
    for (size_t i = 0; i < args.size(); ++i) {
      node.int_args.push_back(Integer(args[i], named + " int_args[" + std::to_string(i) + "]"));
    }
  }
  return node;
}

}  // namespace

size_t TensorBytes(const std::vector<int64_t>& shape, DLDataType type) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  return n * ((static_cast<size_t>(type.bits) * type.lanes + 7) / 8);
}

Graph ParseGraph(const std::string& text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    LOG(FATAL) << "cannot parse the graph JSON: " << e.what();
  }
  Graph graph;
  const json& nodes = Array(Field(root, "nodes", "the graph"), "nodes");
  if (nodes.size() > std::numeric_limits<uint32_t>::max() / 2)
    LOG(FATAL) << "graph JSON: too many nodes";
  for (size_t i = 0; i < nodes.size(); ++i) {
    graph.nodes.push_back(ParseNode(nodes[i], graph, static_cast<uint32_t>(i)));
  }
  const uint32_t num_nodes = static_cast<uint32_t>(graph.nodes.size());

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
    graph.node_row_ptr.push_back(entries);
    if (i < num_nodes) entries += graph.nodes[i].num_outputs;
  }

  for (const json& a : Array(Field(root, "arg_nodes", "the graph"), "arg_nodes")) {
    const uint32_t id = Index(a, num_nodes, "arg_nodes entry");
    if (graph.nodes[id].op != "null") {
      LOG(FATAL) << "graph JSON: arg_nodes names node " << id << " (" << graph.nodes[id].name
                 << "), which is not a \"null\" node";
    }
    if (std::find(graph.arg_nodes.begin(), graph.arg_nodes.end(), id) != graph.arg_nodes.end()) {
      LOG(FATAL) << "graph JSON: arg_nodes names node " << id << " twice";
    }
    graph.arg_nodes.push_back(id);
  }
  const json& heads = Array(Field(root, "heads", "the graph"), "heads");
  for (size_t i = 0; i < heads.size(); ++i) {
    graph.heads.push_back(Entry(heads[i], graph, num_nodes, "heads[" + std::to_string(i) + "]"));
  }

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
      if (v < 0) LOG(FATAL) << "graph JSON: " << where << " has a negative extent " << v;
      shape.push_back(v);
    }
    graph.shapes.push_back(std::move(shape));
    graph.dtypes.push_back(String2DLDataType(Str(dltypes[e], "attrs.dltype entry")));
  }
  return graph;
}

std::vector<ConcatSlice> PlaceConcatInputs(const Graph& graph) {
  const size_t entries = graph.NumEntries();
  std::vector<ConcatSlice> slices(entries);
  std::vector<bool> head(entries, false), holds_slices(entries, false);
  for (const GraphEntryRef& h : graph.heads) head[graph.EntryId(h)] = true;
  for (uint32_t nid = 0; nid < graph.nodes.size(); ++nid) {
    const GraphNode& node = graph.nodes[nid];
    if (node.op != "tvm_op" || node.func_name != "concat" || node.num_outputs != 1 ||
        node.inputs.empty()) {
      continue;
    }
    const uint32_t y = graph.EntryId(nid, 0);
    const std::vector<int64_t>& out = graph.shapes[y];
    if (out.size() != 4 || out[0] != 1) continue;
    // Only a concat whose inputs tile its output exactly has well-defined slices; anything
    // else is left to the kernel, which refuses it.
    int64_t channels = 0;
    bool tiles = true;
    for (const GraphEntryRef& in : node.inputs) {
      const uint32_t x = graph.EntryId(in);
      const std::vector<int64_t>& s = graph.shapes[x];
      tiles = tiles && s.size() == 4 && s[0] == 1 && s[2] == out[2] && s[3] == out[3] &&
              TypeEqual(graph.dtypes[x], graph.dtypes[y]);
      if (tiles) channels += s[1];
    }
    if (!tiles || channels != out[1]) continue;
    const size_t plane_bytes = TensorBytes({out[2], out[3]}, graph.dtypes[y]);
    size_t offset = 0;
    for (size_t i = 0; i < node.inputs.size(); ++i) {
      const GraphEntryRef in = node.inputs[i];
      const uint32_t x = graph.EntryId(in);
      bool first = true;
      for (size_t j = 0; j < i; ++j) first = first && graph.EntryId(node.inputs[j]) != x;
      // Arguments have storage of their own; a graph output must stay readable after the
      // concat output's storage is reused; a slice of two concats, or a concat holding slices
      // of its own inside another, would need storage chains the planner does not keep.
      if (first && graph.nodes[in.node].op == "tvm_op" && !head[x] &&
          slices[x].concat == kNoEntry && !holds_slices[x]) {
        slices[x] = {y, offset};
        holds_slices[y] = true;
      }
      offset += static_cast<size_t>(graph.shapes[x][1]) * plane_bytes;
    }
  }
  return slices;
}

StoragePlan PlanStorage(const Graph& graph, const std::vector<ConcatSlice>& slices) {
  const size_t entries = graph.NumEntries();
  StoragePlan plan;
  plan.entry_storage.assign(entries, 0);
  plan.entry_offset.assign(entries, 0);
  // An entry placed in a concat shares the concat output's storage, so that storage's
  // lifetime covers all of them: every use count, pin and placement below is kept per owner.
  auto owner = [&](uint32_t e) { return slices[e].concat == kNoEntry ? e : slices[e].concat; };
  std::vector<uint32_t> readers(entries, 0);
  std::vector<bool> pinned(entries, false), placed(entries, false), released(entries, false);
  for (const GraphNode& node : graph.nodes) {
    for (const GraphEntryRef& in : node.inputs) ++readers[owner(graph.EntryId(in))];
  }
  for (const GraphEntryRef& h : graph.heads) pinned[owner(graph.EntryId(h))] = true;

  std::vector<uint32_t> free_list;  // storage indices available for reuse
  auto allocate = [&](size_t bytes) -> uint32_t {
    // Best fit among the free storages; failing that, grow the largest free one, so that
    // the total grows by as little as possible.
    auto best = free_list.end(), largest = free_list.end();
    for (auto it = free_list.begin(); it != free_list.end(); ++it) {
      const size_t size = plan.storage_bytes[*it];
      if (size >= bytes && (best == free_list.end() || size < plan.storage_bytes[*best])) best = it;
      if (largest == free_list.end() || size > plan.storage_bytes[*largest]) largest = it;
    }
    auto chosen = best != free_list.end() ? best : largest;
    if (chosen == free_list.end()) {
      plan.storage_bytes.push_back(bytes);
      return static_cast<uint32_t>(plan.storage_bytes.size() - 1);
    }
    const uint32_t id = *chosen;
    free_list.erase(chosen);
    plan.storage_bytes[id] = std::max(plan.storage_bytes[id], bytes);
    return id;
  };
  auto release = [&](uint32_t entry) {
    const uint32_t o = owner(entry);
    if (pinned[o] || released[o]) return;
    released[o] = true;
    free_list.push_back(plan.entry_storage[o]);
  };

  for (uint32_t nid = 0; nid < graph.nodes.size(); ++nid) {
    const GraphNode& node = graph.nodes[nid];
    if (node.op == "null") {
      // Inputs and parameters keep their own storage for the executor's life.
      const uint32_t e = graph.EntryId(nid, 0);
      plan.storage_bytes.push_back(TensorBytes(graph.shapes[e], graph.dtypes[e]));
      plan.entry_storage[e] = static_cast<uint32_t>(plan.storage_bytes.size() - 1);
      pinned[e] = true;
      continue;
    }
    // Outputs are placed before the inputs are released: a kernel never writes over what
    // it reads. A concat's storage is taken at the first write of any of its slices.
    for (uint32_t i = 0; i < node.num_outputs; ++i) {
      const uint32_t e = graph.EntryId(nid, i);
      const uint32_t o = owner(e);
      if (!placed[o]) {
        plan.entry_storage[o] = allocate(TensorBytes(graph.shapes[o], graph.dtypes[o]));
        placed[o] = true;
      }
      plan.entry_storage[e] = plan.entry_storage[o];
      plan.entry_offset[e] = slices[e].byte_offset;
    }
    for (const GraphEntryRef& in : node.inputs) {
      const uint32_t e = graph.EntryId(in);
      if (--readers[owner(e)] == 0) release(e);
    }
    for (uint32_t i = 0; i < node.num_outputs; ++i) {
      const uint32_t e = graph.EntryId(nid, i);
      if (readers[owner(e)] == 0) release(e);  // written but never read
    }
  }
  return plan;
}

size_t TotalBytes(const StoragePlan& plan) {
  size_t total = 0;
  for (size_t b : plan.storage_bytes) total += b;
  return total;
}

StoragePlan PlanStorage(const Graph& graph, bool place_concat_inputs) {
  std::vector<ConcatSlice> chosen(graph.NumEntries());
  StoragePlan best = PlanStorage(graph, chosen);
  if (!place_concat_inputs) return best;
  // A slice lengthens its concat's storage lifetime back to the slice's producer, which can
  // cost more than the copy's storage saves (a backbone feature map waiting many layers for
  // its concat). So slices are taken one at a time while the total does not grow: largest
  // first, as they save the most copying, and again after each pass that took one, as a slice
  // taken later can make room for one refused earlier.
  const std::vector<ConcatSlice> candidates = PlaceConcatInputs(graph);
  std::vector<uint32_t> order;
  for (uint32_t e = 0; e < candidates.size(); ++e) {
    if (candidates[e].concat != kNoEntry) order.push_back(e);
  }
  auto bytes = [&](uint32_t e) { return TensorBytes(graph.shapes[e], graph.dtypes[e]); };
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return bytes(a) > bytes(b); });
  for (bool taken = true; taken;) {
    taken = false;
    for (uint32_t e : order) {
      if (chosen[e].concat != kNoEntry) continue;
      chosen[e] = candidates[e];
      StoragePlan trial = PlanStorage(graph, chosen);
      if (TotalBytes(trial) <= TotalBytes(best)) {
        best = std::move(trial);
        taken = true;
      } else {
        chosen[e] = ConcatSlice();
      }
    }
  }
  return best;
}

}  // namespace runtime
}  // namespace tvm
