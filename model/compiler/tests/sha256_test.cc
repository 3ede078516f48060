// SHA-256 against the standard's test vectors, fed whole and in uneven pieces.
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace model_compiler {
namespace {

TEST(Sha256, MatchesTheStandardsVectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 16));
    Sha256 whole;
    whole.update(c.message);
    EXPECT_EQ(hex(whole.digest()), c.digest);
    // Pieces of 1, 2, ... 70 bytes cross the 64-byte blocks at every offset.
    Sha256 pieces;
    size_t at = 0;
    for (size_t n = 1; at < c.message.size(); n = n % 70 + 1) {
      const size_t take = std::min(n, c.message.size() - at);
      pieces.update(c.message.data() + at, take);
      at += take;
    }
    EXPECT_EQ(hex(pieces.digest()), c.digest);
  }
}

}  // namespace
}  // namespace model_compiler
