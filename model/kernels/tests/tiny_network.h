// A tiny network in the layout of a compiled network library, using every kernel once:
//
//   images [1, 3, 8, 8]
//   c = conv2d_bias_silu(images, w0 [4, 3, 3, 3], b0)   pad 1        [1, 4, 8, 8]
//   p = max_pool2d(c)                                    2 / 2 / 0    [1, 4, 4, 4]
//   u = upsample_nearest(p)                              2            [1, 4, 8, 8]
//   s = add(c, u)                                                     [1, 4, 8, 8]
//   k = concat(s, c)                                                  [1, 8, 8, 8]
//   h = conv2d_bias(k, w1 [21, 8, 1, 1], b1)                          [1, 21, 8, 8]
//   y = yolo_detect(h, anchors [1, 3, 2])                2 classes, stride 8: [1, 192, 7]
//
// The generator writes its graph and parameters as a network library's data symbols; the
// test recomputes the same network with the plain references.
//
// The bfloat16 variant is the same network as a bfloat16 library holds it: images stays
// float32 and goes through cast_bfloat16 first; w0 and w1 are bfloat16, b0, b1 and anchors
// float32; every feature map between the nodes is bfloat16, and y float32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reference.h"

namespace detector::kernels::tiny {

struct Param {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;  // for a bfloat16 parameter, values it holds exactly
  bool bf16 = false;
};

// The parameters; with bf16, the weights rounded to bfloat16 and stored so.
inline std::vector<Param> params(bool bf16 = false) {
  std::vector<Param> ps = {
      {"w0", {4, 3, 3, 3}, test_support::random_values(108, 11, -0.5f, 0.5f)},
      {"b0", {4}, test_support::random_values(4, 12, -0.5f, 0.5f)},
      {"w1", {21, 8, 1, 1}, test_support::random_values(168, 13, -1.0f, 1.0f)},
      {"b1", {21}, test_support::random_values(21, 14, -1.0f, 1.0f)},
      {"anchors", {1, 3, 2}, {10, 13, 16, 30, 33, 23}},
  };
  if (bf16) {
    for (int i : {0, 2}) {
      ps[i].data = reference::round_bfloat16(ps[i].data);
      ps[i].bf16 = true;
    }
  }
  return ps;
}

inline std::vector<float> images() { return test_support::random_values(192, 15, 0.0f, 1.0f); }

inline std::string graph_json() {
  return R"({
  "nodes": [
    {"op": "null", "name": "images", "inputs": []},
    {"op": "null", "name": "w0", "inputs": []},
    {"op": "null", "name": "b0", "inputs": []},
    {"op": "tvm_op", "name": "c", "attrs": {"func_name": "conv2d_bias_silu", "num_inputs": "3",
     "num_outputs": "1", "int_args": [1, 1, 1, 1, 1, 1, 1]}, "inputs": [[0, 0, 0], [1, 0, 0], [2, 0, 0]]},
    {"op": "tvm_op", "name": "p", "attrs": {"func_name": "max_pool2d", "int_args": [2, 2, 0]},
     "inputs": [[3, 0, 0]]},
    {"op": "tvm_op", "name": "u", "attrs": {"func_name": "upsample_nearest", "int_args": [2]},
     "inputs": [[4, 0, 0]]},
    {"op": "tvm_op", "name": "s", "attrs": {"func_name": "add"}, "inputs": [[3, 0, 0], [5, 0, 0]]},
    {"op": "tvm_op", "name": "k", "attrs": {"func_name": "concat", "inputs_in_place": "1"},
     "inputs": [[6, 0, 0], [3, 0, 0]]},
    {"op": "null", "name": "w1", "inputs": []},
    {"op": "null", "name": "b1", "inputs": []},
    {"op": "tvm_op", "name": "h", "attrs": {"func_name": "conv2d_bias",
     "int_args": [0, 0, 1, 1, 1, 1, 1]}, "inputs": [[7, 0, 0], [8, 0, 0], [9, 0, 0]]},
    {"op": "null", "name": "anchors", "inputs": []},
    {"op": "tvm_op", "name": "y", "attrs": {"func_name": "yolo_detect", "int_args": [2, 8]},
     "inputs": [[10, 0, 0], [11, 0, 0]]}
  ],
  "arg_nodes": [0, 1, 2, 8, 9, 11],
  "heads": [[12, 0, 0]],
  "node_row_ptr": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13],
  "attrs": {
    "shape": ["list_shape", [[1, 3, 8, 8], [4, 3, 3, 3], [4], [1, 4, 8, 8], [1, 4, 4, 4],
              [1, 4, 8, 8], [1, 4, 8, 8], [1, 8, 8, 8], [21, 8, 1, 1], [21], [1, 21, 8, 8],
              [1, 3, 2], [1, 192, 7]]],
    "dltype": ["list_str", ["float32", "float32", "float32", "float32", "float32", "float32",
               "float32", "float32", "float32", "float32", "float32", "float32", "float32"]]
  }
})";
}

