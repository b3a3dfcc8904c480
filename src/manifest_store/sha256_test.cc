/*
 * Checks the digest text against known vectors and against input that holds a zero byte.
 */
#include "manifest_store/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace qz4::manifest_store {
namespace {

TEST(Sha256Hex, MatchesTheFips180_4Vectors) {
  // The lengths matter: 56 bytes plus the padding byte and the 8-byte length make 65, one more
  // than a 64-byte block, so that case needs a second block.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(sha256_hex(input), want) << input.size() << " bytes";
  }
}

TEST(Sha256Hex, HashesEmbeddedZeroBytes) {
  // Bytes, not a C string: the zero byte is part of the input.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

}  // namespace
}  // namespace qz4::manifest_store
