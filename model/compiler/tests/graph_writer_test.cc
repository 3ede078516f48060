/*
 * Checks that graph_json turns a Graph into the executor's JSON and param_blob into a parameter
 * blob. small_graph builds three parameters and three nodes, one parameter used by two nodes and
 * one node read twice. The JSON tests parse the text and check node order, argument nodes, input
 * triples, shapes and element types, plus the in-place mark on concat nodes. The blob test reads
 * entries back with read_param_blob and compares each against its Param, with bfloat16 values
 * compared after float_to_bfloat16 rounding.
 */
#include "graph_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "param_blob_reader.h"

namespace model_compiler {
namespace {

using model_compiler_test::BlobEntry;
using model_compiler_test::read_param_blob;
using nlohmann::json;

// input -> conv(w, b) -> add(conv, conv) -> detect(add, shared w): a parameter used twice.
Graph small_graph() {
  Graph g;
  g.input_shape = {1, 3, 4, 4};
  // A param is name, shape and values: 2 x 3 x 1 x 1 gives the 6 values.
  g.params.push_back({"w", {2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}});
  g.params.push_back({"b", {2}, {0.5f, -0.25f}});
  // A name with a space and a tiny value, both expected to pass through unchanged.
  g.params.push_back({"weird name", {1, 1, 1}, {-1e-30f}});
  // Inputs are (kind, index) refs: the graph input, then params 0 ("w") and 1 ("b"); the int list
  // is copied into int_args as given.
  g.nodes.push_back({"c",
                     "conv2d_bias_silu",
                     {{Ref::kInput, 0}, {Ref::kParam, 0}, {Ref::kParam, 1}},
                     {0, 0, 1, 1, 1, 1, 1},
                     {1, 2, 4, 4}});
  g.nodes.push_back({"a", "add", {{Ref::kNode, 0}, {Ref::kNode, 0}}, {}, {1, 2, 4, 4}});
  // Reads node 1 ("a"), param 2 and param 0 again, so "w" has two users.
  g.nodes.push_back({"d",
                     "yolo_detect",
                     {{Ref::kNode, 1}, {Ref::kParam, 2}, {Ref::kParam, 0}},
                     {1, 8},
                     {1, 16, 6}});
  g.output = {Ref::kNode, 2};
  return g;
}

TEST(GraphJson, FollowsTheExecutorLayout) {
  const json doc = json::parse(graph_json(small_graph()));
  const json& nodes = doc["nodes"];
  // Null nodes come just before their first use; a shared parameter appears once.
  std::vector<std::string> names;
  for (const json& n : nodes) names.push_back(n["name"]);
  // Traced: "images", then "w" and "b" just before "c", their first user; "c", "a"; "weird name"
  // just before "d"; "w" is not emitted again for "d".
  EXPECT_EQ(names, (std::vector<std::string>{"images", "w", "b", "c", "a", "weird name", "d"}));
  // arg_nodes lists the indices of the null nodes only.
  EXPECT_EQ(doc["arg_nodes"], json({0, 1, 2, 5}));
  for (int i : {0, 1, 2, 5}) {
    EXPECT_EQ(nodes[i]["op"], "null");
    EXPECT_EQ(nodes[i]["inputs"], json::array());
  }
  EXPECT_EQ(nodes[3]["op"], "tvm_op");
  EXPECT_EQ(nodes[3]["attrs"]["func_name"], "conv2d_bias_silu");
  EXPECT_EQ(nodes[3]["attrs"]["num_inputs"], "3");
  EXPECT_EQ(nodes[3]["attrs"]["num_outputs"], "1");
  EXPECT_EQ(nodes[3]["attrs"]["int_args"], json({0, 0, 1, 1, 1, 1, 1}));
  // Each input is [node index, output index, 0]; "c" reads images at 0, w at 1, b at 2.
  EXPECT_EQ(nodes[3]["inputs"], json({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
  EXPECT_EQ(nodes[4]["inputs"], json({{3, 0, 0}, {3, 0, 0}}));
  EXPECT_EQ(nodes[4]["attrs"]["int_args"], json::array());
  // "d" reads "a" at 4, "weird name" at 5 and the shared "w" back at index 1.
  EXPECT_EQ(nodes[6]["inputs"], json({{4, 0, 0}, {5, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(doc["heads"], json({{6, 0, 0}}));
  // One output per node: the row pointers run 0 to 7, one more entry than the seven nodes.
  EXPECT_EQ(doc["node_row_ptr"], json({0, 1, 2, 3, 4, 5, 6, 7}));

  const json& attrs = doc["attrs"];
  EXPECT_EQ(attrs["shape"][0], "list_shape");
  EXPECT_EQ(
      attrs["shape"][1],
      json({{1, 3, 4, 4}, {2, 3, 1, 1}, {2}, {1, 2, 4, 4}, {1, 2, 4, 4}, {1, 1, 1}, {1, 16, 6}}));
  EXPECT_EQ(attrs["dltype"], json({"list_str", std::vector<std::string>(7, "float32")}));
  EXPECT_EQ(attrs["storage_id"][0], "list_int");
  // Only the count of storage ids is checked, one per node, not their values.
  EXPECT_EQ(attrs["storage_id"][1].size(), 7u);
}

// The executor writes a node's inputs in place only where the graph says its kernel accepts
// that: concat nodes carry the mark, no other node does.
TEST(GraphJson, MarksConcatNodesInputsInPlace) {
  Graph g = small_graph();
  // Appended as node index 3, reading "a" and "c"; the output is moved to it.
  g.nodes.push_back({"k", "concat", {{Ref::kNode, 1}, {Ref::kNode, 0}}, {}, {1, 4, 4, 4}});
  g.output = {Ref::kNode, 3};
  const json doc = json::parse(graph_json(g));
  int marked = 0;
  for (const json& n : doc["nodes"]) {
    if (n["op"] != "tvm_op") continue;
    const json& attrs = n["attrs"];
    if (attrs["func_name"] == "concat") {
      // The mark is the string "1", like the other attrs' numbers.
      EXPECT_EQ(attrs["inputs_in_place"], "1");
      ++marked;
    } else {
      EXPECT_FALSE(attrs.contains("inputs_in_place")) << attrs["func_name"];
    }
  }
  EXPECT_EQ(marked, 1);
}

// The element type of each tensor goes into the dltype list, in the nodes' order.
TEST(GraphJson, WritesEachTensorsType) {
  Graph g = small_graph();
  // Params[0] is "w" at JSON index 1, nodes[0] is "c" at 3, nodes[1] is "a" at 4: those three
  // become bfloat16.
  g.params[0].type = ElementType::kBfloat16;
  g.nodes[0].type = ElementType::kBfloat16;
  g.nodes[1].type = ElementType::kBfloat16;
  const json doc = json::parse(graph_json(g));
  EXPECT_EQ(
      doc["attrs"]["dltype"],
      json({"list_str",
            {"float32", "bfloat16", "float32", "bfloat16", "bfloat16", "float32", "float32"}}));
}

// Parameters of both types, each with its type, size and values: float32 as they are,
// bfloat16 rounded.
TEST(ParamBlob, FollowsTheLayout) {
  Graph g = small_graph();
  g.params[0].type = ElementType::kBfloat16;
  // Ties at 1: 1.00390625 is half a bfloat16 step (2^-7) above 1.0 and stays at the even 1.0;
  // 1.01171875 lies between 1 + 2^-7 and 1 + 2^-6 with an odd kept part, so it rounds up.
  g.params[0].data = {1.0f, 1.00390625f, 1.01171875f, -3.0e38f, 1e-40f, 0.1f};  // ties, denormal
  // An empty shape makes a scalar holding one value.
  g.params.push_back({"bf16 scalar", {}, {-2.5f}, ElementType::kBfloat16});
  const std::vector<BlobEntry> entries = read_param_blob(param_blob(g));
  ASSERT_EQ(entries.size(), g.params.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Param& p = g.params[i];
    const BlobEntry& e = entries[i];
    EXPECT_EQ(e.name, p.name);
    EXPECT_EQ(e.shape, p.shape) << p.name;
    EXPECT_EQ(e.lanes, 1u) << p.name;
    if (p.type == ElementType::kFloat32) {
      // Float32 entries carry type code 2 with 32 bits, 4 bytes per value, compared bit for bit.
      EXPECT_EQ(e.type_code, 2u) << p.name;
      EXPECT_EQ(e.bits, 32u) << p.name;
      ASSERT_EQ(e.data.size(), p.data.size() * 4) << p.name;
      std::vector<float> values(p.data.size());
      std::memcpy(values.data(), e.data.data(), e.data.size());
      EXPECT_EQ(values, p.data) << p.name;
    } else {
      EXPECT_EQ(e.type_code, 4u) << p.name;
      EXPECT_EQ(e.bits, 16u) << p.name;
      ASSERT_EQ(e.data.size(), p.data.size() * 2) << p.name;
      for (size_t k = 0; k < p.data.size(); ++k) {
        const uint16_t stored =
            uint16_t(uint8_t(e.data[2 * k]) | uint8_t(e.data[2 * k + 1]) << 8);  // little-endian
        EXPECT_EQ(stored, float_to_bfloat16(p.data[k])) << p.name << "[" << k << "]";
      }
    }
  }
}

}  // namespace
}  // namespace model_compiler
