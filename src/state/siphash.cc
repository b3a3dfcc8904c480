/*
 * Computes SipHash with a chosen number of rounds over bytes fed in pieces. Bytes collect in a
 * tail word, each full group of eight is mixed into the four state words, and finish() mixes in
 * the rest together with the length. The result depends on the byte stream, not on how the writes
 * divide it.
 */
#include "state/siphash.h"

#include <bit>

namespace qz4::coordinator {

namespace {

// Holds references, so sip_round changes the caller's words although it takes the struct by value.
struct State {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;
};

void sip_round(State s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

}  // namespace

SipHasher::SipHasher(int compression_rounds, int finalization_rounds, std::uint64_t k0,
                     std::uint64_t k1)
    : c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds),
      v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::compress(std::uint64_t word) {
  v3_ ^= word;
  for (int i = 0; i < c_rounds_; ++i) sip_round({v0_, v1_, v2_, v3_});
  v0_ ^= word;
}

void SipHasher::write(std::string_view bytes) {
  total_len_ += bytes.size();
  // Read as unsigned, since a sign-extended 0xFF would also set the higher bits of the tail.
  for (unsigned char b : bytes) {
    tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

void SipHasher::write_u32_le(std::uint32_t v) {
  char buf[4];
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(v >> (8 * i));
  write(std::string_view(buf, sizeof buf));
}

void SipHasher::write_u64_le(std::uint64_t v) {
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(v >> (8 * i));
  write(std::string_view(buf, sizeof buf));
}

std::uint64_t SipHasher::finish() const {
  // Works on copies, so more bytes can be written after a call.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail holds at most seven bytes, which leaves the top byte for the length modulo 256.
  const std::uint64_t last = (total_len_ << 56) | tail_;
  v3 ^= last;
  for (int i = 0; i < c_rounds_; ++i) sip_round({v0, v1, v2, v3});
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round({v0, v1, v2, v3});
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipHasher h(1, 3, k0, k1);
  h.write(bytes);
  return h.finish();
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipHasher h(2, 4, k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace qz4::coordinator
