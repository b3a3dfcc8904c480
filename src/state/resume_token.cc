/*
 * Turns a checkpoint of completed ranges into text, reads such text back and hashes its content.
 * The parser checks the encoding and the tag line, then takes the other lines in whatever order
 * they come, and checks for missing fields and the declared count only after the last line. Ranges
 * live in an ordered set, so writer and fingerprint see them ascending and without duplicates,
 * however the text listed them.
 */
#include "state/resume_token.h"

#include <optional>

#include "core/text.h"
#include "state/siphash.h"

namespace qz4::coordinator {

namespace {

constexpr std::string_view kTag = "qz4_checkpoint_v1";
constexpr std::string_view kKind = "distributed_loader";

using Error = std::unexpected<std::string>;

// Parses the rest of a range line (after "C ") into `token`.
std::optional<std::string> parse_range_line(std::string_view rest, DistributedResumeToken& token) {
  // The result is the error text, and nullopt means success. Each next_token call takes one piece
  // off `rest`; whatever follows the second piece is left unread, so "C 0 10 99" gives [0, 10).
  const auto start_piece = core::next_token(rest);
  if (!start_piece) return "resume token range missing start_id";
  const auto start = core::parse_u64(*start_piece);
  if (!start) return "invalid resume token start_id";
  const auto end_piece = core::next_token(rest);
  if (!end_piece) return "resume token range missing end_id";
  const auto end = core::parse_u64(*end_piece);
  if (!end) return "invalid resume token end_id";
  // Ranges are half-open, so "C 5 5" would be empty and is refused like a reversed one.
  if (*start >= *end) {
    return "invalid resume token range [" + std::to_string(*start) + ", " + std::to_string(*end) +
           ")";
  }
  token.ranges.emplace(*start, *end);
  return std::nullopt;
}

}  // namespace

std::string write_resume_token(const DistributedResumeToken& token) {
  std::string out;
  // Only a capacity estimate: a line with long ids can exceed 24 bytes, and the string then grows
  // as usual.
  out.reserve(96 + token.manifest_hash.size() + token.ranges.size() * 24);
  out.append(kTag).append("\nkind=").append(kKind);
  out.append("\nmanifest_hash=").append(token.manifest_hash);
  out.append("\nepoch=").append(std::to_string(token.epoch));
  out.append("\nrange_count=").append(std::to_string(token.ranges.size())).append("\n");
  for (const auto& [start, end] : token.ranges) {
    out.append("C ").append(std::to_string(start)).append(" ").append(std::to_string(end));
    out.push_back('\n');
  }
  return out;
}

std::expected<DistributedResumeToken, std::string> parse_resume_token(std::string_view bytes) {
  // Comes before the tag check, so text with both faults reports the encoding.
  if (const auto fault = core::check_utf8(bytes)) return Error(fault->to_string());
  if (bytes.empty()) return Error("empty resume token");

  DistributedResumeToken token;
  bool saw_kind = false;
  bool saw_hash = false;
  bool saw_epoch = false;
  std::optional<std::uint64_t> range_count;

  bool first = true;
  core::Lines lines(bytes);
  while (const auto next = lines.next()) {
    std::string_view line = *next;
    if (first) {
      // Compared before trimming, so a space around the tag is refused, unlike on later lines.
      if (line != kTag) return Error("unsupported resume token format");
      first = false;
      continue;
    }
    line = core::trim(line);
    if (line.empty()) continue;

    // Tested before the search for '='. A lone "C" has lost its trailing space to trim and falls
    // through to the invalid line error.
    if (line.starts_with("C ")) {
      if (auto err = parse_range_line(line.substr(2), token)) return Error(std::move(*err));
      continue;
    }
    // Splits at the first '=', so a value may contain more of them.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error("invalid resume token line: " + std::string(line));
    }
    const std::string_view key = core::trim(line.substr(0, eq));
    const std::string_view value = core::trim(line.substr(eq + 1));
    if (key == "kind") {
      if (value != kKind) return Error("unsupported resume token kind " + std::string(value));
      saw_kind = true;
    } else if (key == "manifest_hash") {
      // A repeated key replaces the earlier value.
      token.manifest_hash = value;
      saw_hash = true;
    } else if (key == "epoch") {
      const auto epoch = core::parse_u32(value);
      if (!epoch) return Error("invalid resume token epoch");
      token.epoch = *epoch;
      saw_epoch = true;
    } else if (key == "range_count") {
      range_count = core::parse_u64(value);
      if (!range_count) return Error("invalid resume token range_count");
    } else {
      return Error("unknown resume token field " + std::string(key));
    }
  }

  if (!saw_kind) return Error("resume token missing kind");
  if (!saw_hash) return Error("resume token missing manifest_hash");
  if (!saw_epoch) return Error("resume token missing epoch");
  // The count is optional. It is compared with the set's size, so a range listed twice counts
  // once.
  if (range_count && *range_count != token.ranges.size()) {
    return Error("resume token range_count mismatch: declared " + std::to_string(*range_count) +
                 " actual " + std::to_string(token.ranges.size()));
  }
  return token;
}

std::uint64_t resume_token_fingerprint(const DistributedResumeToken& token) {
  SipHasher h(1, 3, 0, 0);
  h.write(token.manifest_hash);
  // The byte 0xFF cannot occur in UTF-8 text, so it marks where the hash ends and the epoch
  // begins.
  h.write(std::string_view("\xff", 1));
  h.write_u32_le(token.epoch);
  h.write_u64_le(token.ranges.size());
  for (const auto& [start, end] : token.ranges) {
    h.write_u64_le(start);
    h.write_u64_le(end);
  }
  return h.finish();
}

}  // namespace qz4::coordinator
