// One sample of a manifest, in the column order of the canonical manifest TSV.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qz4::core {

enum class ManifestRecordError : std::uint8_t {
  kEmptyLocation,
  kPartialByteRange,
  kZeroByteLength
};

// The display text of each variant.
std::string_view to_string(ManifestRecordError e);
// The variant name: "EmptyLocation", "PartialByteRange", "ZeroByteLength".
std::string_view debug_name(ManifestRecordError e);

struct ManifestRecord {
  std::uint64_t sample_id = 0;
  std::string location;  // file path or URL of the object that holds the sample
  std::optional<std::uint64_t> byte_offset;
  std::optional<std::uint64_t> byte_length;
  std::optional<std::string> decode_hint;

  // The first failing check wins: a blank location, then a byte range with only one end, then a
  // zero length. sample_id, decode_hint and offset + length overflow are not examined.
  std::expected<void, ManifestRecordError> validate() const;

  // False when the location or the decode hint holds a tab or a line feed: the manifest has no
  // escaping, so such a record's row would split into other rows and columns.
  bool fits_one_row() const;

  bool operator==(const ManifestRecord&) const = default;
};

}  // namespace qz4::core
