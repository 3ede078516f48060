/*
 * Maps each ElementType to its graph JSON dltype, DLPack code and bit width, and to and from the
 * command line's precision names; any value other than kBfloat16 counts as float32.
 */
#include "element_type.h"

namespace model_compiler {

const char* dltype_name(ElementType type) {
  return type == ElementType::kBfloat16 ? "bfloat16" : "float32";
}

uint8_t type_code(ElementType type) { return type == ElementType::kBfloat16 ? 4 : 2; }

uint8_t type_bits(ElementType type) { return type == ElementType::kBfloat16 ? 16 : 32; }

// Leaves *type unchanged when the name is unknown.
bool parse_precision(const std::string& name, ElementType* type) {
  if (name == "fp32") {
    *type = ElementType::kFloat32;
  } else if (name == "bf16") {
    *type = ElementType::kBfloat16;
  } else {
    return false;
  }
  return true;
}

const char* precision_name(ElementType type) {
  return type == ElementType::kBfloat16 ? "bf16" : "fp32";
}

}  // namespace model_compiler