// The bfloat16 network's graph (see the top of this file).
inline std::string graph_json_bf16() {
  return R"({
  "nodes": [
    {"op": "null", "name": "images", "inputs": []},
    {"op": "tvm_op", "name": "x", "attrs": {"func_name": "cast_bfloat16"}, "inputs": [[0, 0, 0]]},
    {"op": "null", "name": "w0", "inputs": []},
    {"op": "null", "name": "b0", "inputs": []},
    {"op": "tvm_op", "name": "c", "attrs": {"func_name": "conv2d_bias_silu",
     "int_args": [1, 1, 1, 1, 1, 1, 1]}, "inputs": [[1, 0, 0], [2, 0, 0], [3, 0, 0]]},
    {"op": "tvm_op", "name": "p", "attrs": {"func_name": "max_pool2d", "int_args": [2, 2, 0]},
     "inputs": [[4, 0, 0]]},
    {"op": "tvm_op", "name": "u", "attrs": {"func_name": "upsample_nearest", "int_args": [2]},
     "inputs": [[5, 0, 0]]},
    {"op": "tvm_op", "name": "s", "attrs": {"func_name": "add"}, "inputs": [[4, 0, 0], [6, 0, 0]]},
    {"op": "tvm_op", "name": "k", "attrs": {"func_name": "concat", "inputs_in_place": "1"},
     "inputs": [[7, 0, 0], [4, 0, 0]]},
    {"op": "null", "name": "w1", "inputs": []},
    {"op": "null", "name": "b1", "inputs": []},
    {"op": "tvm_op", "name": "h", "attrs": {"func_name": "conv2d_bias",
     "int_args": [0, 0, 1, 1, 1, 1, 1]}, "inputs": [[8, 0, 0], [9, 0, 0], [10, 0, 0]]},
    {"op": "null", "name": "anchors", "inputs": []},
    {"op": "tvm_op", "name": "y", "attrs": {"func_name": "yolo_detect", "int_args": [2, 8]},
     "inputs": [[11, 0, 0], [12, 0, 0]]}
  ],
  "arg_nodes": [0, 2, 3, 9, 10, 12],
  "heads": [[13, 0, 0]],
  "node_row_ptr": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14],
  "attrs": {
    "shape": ["list_shape", [[1, 3, 8, 8], [1, 3, 8, 8], [4, 3, 3, 3], [4], [1, 4, 8, 8],
              [1, 4, 4, 4], [1, 4, 8, 8], [1, 4, 8, 8], [1, 8, 8, 8], [21, 8, 1, 1], [21],
              [1, 21, 8, 8], [1, 3, 2], [1, 192, 7]]],
    "dltype": ["list_str", ["float32", "bfloat16", "bfloat16", "float32", "bfloat16", "bfloat16",
               "bfloat16", "bfloat16", "bfloat16", "bfloat16", "float32", "bfloat16", "float32",
               "float32"]]
  }
})";
}

