// The resume checkpoint token: its text form, its parser and its fingerprint.
//
// The text, every line ended by "\n":
//   qz4_checkpoint_v1
//   kind=distributed_loader
//   manifest_hash=<hash>
//   epoch=<decimal>
//   range_count=<decimal>
//   C <start_id> <end_id>      (one line per completed range, ascending)
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qz4::coordinator {

// A checkpoint of the completed ranges of one job.
struct DistributedResumeToken {
  std::string manifest_hash;
  std::uint32_t epoch = 0;
  // (start id, end id), ascending; an exact duplicate is held once.
  std::set<std::pair<std::uint64_t, std::uint64_t>> ranges;

  bool operator==(const DistributedResumeToken&) const = default;
};

std::string write_resume_token(const DistributedResumeToken& token);

// Parses token text; an error is the text that RegisterNode reports inside
// "invalid resume_from token: {}". Parsing stops at the first error.
std::expected<DistributedResumeToken, std::string> parse_resume_token(std::string_view bytes);

// SipHash-1-3 with both keys 0 over: the hash bytes, one 0xFF byte, the epoch (4 bytes LE), the
// range count (8 bytes LE), then each range's start and end id (8 bytes LE each) in order. Equal
// for tokens with the same hash, epoch and set of ranges, whatever the order of their lines.
std::uint64_t resume_token_fingerprint(const DistributedResumeToken& token);

}  // namespace qz4::coordinator
