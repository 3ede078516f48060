// Element types of the graph's tensors and the float32 -> bfloat16 rounding the compiler
// stores bfloat16 parameters with.
#pragma once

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

// float32 -> bfloat16 bits, rounded to nearest, ties to even on the 16 dropped bits. A NaN
// stays a NaN (quieted, sign kept), infinities stay infinities, a finite value beyond the
// largest bfloat16 by half a step or more becomes an infinity, as IEEE rounding says.
uint16_t float_to_bfloat16(float value);
// bfloat16 bits -> float32, exact.
float bfloat16_to_float(uint16_t bits);

}  // namespace model_compiler
