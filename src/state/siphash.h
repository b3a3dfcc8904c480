// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, with a chosen number of rounds.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz4::coordinator {

// Incremental SipHash-c-d with a 128-bit key given as two little-endian words (k0 holds key
// bytes 0..7). Feeding the input in pieces gives the same result as feeding it at once.
class SipHasher {
 public:
  SipHasher(int compression_rounds, int finalization_rounds, std::uint64_t k0, std::uint64_t k1);

  void write(std::string_view bytes);
  void write_u32_le(std::uint32_t v);
  void write_u64_le(std::uint64_t v);

  // The hash of everything written so far; the hasher may keep being written to.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t word);

  int c_rounds_;
  int d_rounds_;
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian, fewer than 8
  int tail_len_ = 0;
  std::uint64_t total_len_ = 0;  // only its low byte enters the hash
};

// SipHash-1-3, 64-bit output.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
// SipHash-2-4, 64-bit output.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace qz4::coordinator
