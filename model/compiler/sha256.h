// SHA-256 (FIPS 180-4), for content keys: the model cache names and checks its entries by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace model_compiler {

class Sha256 {
 public:
  Sha256();
  // Adds n bytes to the message.
  void update(const void* data, size_t n);
  void update(const std::string& bytes) { update(bytes.data(), bytes.size()); }
  // The 32-byte digest of everything added. The object is spent: update no more.
  std::string digest();

 private:
  void block(const unsigned char* p);

  uint32_t state_[8];
  unsigned char buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes added
};

// The 32-byte digest as 64 lowercase hexadecimal digits.
std::string hex(const std::string& bytes);

}  // namespace model_compiler
