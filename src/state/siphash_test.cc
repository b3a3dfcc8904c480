#include "state/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace qz4::coordinator {
namespace {

// The message 00 01 02 .. (n-1) of the published vectors.
std::string ramp(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

struct Vector {
  std::size_t len;
  std::uint64_t want;
};

// Key 00 01 .. 0f as the two little-endian words.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, TwoFourMatchesReferenceVectors) {
  // The SipHash paper's reference vectors (key 00..0f); length 15 is the paper's worked example.
  const Vector vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {4, 0xcf2794e0277187b7ULL}, {5, 0x18765564cd99a68dULL},
      {6, 0xcbc9466e58fee3ceULL},  {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(siphash24(kK0, kK1, ramp(v.len)), v.want) << "length " << v.len;
  }
}

TEST(SipHash, OneThreeMatchesReferenceVectorsWithZeroKey) {
  // CPython's bytes hash is SipHash-1-3; with PYTHONHASHSEED=0 its key is all zeros:
  // hash(bytes(range(n))) mod 2**64. Lengths cover every tail length and word boundaries.
  const Vector vectors[] = {
      {1, 0x68A914128E01E473ULL},  {2, 0x010BAC45C41E3669ULL},  {3, 0x4D4C9A4A8EF6E0ADULL},
      {7, 0x2F098AB0C751325AULL},  {8, 0xEAD411E67EBE2EEAULL},  {9, 0x75927F9D95124362ULL},
      {15, 0xF30EB725BB91C9EAULL}, {16, 0x8972188433A5C5B7ULL}, {17, 0x4883C49A2C009C1DULL},
      {24, 0x31185A47AF932F3AULL}, {63, 0x385D3E39E5F37359ULL},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(siphash13(0, 0, ramp(v.len)), v.want) << "length " << v.len;
  }
  EXPECT_EQ(siphash13(0, 0, "qz4"), 0x432A3410D2173650ULL);
}

TEST(SipHash, PiecewiseInputHashesLikeWholeInput) {
  const std::string msg = ramp(41);
  const std::uint64_t whole = siphash13(kK0, kK1, msg);
  for (std::size_t cut1 = 0; cut1 <= msg.size(); cut1 += 3) {
    for (std::size_t cut2 = cut1; cut2 <= msg.size(); cut2 += 5) {
      SipHasher h(1, 3, kK0, kK1);
      h.write(std::string_view(msg).substr(0, cut1));
      h.write(std::string_view(msg).substr(cut1, cut2 - cut1));
      h.write(std::string_view(msg).substr(cut2));
      EXPECT_EQ(h.finish(), whole) << cut1 << " " << cut2;
    }
  }
}

TEST(SipHash, LittleEndianWritersMatchBytes) {
  SipHasher words(1, 3, 0, 0);
  words.write_u32_le(0x03020100);
  words.write_u64_le(0x0b0a090807060504ULL);
  EXPECT_EQ(words.finish(), siphash13(0, 0, ramp(12)));
}

}  // namespace
}  // namespace qz4::coordinator
