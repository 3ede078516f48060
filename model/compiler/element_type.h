// Element types of the graph's tensors and the float32 -> bfloat16 rounding the compiler
// stores bfloat16 parameters with.
#pragma once

#include <detector/bf16.h>

#include <cstdint>
#include <string>

namespace model_compiler {

// The element type of a tensor: float32, or bfloat16 (the upper half of a float32).
enum class ElementType { kFloat32, kBfloat16 };

// The graph JSON's dltype string: "float32" or "bfloat16".
const char* dltype_name(ElementType type);
// DLPack's type code (2 float, 4 bfloat) and bits per element (32, 16).
uint8_t type_code(ElementType type);
uint8_t type_bits(ElementType type);

// The command line's precision name ("fp32", "bf16") as an element type; false when unknown.
bool parse_precision(const std::string& name, ElementType* type);
// The inverse: "fp32" or "bf16".
const char* precision_name(ElementType type);

// float32 -> bfloat16 bits as every bfloat16 value of the project is rounded (to nearest, ties
// to even; detector::bf16_from_float in common/include/detector/bf16.h): how the compiler
// stores bfloat16 parameters.
inline uint16_t float_to_bfloat16(float value) { return detector::bf16_from_float(value); }

}  // namespace model_compiler