// The parameter blob (docs/model-library.md): little-endian, data at 64-byte offsets; bfloat16
// parameters with type code 4, 16 bits, 2 bytes each.
inline std::string params_blob(bool bf16 = false) {
  std::string s;
  auto put = [&s](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
  const uint64_t magic = 0x314D524150544544ULL;
  const std::vector<Param> ps = params(bf16);
  const uint64_t count = ps.size();
  put(&magic, 8);
  put(&count, 8);
  for (const Param& p : ps) {
    const uint64_t name_size = p.name.size();
    const uint32_t ndim = static_cast<uint32_t>(p.shape.size());
    const uint8_t code = p.bf16 ? 4 : 2, bits = p.bf16 ? 16 : 32;
    const uint16_t lanes = 1;
    std::vector<uint16_t> halves;
    for (float v : p.data) halves.push_back(reference::bfloat16_bits(v));
    const void* data = p.bf16 ? static_cast<const void*>(halves.data()) : p.data.data();
    const uint64_t nbytes = p.data.size() * (p.bf16 ? 2 : 4);
    put(&name_size, 8);
    put(p.name.data(), p.name.size());
    put(&ndim, 4);
    put(p.shape.data(), ndim * sizeof(int64_t));
    put(&code, 1);
    put(&bits, 1);
    put(&lanes, 2);
    put(&nbytes, 8);
    s.resize((s.size() + 63) / 64 * 64, '\0');
    put(data, nbytes);
  }
  return s;
}

// The network computed by the plain references.
inline std::vector<float> expected_output(const std::vector<float>& x) {
  namespace ref = reference;
  const std::vector<Param> ps = params();
  std::vector<int64_t> shape;
  auto c = ref::conv2d(x, {1, 3, 8, 8}, ps[0].data, ps[0].shape, {1, 1, 1, 1, 1, 1, 1}, &shape);
  c = ref::bias_act(c, ps[1].data, 1, 4, 64, true);
  const auto p = ref::max_pool2d(c, 4, 8, 8, 2, 2, 0);
  const auto u = ref::upsample_nearest(p, 4, 4, 4, 2);
  std::vector<float> s(c.size());
  for (size_t i = 0; i < s.size(); ++i) s[i] = c[i] + u[i];
  const auto k = ref::concat({s, c}, {4, 4}, 1, 64);
  auto h = ref::conv2d(k, {1, 8, 8, 8}, ps[2].data, ps[2].shape, {0, 0, 1, 1, 1, 1, 1}, &shape);
  h = ref::bias_act(h, ps[3].data, 1, 21, 64, false);
  return ref::yolo_detect({h}, {{8, 8, 8}}, ps[4].data, 3, 2, 1);
}

// The bfloat16 network computed by the plain references, rounding where the library stores
// bfloat16: the input, each convolution's output, and each kernel's output.
inline std::vector<float> expected_output_bf16(const std::vector<float>& images) {
  namespace ref = reference;
  const std::vector<Param> ps = params(true);
  std::vector<int64_t> shape;
  const auto x = ref::round_bfloat16(images);
  auto c = ref::round_bfloat16(
      ref::conv2d(x, {1, 3, 8, 8}, ps[0].data, ps[0].shape, {1, 1, 1, 1, 1, 1, 1}, &shape));
  c = ref::round_bfloat16(ref::bias_act(c, ps[1].data, 1, 4, 64, true));
  const auto p = ref::max_pool2d(c, 4, 8, 8, 2, 2, 0);
  const auto u = ref::upsample_nearest(p, 4, 4, 4, 2);
  std::vector<float> s(c.size());
  for (size_t i = 0; i < s.size(); ++i) s[i] = c[i] + u[i];
  s = ref::round_bfloat16(s);
  const auto k = ref::concat({s, c}, {4, 4}, 1, 64);
  auto h = ref::round_bfloat16(
      ref::conv2d(k, {1, 8, 8, 8}, ps[2].data, ps[2].shape, {0, 0, 1, 1, 1, 1, 1}, &shape));
  h = ref::round_bfloat16(ref::bias_act(h, ps[3].data, 1, 21, 64, false));
  return ref::yolo_detect({h}, {{8, 8, 8}}, ps[4].data, 3, 2, 1);
}

}  // namespace detector::kernels::tiny
