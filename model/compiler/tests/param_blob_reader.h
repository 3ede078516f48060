// Reads a parameter blob independently of the writer, checking its layout on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph_writer.h"

namespace model_compiler_test {

struct BlobEntry {
  std::string name;
  std::vector<int64_t> shape;
  unsigned type_code = 0, bits = 0, lanes = 0;
  std::string data;  // nbytes of data
};

// The blob's entries; a failed expectation for a wrong magic, non-zero padding, a misaligned
// or truncated entry, or bytes left over.
inline std::vector<BlobEntry> read_param_blob(const std::string& blob) {
  size_t at = 0;
  bool ok = true;
  auto u = [&](int bytes) {
    uint64_t v = 0;
    if (at + size_t(bytes) > blob.size()) {
      ok = false;
      return v;
    }
    for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(blob[at + size_t(i)])) << (8 * i);
    at += size_t(bytes);
    return v;
  };
  std::vector<BlobEntry> entries;
  EXPECT_EQ(blob.substr(0, 8), "DETPARM1");
  EXPECT_EQ(u(8), model_compiler::kParamsMagic);
  const uint64_t count = u(8);
  for (uint64_t i = 0; ok && i < count; ++i) {
    BlobEntry e;
    const uint64_t name_size = u(8);
    e.name = blob.substr(at, name_size);
    at += name_size;
    const uint64_t ndim = u(4);
    for (uint64_t d = 0; ok && d < ndim; ++d) e.shape.push_back(int64_t(u(8)));
    e.type_code = unsigned(u(1));
    e.bits = unsigned(u(1));
    e.lanes = unsigned(u(2));
    const uint64_t nbytes = u(8);
    const size_t data = (at + 63) / 64 * 64;
    EXPECT_EQ(blob.substr(at, data - at), std::string(data - at, '\0')) << e.name << " padding";
    if (data + nbytes > blob.size()) {
      ADD_FAILURE() << e.name << ": " << nbytes << " bytes of data run past the blob";
      break;
    }
    e.data = blob.substr(data, nbytes);
    at = data + nbytes;
    entries.push_back(std::move(e));
  }
  EXPECT_TRUE(ok) << "truncated blob";
  EXPECT_EQ(entries.size(), count);
  EXPECT_EQ(at, blob.size());
  return entries;
}

}  // namespace model_compiler_test
