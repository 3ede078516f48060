#include "element_type.h"

#include <cstring>

namespace model_compiler {

const char* dltype_name(ElementType type) {
  return type == ElementType::kBfloat16 ? "bfloat16" : "float32";
}

uint8_t type_code(ElementType type) { return type == ElementType::kBfloat16 ? 4 : 2; }

uint8_t type_bits(ElementType type) { return type == ElementType::kBfloat16 ? 16 : 32; }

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

uint16_t float_to_bfloat16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  // A NaN whose payload lies only in the dropped bits would otherwise truncate to infinity.
  if ((bits & 0x7fffffffu) > 0x7f800000u) return uint16_t((bits >> 16) | 0x0040u);
  // Adding just under half a step, plus one when the kept part is odd, carries exactly
  // when the dropped part is above half or is half with an odd kept part. The carry may
  // run into the exponent: the largest finite values round up to infinity as they should,
  // and an infinity (dropped part 0) never carries.
  const uint32_t odd = (bits >> 16) & 1u;
  return uint16_t((bits + 0x7fffu + odd) >> 16);
}

float bfloat16_to_float(uint16_t bits) {
  const uint32_t wide = uint32_t(bits) << 16;
  float value;
  std::memcpy(&value, &wide, 4);
  return value;
}

}  // namespace model_compiler
