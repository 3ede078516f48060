// A bfloat16 build against the float32 build of the same checkpoint, read back through the
// graph JSON and the parameter blob the executor reads: by default, and with other choices of
// the modules kept in float32.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// A build as the executor reads it.
struct Built {
  json graph;
  std::string blob;
};

class Bf16Build : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    checkpoint_ = new Checkpoint(yolov5n_path());
    fp32_ = new Built(build(ElementType::kFloat32, std::nullopt));
  }
  static void TearDownTestSuite() {
    delete fp32_;
    delete checkpoint_;
  }

  static Built build(ElementType precision, std::optional<std::vector<std::string>> modules) {
    BuildOptions options;
    options.input_height = options.input_width = 128;
    options.precision = precision;
    options.float32_modules = std::move(modules);
    const Graph graph = build_yolov5(*checkpoint_, options);
    return {json::parse(graph_json(graph)), param_blob(graph)};
  }
  static std::string dltype(const json& doc, int node) {
    return doc["attrs"]["dltype"][1][size_t(node)];
  }

  static Checkpoint* checkpoint_;
  static Built* fp32_;
};
Checkpoint* Bf16Build::checkpoint_ = nullptr;
Built* Bf16Build::fp32_ = nullptr;

// The choices of float32 modules the tests build, and what each must give: the convolutions
// left float32 and the casts, by name.
struct Case {
  const char* what;
  std::optional<std::vector<std::string>> modules;
  std::set<std::string> float32_convolutions;
  std::map<std::string, std::string> casts;  // cast node name -> kernel
};

const Case kCases[] = {
    // Layers 0 to 4 (strides 2, 4, 4, 8, 8); layer 4's output, read by layer 5 and by the
    // concat of layer 16, narrowed once.
    {"the default: the layers up to stride 8",
     std::nullopt,
     {"model.0", "model.1", "model.2.cv1", "model.2.cv2", "model.2.cv3", "model.2.m.0.cv1",
      "model.2.m.0.cv2", "model.3", "model.4.cv1", "model.4.cv2", "model.4.cv3", "model.4.m.0.cv1",
      "model.4.m.0.cv2", "model.4.m.1.cv1", "model.4.m.1.cv2"},
     {{"model.4.cv3.cast", "cast_bfloat16"}}},
    {"every node bfloat16", std::vector<std::string>{}, {}, {{"images.cast", "cast_bfloat16"}}},
    // One convolution inside a C3 block: its input (the block's concat) widened, its output
    // narrowed for the head convolution that reads it.
    {"one convolution inside a block",
     std::vector<std::string>{"model.23.cv3"},
     {"model.23.cv3"},
     {{"images.cast", "cast_bfloat16"},
      {"model.23.cat.cast", "cast_float32"},
      {"model.23.cv3.cast", "cast_bfloat16"}}},
    // A whole C3 block, named after Detect: its input (layer 22's concat) widened once for its
    // two readers; Detect's other two inputs widened, its third already float32.
    {"Detect and the C3 block before it",
     std::vector<std::string>{"model.24", "model.23"},
     {"model.23.cv1", "model.23.cv2", "model.23.cv3", "model.23.m.0.cv1", "model.23.m.0.cv2",
      "model.24.m.0", "model.24.m.1", "model.24.m.2"},
     {{"images.cast", "cast_bfloat16"},
      {"model.22.cast", "cast_float32"},
      {"model.17.cv3.cast", "cast_float32"},
      {"model.20.cv3.cast", "cast_float32"}}},
};

// Every tensor typed as the kernels expect: one type for the feature maps and weights of a
// call, biases and anchors float32, each cast from the other type, the detections float32;
// the convolutions float32 exactly where the case says, and the casts it names, no others.
TEST_F(Bf16Build, TypesEveryTensorAsTheKernelsExpect) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const json doc = build(ElementType::kBfloat16, c.modules).graph;
    const json& nodes = doc["nodes"];
    ASSERT_EQ(nodes[0]["name"], "images");
    EXPECT_EQ(dltype(doc, 0), "float32");
    std::set<std::string> float32_convolutions;
    std::map<std::string, std::string> casts;
    int convolutions = 0;
    for (size_t i = 1; i < nodes.size(); ++i) {
      const json& n = nodes[i];
      if (n["op"] == "null") continue;
      const std::string func = n["attrs"]["func_name"], name = n["name"];
      const json& in = n["inputs"];
      const std::string out = dltype(doc, int(i));
      auto type_of = [&](size_t k) { return dltype(doc, in[k][0]); };
      if (func == "conv2d_bias_silu" || func == "conv2d_bias") {
        ++convolutions;
        if (out == "float32") float32_convolutions.insert(name);
        EXPECT_EQ(type_of(0), out) << name << " input";
        EXPECT_EQ(type_of(1), out) << name << " weight";
        EXPECT_EQ(type_of(2), "float32") << name << " bias";
      } else if (func == "yolo_detect") {
        for (size_t k = 0; k + 1 < in.size(); ++k) EXPECT_EQ(type_of(k), type_of(0)) << name;
        EXPECT_EQ(type_of(in.size() - 1), "float32") << "anchors";
        EXPECT_EQ(out, "float32") << "detections";
        EXPECT_EQ(doc["heads"], json({{i, 0, 0}}));
      } else if (func == "cast_bfloat16" || func == "cast_float32") {
        casts[name] = func;
        EXPECT_EQ(out, func == "cast_bfloat16" ? "bfloat16" : "float32") << name;
        EXPECT_NE(type_of(0), out) << name;
        EXPECT_EQ(name, nodes[size_t(in[0][0])]["name"].get<std::string>() + ".cast");
      } else {
        for (size_t k = 0; k < in.size(); ++k) EXPECT_EQ(type_of(k), out) << name << " " << k;
        if (func == "concat") {
          EXPECT_EQ(n["attrs"]["inputs_in_place"], "1");
        }
      }
      // Only the first layer, or the input's cast, reads the input.
      for (const json& ref : in) {
        if (ref[0] == 0) {
          EXPECT_TRUE(name == "model.0" || name == "images.cast") << name;
        }
      }
    }
    EXPECT_EQ(convolutions, 60);
    EXPECT_EQ(float32_convolutions, c.float32_convolutions);
    EXPECT_EQ(casts, c.casts);
  }
}

