// A bfloat16 build against the float32 build of the same checkpoint, read back through the
// graph JSON and the parameter blob the executor reads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "element_type.h"
#include "graph_writer.h"
#include "network.h"
#include "param_blob_reader.h"
#include "test_util.h"

namespace model_compiler {
namespace {

using model_compiler_test::BlobEntry;
using model_compiler_test::read_param_blob;
using model_compiler_test::yolov5n_path;
using nlohmann::json;

class Bf16Build : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const Checkpoint ck(yolov5n_path());
    BuildOptions options;
    options.input_height = options.input_width = 128;
    const Graph fp32 = build_yolov5(ck, options);
    options.precision = ElementType::kBfloat16;
    const Graph bf16 = build_yolov5(ck, options);
    fp32_json_ = new json(json::parse(graph_json(fp32)));
    bf16_json_ = new json(json::parse(graph_json(bf16)));
    fp32_blob_ = new std::string(param_blob(fp32));
    bf16_blob_ = new std::string(param_blob(bf16));
  }
  static void TearDownTestSuite() {
    delete fp32_json_;
    delete bf16_json_;
    delete fp32_blob_;
    delete bf16_blob_;
  }
  static std::string dltype(const json& doc, int node) {
    return doc["attrs"]["dltype"][1][size_t(node)];
  }
  static json *fp32_json_, *bf16_json_;
  static std::string *fp32_blob_, *bf16_blob_;
};
json* Bf16Build::fp32_json_ = nullptr;
json* Bf16Build::bf16_json_ = nullptr;
std::string* Bf16Build::fp32_blob_ = nullptr;
std::string* Bf16Build::bf16_blob_ = nullptr;

// Input float32, cast first, convolution weights and every feature map bfloat16, biases,
// anchors and the detections float32.
TEST_F(Bf16Build, TypesEveryTensorAsTheKernelsExpect) {
  const json& doc = *bf16_json_;
  const json& nodes = doc["nodes"];
  ASSERT_EQ(nodes[0]["name"], "images");
  EXPECT_EQ(dltype(doc, 0), "float32");
  ASSERT_EQ(nodes[1]["op"], "tvm_op");
  EXPECT_EQ(nodes[1]["attrs"]["func_name"], "cast_bfloat16");
  EXPECT_EQ(nodes[1]["attrs"]["int_args"], json::array());
  EXPECT_EQ(nodes[1]["inputs"], json({{0, 0, 0}}));
  EXPECT_EQ(dltype(doc, 1), "bfloat16");
  EXPECT_EQ(doc["attrs"]["shape"][1][1], json({1, 3, 128, 128}));

  std::set<int> typed;  // the nodes whose type a rule below has checked
  auto expect_type = [&](int node, const char* type, const std::string& role) {
    EXPECT_EQ(dltype(doc, node), type) << role << " (node " << node << ")";
    typed.insert(node);
  };
  typed.insert(0);
  int convolutions = 0, concats = 0;
  for (size_t i = 2; i < nodes.size(); ++i) {
    const json& n = nodes[i];
    if (n["op"] == "null") continue;
    const std::string func = n["attrs"]["func_name"];
    const json& in = n["inputs"];
    for (const json& ref : in)
      EXPECT_NE(ref[0], 0) << func << " " << n["name"] << " reads the input";
    if (func == "conv2d_bias_silu" || func == "conv2d_bias") {
      ++convolutions;
      expect_type(in[0][0], "bfloat16", func + " input");
      expect_type(in[1][0], "bfloat16", func + " weight");
      expect_type(in[2][0], "float32", func + " bias");
      expect_type(int(i), "bfloat16", func + " output");
    } else if (func == "yolo_detect") {
      for (size_t k = 0; k + 1 < in.size(); ++k) expect_type(in[k][0], "bfloat16", "head input");
      expect_type(in.back()[0], "float32", "anchors");
      expect_type(int(i), "float32", "detections");
      EXPECT_EQ(doc["heads"], json({{i, 0, 0}}));
    } else {
      for (const json& ref : in) expect_type(ref[0], "bfloat16", func + " input");
      expect_type(int(i), "bfloat16", func + " output");
      if (func == "concat") {
        ++concats;
        EXPECT_EQ(n["attrs"]["inputs_in_place"], "1");
      }
    }
    if (func == "cast_bfloat16") ADD_FAILURE() << "a second cast at node " << i;
  }
  EXPECT_EQ(convolutions, 60);
  EXPECT_EQ(concats, 13);
  EXPECT_EQ(typed.size(), nodes.size()) << "tensors no rule typed";
}

