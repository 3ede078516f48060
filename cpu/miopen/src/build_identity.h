// The identity of the code that answers a convolution, as the find database keys its records
// and lists with it: this library's build, oneDNN's version and build, and the processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace miopen_cpu {

// Lower-case hex of n bytes.
std::string hex_text(const unsigned char* bytes, size_t n);

// FNV-1a, 64 bits: names the database's files and fingerprints a library without a build id.
struct Fnv1a {
  uint64_t h = 0xcbf29ce484222325ULL;
  void add(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  }
  std::string text() const {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
    return hex_text(bytes, 8);
  }
};

// Printable ASCII with single spaces ("-" when nothing is left), so that a key stays one line.
std::string printable(const char* text);

// What stays the same for the life of the process, as three lines: "library " and this
// library's build (the GNU build id that the linker derives from its contents, else a
// fingerprint of its file), "onednn " and oneDNN's version, hash and build, "processor " and the
// vendor, signature and brand. Empty text, and why_not, when this library's build cannot be told.
struct BuildIdentity {
  std::string text;
  std::string why_not;
};
const BuildIdentity& build_identity();

}  // namespace miopen_cpu
