/*
 * Turns a distributed resume token into line-based text and back, and hashes a token to a 64-bit
 * fingerprint. Writing puts a tag line first, then key=value fields, then one "C" line per range.
 * Parsing checks the whole input as UTF-8 before anything else, because the white-space helpers
 * rely on complete sequences; it then splits off lines, trims them and sends each to the range or
 * the field branch. Required fields and the declared count are checked after the last line, so the
 * lines below the tag may come in any order.
 */
#include "coordinator/resume_token.h"

#include <optional>

#include "coordinator/siphash.h"
#include "core/text.h"

namespace qz4::coordinator {

namespace {

constexpr std::string_view kTag = "qz4_checkpoint_v1";
constexpr std::string_view kKind = "distributed_loader";

// The Unicode White_Space property: the token is UTF-8 text, so a no-break or ideographic space
// around a value is white space too.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at s[i]; `s` is already known to be valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte, and each following byte adds six more. For
  // E3 80 80, len is 3 and the mask 0x0F, so c goes 0x3, 0xC0, 0x3000: the ideographic space.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

// Steps by whole code points, since a lone byte such as 0xA0 may be the tail of a letter ("à" is
// C3 A0). The end is found in the same forward direction: it moves up only past a non-white code
// point, so inner blanks stay and trailing ones fall away. All-white input gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [c, len] = decode_at(s, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const auto [c, len] = decode_at(s, i);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

// The next run of non-white-space in `rest`, consuming it; nullopt when none is left.
std::optional<std::string_view> next_piece(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const auto [c, len] = decode_at(rest, i);
    if (!is_white_space(c)) break;
    i += len;
  }
  if (i == rest.size()) {
    rest = {};
    return std::nullopt;
  }
  std::size_t end = i;
  while (end < rest.size()) {
    const auto [c, len] = decode_at(rest, end);
    if (is_white_space(c)) break;
    end += len;
  }
  const std::string_view piece = rest.substr(i, end - i);
  // The white space after the piece stays in `rest` for the next call to skip: " 10 20" gives "10"
  // and leaves " 20".
  rest.remove_prefix(end);
  return piece;
}

// One or more ASCII digits with an optional single leading "+", fitting T.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  // Only one "+" is dropped, so "+5" gives 5, while "+" and "++5" give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Overflow is caught at either step. For a 32-bit T, "4294967296" reaches 429496729, times ten
    // still fits as 4294967290, and adding 6 overflows, so the result is nullopt rather than a
    // wrapped 0.
    if (__builtin_mul_overflow(v, T{10}, &v) ||
        __builtin_add_overflow(v, static_cast<T>(ch - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

using Error = std::unexpected<std::string>;

// Parses the rest of a range line (after "C ") into `token`.
std::optional<std::string> parse_range_line(std::string_view rest, DistributedResumeToken& token) {
  const auto start_piece = next_piece(rest);
  if (!start_piece) return "resume token range missing start_id";
  const auto start = parse_decimal<std::uint64_t>(*start_piece);
  if (!start) return "invalid resume token start_id";
  const auto end_piece = next_piece(rest);
  if (!end_piece) return "resume token range missing end_id";
  const auto end = parse_decimal<std::uint64_t>(*end_piece);
  if (!end) return "invalid resume token end_id";
  // Ranges are half-open, so equal ends would hold no ids: "C 5 5" is refused just like "C 9 5".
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
  // A size estimate to save reallocations, not a limit: a line with two 20-digit ids takes 44
  // bytes, and the string then simply grows.
  out.reserve(96 + token.manifest_hash.size() + token.ranges.size() * 24);
  out.append(kTag).append("\nkind=").append(kKind);
  out.append("\nmanifest_hash=").append(token.manifest_hash);
  out.append("\nepoch=").append(std::to_string(token.epoch));
  // The other fields put their newline in front; this one also ends with one, so the first range
  // starts on a line of its own.
  out.append("\nrange_count=").append(std::to_string(token.ranges.size())).append("\n");
  for (const auto& [start, end] : token.ranges) {
    out.append("C ").append(std::to_string(start)).append(" ").append(std::to_string(end));
    out.push_back('\n');
  }
  return out;
}

std::expected<DistributedResumeToken, std::string> parse_resume_token(std::string_view bytes) {
  // Must come before any call to trim or next_piece, whose decoding takes valid UTF-8 for granted.
  if (const auto fault = core::check_utf8(bytes)) return Error(fault->to_string());
  if (bytes.empty()) return Error("empty resume token");

  DistributedResumeToken token;
  bool saw_kind = false;
  bool saw_hash = false;
  bool saw_epoch = false;
  std::optional<std::uint64_t> range_count;

  bool first = true;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // A line ends at "\n", with a "\r" right before it belonging to the ending; the last line
    // may lack the "\n".
    std::string_view line;
    if (const std::size_t nl = rest.find('\n'); nl == std::string_view::npos) {
      line = rest;
      rest = {};
    } else {
      line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }

    if (first) {
      // Compared before trimming, so a blank line or an indent ahead of the tag makes the token
      // unsupported.
      if (line != kTag) return Error("unsupported resume token format");
      first = false;
      continue;
    }
    line = trim(line);
    if (line.empty()) continue;

    if (line.starts_with("C ")) {
      if (auto err = parse_range_line(line.substr(2), token)) return Error(std::move(*err));
      continue;
    }
    // Splits at the first "=", so a value may hold further ones. When a key is repeated, the last
    // value stands.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error("invalid resume token line: " + std::string(line));
    }
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "kind") {
      if (value != kKind) return Error("unsupported resume token kind " + std::string(value));
      saw_kind = true;
    } else if (key == "manifest_hash") {
      token.manifest_hash = value;
      saw_hash = true;
    } else if (key == "epoch") {
      const auto epoch = parse_decimal<std::uint32_t>(value);
      if (!epoch) return Error("invalid resume token epoch");
      token.epoch = *epoch;
      saw_epoch = true;
    } else if (key == "range_count") {
      range_count = parse_decimal<std::uint64_t>(value);
      if (!range_count) return Error("invalid resume token range_count");
    } else {
      return Error("unknown resume token field " + std::string(key));
    }
  }

  if (!saw_kind) return Error("resume token missing kind");
  if (!saw_hash) return Error("resume token missing manifest_hash");
  if (!saw_epoch) return Error("resume token missing epoch");
  // The count is optional, but when declared it must match the ranges held in the token, not the
  // number of "C" lines read. This catches a token that lost whole lines at its end.
  if (range_count && *range_count != token.ranges.size()) {
    return Error("resume token range_count mismatch: declared " + std::to_string(*range_count) +
                 " actual " + std::to_string(token.ranges.size()));
  }
  return token;
}

std::uint64_t resume_token_fingerprint(const DistributedResumeToken& token) {
  SipHasher h(1, 3, 0, 0);
  h.write(token.manifest_hash);
  // The byte 0xff cannot occur in UTF-8 text, so it marks where the hash text of a parsed token
  // ends and the numbers begin. The numbers have fixed widths and byte order, so changing a width
  // or the order of the writes changes the fingerprint of the same token.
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
