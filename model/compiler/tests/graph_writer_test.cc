#include "graph_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace model_compiler {
namespace {

using nlohmann::json;

// input -> conv(w, b) -> add(conv, conv) -> detect(add, shared w): a parameter used twice.
Graph small_graph() {
  Graph g;
  g.input_shape = {1, 3, 4, 4};
  g.params.push_back({"w", {2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}});
  g.params.push_back({"b", {2}, {0.5f, -0.25f}});
  g.params.push_back({"weird name", {1, 1, 1}, {-1e-30f}});
  g.nodes.push_back({"c",
                     "conv2d_bias_silu",
                     {{Ref::kInput, 0}, {Ref::kParam, 0}, {Ref::kParam, 1}},
                     {0, 0, 1, 1, 1, 1, 1},
                     {1, 2, 4, 4}});
  g.nodes.push_back({"a", "add", {{Ref::kNode, 0}, {Ref::kNode, 0}}, {}, {1, 2, 4, 4}});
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
  EXPECT_EQ(names, (std::vector<std::string>{"images", "w", "b", "c", "a", "weird name", "d"}));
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
  EXPECT_EQ(nodes[3]["inputs"], json({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
  EXPECT_EQ(nodes[4]["inputs"], json({{3, 0, 0}, {3, 0, 0}}));
  EXPECT_EQ(nodes[4]["attrs"]["int_args"], json::array());
  EXPECT_EQ(nodes[6]["inputs"], json({{4, 0, 0}, {5, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(doc["heads"], json({{6, 0, 0}}));
  EXPECT_EQ(doc["node_row_ptr"], json({0, 1, 2, 3, 4, 5, 6, 7}));

  const json& attrs = doc["attrs"];
  EXPECT_EQ(attrs["shape"][0], "list_shape");
  EXPECT_EQ(
      attrs["shape"][1],
      json({{1, 3, 4, 4}, {2, 3, 1, 1}, {2}, {1, 2, 4, 4}, {1, 2, 4, 4}, {1, 1, 1}, {1, 16, 6}}));
  EXPECT_EQ(attrs["dltype"], json({"list_str", std::vector<std::string>(7, "float32")}));
  EXPECT_EQ(attrs["storage_id"][0], "list_int");
  EXPECT_EQ(attrs["storage_id"][1].size(), 7u);
}

// The executor writes a node's inputs in place only where the graph says its kernel accepts
// that: concat nodes carry the mark, no other node does.
TEST(GraphJson, MarksConcatNodesInputsInPlace) {
  Graph g = small_graph();
  g.nodes.push_back({"k", "concat", {{Ref::kNode, 1}, {Ref::kNode, 0}}, {}, {1, 4, 4, 4}});
  g.output = {Ref::kNode, 3};
  const json doc = json::parse(graph_json(g));
  int marked = 0;
  for (const json& n : doc["nodes"]) {
    if (n["op"] != "tvm_op") continue;
    const json& attrs = n["attrs"];
    if (attrs["func_name"] == "concat") {
      EXPECT_EQ(attrs["inputs_in_place"], "1");
      ++marked;
    } else {
      EXPECT_FALSE(attrs.contains("inputs_in_place")) << attrs["func_name"];
    }
  }
  EXPECT_EQ(marked, 1);
}

// Reads a parameter blob independently of the writer.
struct BlobReader {
  const std::string& blob;
  size_t at = 0;
  uint64_t u(int bytes) {
    EXPECT_LE(at + size_t(bytes), blob.size());
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(blob[at + size_t(i)])) << (8 * i);
    at += size_t(bytes);
    return v;
  }
};

TEST(ParamBlob, FollowsTheLayout) {
  const Graph g = small_graph();
  const std::string blob = param_blob(g);
  BlobReader r{blob};
  EXPECT_EQ(blob.substr(0, 8), "DETPARM1");
  EXPECT_EQ(r.u(8), kParamsMagic);
  ASSERT_EQ(r.u(8), g.params.size());
  for (const Param& p : g.params) {
    const uint64_t name_size = r.u(8);
    EXPECT_EQ(blob.substr(r.at, name_size), p.name);
    r.at += name_size;
    ASSERT_EQ(r.u(4), p.shape.size());
    for (int64_t d : p.shape) EXPECT_EQ(int64_t(r.u(8)), d);
    EXPECT_EQ(r.u(1), 2u);   // float
    EXPECT_EQ(r.u(1), 32u);  // bits
    EXPECT_EQ(r.u(2), 1u);   // lanes
    const uint64_t nbytes = r.u(8);
    ASSERT_EQ(nbytes, p.data.size() * 4);
    const size_t data = (r.at + 63) / 64 * 64;
    EXPECT_EQ(blob.substr(r.at, data - r.at), std::string(data - r.at, '\0'));
    std::vector<float> values(p.data.size());
    std::memcpy(values.data(), blob.data() + data, nbytes);
    EXPECT_EQ(values, p.data) << p.name;
    r.at = data + nbytes;
  }
  EXPECT_EQ(r.at, blob.size());
}

}  // namespace
}  // namespace model_compiler
