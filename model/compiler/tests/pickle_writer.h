// Writes pickles opcode by opcode for the tests, so each case shows the bytes under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace model_compiler {

// Builds a pickle by appending raw bytes, with each method returning the builder for chaining. It
// starts with PROTO 2, and done() appends STOP and returns the bytes.
struct Pickle {
  std::string bytes = std::string("\x80\x02", 2);  // PROTO 2

  Pickle& op(unsigned char c) {
    bytes.push_back(char(c));
    return *this;
  }
  Pickle& u32(uint32_t v) {
    // Little-endian: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes.push_back(char(v >> (8 * i)));
    return *this;
  }
  Pickle& str(const std::string& s) {
    // BINUNICODE with a 4-byte length; the size is cut to 32 bits.
    op('X').u32(uint32_t(s.size()));
    bytes += s;
    return *this;
  }
  Pickle& global(const std::string& module, const std::string& name) {
    op('c');
    // GLOBAL takes the module and name each ended by a newline.
    bytes += module + "\n" + name + "\n";
    return *this;
  }
  // BININT1 holds only values from 0 to 255.
  Pickle& int1(uint8_t v) { return op('K').op(v); }
  Pickle& mark() { return op('('); }
  // OrderedDict() is written as GLOBAL, EMPTY_TUPLE, REDUCE.
  Pickle& ordered_dict() { return global("collections", "OrderedDict").op(')').op('R'); }
  // torch._utils._rebuild_tensor_v2 of a float32 storage `key` holding `numel` elements.
  Pickle& tensor(const std::string& key, uint8_t numel, std::vector<uint8_t> size,
                 std::vector<uint8_t> stride, uint8_t offset = 0) {
    global("torch._utils", "_rebuild_tensor_v2").mark();
    // The persistent id tuple ("storage", FloatStorage, key, "cpu", numel) resolved by BINPERSID.
    mark().str("storage").global("torch", "FloatStorage").str(key).str("cpu").int1(numel).op('t');
    op('Q').int1(offset);
    mark();
    for (uint8_t s : size) int1(s);
    op('t').mark();
    for (uint8_t s : stride) int1(s);
    // requires_grad False and an empty OrderedDict close the argument tuple, which REDUCE applies.
    op('t').op(0x89).ordered_dict().op('t').op('R');
    return *this;
  }
  std::string done() {
    op('.');
    return bytes;
  }
};

}  // namespace model_compiler
