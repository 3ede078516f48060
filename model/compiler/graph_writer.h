// Serialises a Graph into the two blobs a network library embeds: the graph JSON and
// the parameter blob, both exactly as docs/model-library.md lays them out.
#pragma once

#include <cstdint>
#include <string>

#include "network.h"

namespace model_compiler {

// Magic number at the start of a parameter blob: "DETPARM1" read as a little-endian u64.
constexpr uint64_t kParamsMagic = 0x314D524150544544ull;
// Alignment of each parameter's data, counted from the blob's start.
constexpr uint64_t kParamsAlign = 64;

// The graph as the graph executor's JSON: the input and parameters as "null" nodes (each
// parameter just before its first use), kernels as "tvm_op" nodes (a "concat" node marked
// inputs_in_place: its kernel accepts inputs already at their slices), one head.
std::string graph_json(const Graph& graph);

// The parameter blob: magic, count, then each parameter's name, shape, type (float32, or
// bfloat16 rounded from the float32 values) and 64-byte-aligned data, little-endian.
std::string param_blob(const Graph& graph);

}  // namespace model_compiler