// Apart from the types and the casts, a bfloat16 graph is the float32 one: same nodes, names,
// arguments, shapes and order, each consumer of a cast reading what the cast reads. The
// float32 graph is float32 throughout, and modules to keep float32 change nothing in it.
TEST_F(Bf16Build, IsTheFp32GraphWithCasts) {
  for (const json& t : fp32_->graph["attrs"]["dltype"][1]) ASSERT_EQ(t, "float32");
  EXPECT_EQ(build(ElementType::kFloat32, std::vector<std::string>{"model.3"}).graph, fp32_->graph);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    json doc = build(ElementType::kBfloat16, c.modules).graph;
    const json& nodes = doc["nodes"];
    // Old index -> new index with the casts removed; a cast stands for what it reads.
    std::vector<int> renumber(nodes.size());
    std::vector<bool> is_cast(nodes.size(), false);
    int next = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const json& n = nodes[i];
      is_cast[i] =
          n["op"] == "tvm_op" && std::string(n["attrs"]["func_name"]).rfind("cast_", 0) == 0;
      renumber[i] = is_cast[i] ? renumber[size_t(n["inputs"][0][0])] : next++;
    }
    json stripped = doc;
    json& out_nodes = stripped["nodes"] = json::array();
    json& attrs = stripped["attrs"];
    for (const char* key : {"shape", "dltype", "storage_id"}) attrs[key][1] = json::array();
    stripped["node_row_ptr"] = json::array({0});
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (is_cast[i]) continue;
      json n = nodes[i];
      for (json& ref : n["inputs"]) ref[0] = renumber[size_t(ref[0])];
      out_nodes.push_back(n);
      attrs["shape"][1].push_back(doc["attrs"]["shape"][1][i]);
      attrs["dltype"][1].push_back("float32");
      attrs["storage_id"][1].push_back(renumber[i]);
      stripped["node_row_ptr"].push_back(out_nodes.size());
    }
    for (json& ref : stripped["heads"]) ref[0] = renumber[size_t(ref[0])];
    for (json& a : stripped["arg_nodes"]) a = renumber[size_t(a)];
    EXPECT_EQ(stripped, fp32_->graph);
  }
}

// Every parameter in the same place, typed as its node in the graph; the weights of bfloat16
// convolutions rounded from the float32 build's values (input channels swapped alike), the
// rest the float32 build's bytes.
TEST_F(Bf16Build, StoresTheRoundedFp32Weights) {
  const std::vector<BlobEntry> fp32 = read_param_blob(fp32_->blob);
  ASSERT_EQ(fp32.size(), 121u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Built built = build(ElementType::kBfloat16, c.modules);
    const std::vector<BlobEntry> bf16 = read_param_blob(built.blob);
    ASSERT_EQ(bf16.size(), fp32.size());
    std::map<std::string, std::string> type_of;  // parameter name -> dltype, from the graph
    const json& nodes = built.graph["nodes"];
    for (size_t i = 0; i < nodes.size(); ++i)
      type_of[nodes[i]["name"]] = dltype(built.graph, int(i));
    size_t rounded = 0;
    for (size_t i = 0; i < fp32.size(); ++i) {
      const BlobEntry &f = fp32[i], &b = bf16[i];
      ASSERT_EQ(b.name, f.name);
      EXPECT_EQ(b.shape, f.shape) << f.name;
      EXPECT_EQ(f.type_code, 2u) << f.name;
      EXPECT_EQ(f.bits, 32u) << f.name;
      // "model.2.cv1.conv.weight" belongs to node "model.2.cv1"; "model.24.m.0.weight" to
      // "model.24.m.0".
      const bool weight = f.name.size() > 7 && f.name.substr(f.name.size() - 7) == ".weight";
      std::string node = f.name.substr(0, f.name.rfind('.'));
      if (node.size() > 5 && node.substr(node.size() - 5) == ".conv") node.resize(node.size() - 5);
      const bool bf16_weight = weight && type_of.at(node) == "bfloat16";
      EXPECT_EQ(type_of.at(b.name), bf16_weight ? "bfloat16" : "float32") << b.name;
      if (!bf16_weight) {
        EXPECT_EQ(b.type_code, 2u) << b.name;
        EXPECT_EQ(b.bits, 32u) << b.name;
        EXPECT_TRUE(b.data == f.data) << b.name;
        continue;
      }
      ++rounded;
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
    EXPECT_EQ(rounded, 60u - c.float32_convolutions.size());
  }
}

// A module path must name a module of the network, whole: the message names the path.
TEST_F(Bf16Build, RefusesModulePathsThatNameNoModule) {
  for (const char* path : {"model.25", "model.2.cv", "model.24.m.0.weight", "model.", ""}) {
    try {
      build(ElementType::kBfloat16, std::vector<std::string>{"model.0", path});
      ADD_FAILURE() << "accepted '" << path << "'";
    } catch (const NetworkError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + std::string(path) + "', which is no module"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace model_compiler
