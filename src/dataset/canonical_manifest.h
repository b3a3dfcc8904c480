// The canonical manifest TSV: the one text form in which manifests are stored, hashed and
// served.
//
//   schema_version=0\n
//   <sample_id>\t<location>\t<byte_offset>\t<byte_length>\t<decode_hint>\n    (one per record)
//
// Absent values are empty; there is no quoting or escaping. Its SHA-256 in lower-case hex is the
// manifest_hash.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest_record.h"
#include "dataset/snapshot_error.h"

namespace qz4::dataset {

inline constexpr std::uint32_t kManifestSchemaVersion = 0;

// Renders `records` in the given order. Nothing is validated, sorted, trimmed or escaped: a
// location holding a tab or a line feed is written as is (and will not parse back).
std::string canonicalize_manifest_bytes(std::span<const core::ManifestRecord> records);

struct ParsedManifest {
  std::vector<core::ManifestRecord> records;  // sorted by sample_id, numbered 0 to n-1
  std::string bytes;                          // the canonical rendering of `records`
};

// Reads a manifest leniently in form (blank lines, "#" comment rows, CR LF endings, white space
// around fields, "+" signs, leading zeros, rows in any order) and strictly in content, and returns
// the records with their canonical bytes. Callers hash the returned bytes, never the input. The
// first fault wins and is an IndexParse error naming its line (the header is line 1), except a
// break in the sample-id sequence, which is DevManifestInvariant.
std::expected<ParsedManifest, SnapshotError> parse_canonical_manifest_tsv_bytes(
    std::string_view bytes);

// Fails with DevManifestInvariant "expected sample_id I but found ID" at the first position I
// whose record's id is not I.
std::expected<void, SnapshotError> ensure_sequential_sample_ids(
    std::span<const core::ManifestRecord> records);

// Sorts `records` by sample_id (stably), checks them with ensure_sequential_sample_ids and
// renders them with canonicalize_manifest_bytes.
std::expected<std::string, SnapshotError> sort_and_canonicalize(
    std::vector<core::ManifestRecord>& records);

}  // namespace qz4::dataset