// Apart from the types and the cast, the bfloat16 graph is the float32 one: same nodes, names,
// arguments, shapes and order. The float32 graph is float32 throughout.
TEST_F(Bf16Build, IsTheFp32GraphWithACast) {
  for (const json& t : (*fp32_json_)["attrs"]["dltype"][1]) ASSERT_EQ(t, "float32");
  json stripped = *bf16_json_;
  json& nodes = stripped["nodes"];
  nodes.erase(1);
  auto renumber = [](int node) { return node > 1 ? node - 1 : 0; };  // the cast stood for 0
  for (json& n : nodes)
    for (json& ref : n["inputs"]) ref[0] = renumber(ref[0]);
  for (json& ref : stripped["heads"]) ref[0] = renumber(ref[0]);
  for (json& a : stripped["arg_nodes"]) a = renumber(a);
  json& row_ptr = stripped["node_row_ptr"];
  row_ptr.erase(row_ptr.size() - 1);
  json& attrs = stripped["attrs"];
  for (const char* key : {"shape", "dltype", "storage_id"}) attrs[key][1].erase(1);
  for (json& t : attrs["dltype"][1]) t = "float32";
  for (json& id : attrs["storage_id"][1]) id = renumber(id);
  EXPECT_EQ(stripped, *fp32_json_);
}

// Every parameter in the same place; convolution weights rounded from the float32 build's
// values (input channels swapped alike), biases and anchors the same bytes.
TEST_F(Bf16Build, StoresTheRoundedFp32Weights) {
  const std::vector<BlobEntry> fp32 = read_param_blob(*fp32_blob_);
  const std::vector<BlobEntry> bf16 = read_param_blob(*bf16_blob_);
  ASSERT_EQ(bf16.size(), fp32.size());
  ASSERT_EQ(bf16.size(), 121u);
  std::map<std::string, std::string> type_of;  // parameter name -> dltype, from the graph
  const json& nodes = (*bf16_json_)["nodes"];
  for (size_t i = 0; i < nodes.size(); ++i) type_of[nodes[i]["name"]] = dltype(*bf16_json_, int(i));
  size_t weights = 0;
  for (size_t i = 0; i < fp32.size(); ++i) {
    const BlobEntry &f = fp32[i], &b = bf16[i];
    ASSERT_EQ(b.name, f.name);
    EXPECT_EQ(b.shape, f.shape) << f.name;
    EXPECT_EQ(f.type_code, 2u) << f.name;
    EXPECT_EQ(f.bits, 32u) << f.name;
    const bool weight = f.name.size() > 7 && f.name.substr(f.name.size() - 7) == ".weight";
    EXPECT_EQ(type_of.at(b.name), weight ? "bfloat16" : "float32") << b.name;
    if (!weight) {
      EXPECT_EQ(b.type_code, 2u) << b.name;
      EXPECT_EQ(b.bits, 32u) << b.name;
      EXPECT_TRUE(b.data == f.data) << b.name;
      continue;
    }
    ++weights;
    EXPECT_EQ(b.type_code, 4u) << b.name;
    EXPECT_EQ(b.bits, 16u) << b.name;
    EXPECT_EQ(b.lanes, 1u) << b.name;
    ASSERT_EQ(b.data.size() * 2, f.data.size()) << b.name;
    for (size_t k = 0; k < b.data.size() / 2; ++k) {
      float value;
      std::memcpy(&value, f.data.data() + 4 * k, 4);
      const uint16_t stored = uint16_t(uint8_t(b.data[2 * k]) | uint8_t(b.data[2 * k + 1]) << 8);
      ASSERT_EQ(stored, float_to_bfloat16(value)) << b.name << "[" << k << "]";
    }
  }
  EXPECT_EQ(weights, 60u);
}

}  // namespace
}  // namespace model_compiler
