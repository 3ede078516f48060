// The graph parser: the usual layout, and its checks naming the fault.
#include "graph.h"

#include <gtest/gtest.h>
#include <tvm/runtime/logging.h>

#include <string>

namespace tvm {
namespace runtime {
namespace {

// A two-node graph: input "x" [2, 3] float32, then kernel "f" writing [2, 3].
std::string SmallGraph() {
  return R"({"nodes": [{"op": "null", "name": "x", "inputs": []},
                       {"op": "tvm_op", "name": "f0",
                        "attrs": {"func_name": "f", "num_inputs": "1", "num_outputs": "1",
                                  "int_args": [4, 5], "inputs_in_place": "1"},
                        "inputs": [[0, 0, 0]]}],
             "arg_nodes": [0], "heads": [[1, 0, 0]], "node_row_ptr": [0, 1, 2],
             "attrs": {"shape": ["list_shape", [[2, 3], [2, 3]]],
                       "dltype": ["list_str", ["float32", "float32"]],
                       "storage_id": ["list_int", [0, 1]]}})";
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(ParseGraph, ReadsTheUsualLayout) {
  const Graph g = ParseGraph(SmallGraph());
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[1].func_name, "f");
  EXPECT_EQ(g.nodes[1].int_args, (std::vector<int64_t>{4, 5}));
  EXPECT_TRUE(g.nodes[1].inputs_in_place);
  EXPECT_EQ(g.EntryId(g.heads[0]), 1u);
  EXPECT_EQ(g.shapes[1], (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(g.dtypes[0].code, kDLFloat);
  EXPECT_EQ(g.dtypes[0].bits, 32);
}

TEST(ParseGraph, RefusesMalformedGraphsNamingTheFault) {
  const std::string good = SmallGraph();
  const struct {
    std::string json, expected;
  } cases[] = {
      {"{not json", "cannot parse the graph JSON"},
      {"[]", "not an object"},
      {Replace(good, "\"nodes\"", "\"nodez\""), "has no \"nodes\""},
      {Replace(good, "[[0, 0, 0]]", "[[1, 0, 0]]"), "node 1 (f0) input 0 node is 1"},
      {Replace(good, "[[0, 0, 0]]", "[[0, 1, 0]]"), "input 0 output is 1"},
      {Replace(good, "\"tvm_op\"", "\"magic_op\""), "has op \"magic_op\""},
      {Replace(good, "\"func_name\": \"f\", ", ""), "has no \"func_name\""},
      {Replace(good, "\"num_inputs\": \"1\"", "\"num_inputs\": \"2\""), "num_inputs is 2"},
      {Replace(good, "\"num_outputs\": \"1\"", "\"num_outputs\": \"x\""), "num_outputs is \"x\""},
      {Replace(good, "[4, 5]", "[4, \"5\"]"), "int_args[1] is not an integer"},
      {Replace(good, "\"inputs_in_place\": \"1\"", "\"inputs_in_place\": \"2\""),
       "node 1 (f0) inputs_in_place is 2, expected 0 or 1"},
      {Replace(good, "\"inputs_in_place\": \"1\"", "\"inputs_in_place\": \"yes\""),
       "inputs_in_place is \"yes\""},
      {Replace(good, "\"num_outputs\": \"1\"", "\"num_outputs\": \"2\""),
       "has inputs_in_place with 2 outputs"},
      {Replace(good, "[0, 1, 2]", "[0, 1, 3]"), "node_row_ptr[2] is 3"},
      {Replace(good, "\"arg_nodes\": [0]", "\"arg_nodes\": [1]"), "not a \"null\" node"},
      {Replace(good, "[[1, 0, 0]]", "[[2, 0, 0]]"), "heads[0] node is 2"},
      {Replace(good, "[[2, 3], [2, 3]]", "[[2, 3]]"), "attrs.shape has 1"},
      {Replace(good, "[[2, 3], [2, 3]]", "[[2, -3], [2, 3]]"), "negative extent -3"},
      {Replace(good, "[\"float32\", \"float32\"]", "[\"float32\", \"quux8\"]"), "quux8"},
      {Replace(good, "\"list_shape\"", "\"list_int\""), "attrs.shape is not [\"list_shape\""},
  };
  for (const auto& c : cases) {
    try {
      ParseGraph(c.json);
      ADD_FAILURE() << "accepted a graph that should fail with: " << c.expected;
    } catch (const InternalError& e) {
      EXPECT_NE(e.message().find(c.expected), std::string::npos)
          << "message: " << e.message() << "\nexpected to contain: " << c.expected;
    }
  }
}

}  // namespace
}  // namespace runtime
}  // namespace tvm
