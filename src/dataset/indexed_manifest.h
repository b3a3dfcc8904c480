// What indexing one dataset base yields: the canonical manifest and its hash, held in memory or
// spooled to a temporary file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/file_ops.h"
#include "core/manifest_record.h"
#include "dataset/snapshot_error.h"

namespace qz4::dataset {

struct IndexedManifest {
  std::string manifest_hash;             // sha256_hex of the canonical bytes
  std::string bytes;                     // the canonical bytes; empty when spooled
  std::optional<std::string> temp_path;  // the spool file; its holder removes it when done
  std::uint64_t byte_len = 0;            // length of the canonical bytes either way
};

// Hashes `bytes` and keeps them in memory (`materialize`) or writes them to
// "$TMPDIR/qz4-manifest-<pid>-<unix ns>.tsv" ("/tmp" without TMPDIR) and releases them. A failed
// spool write is IndexIo "write temp manifest file failed: <error>" and may leave a partial file.
// The records are only consumed: the bytes already render them.
std::expected<IndexedManifest, SnapshotError> indexed_manifest_from_bytes(
    std::vector<core::ManifestRecord> records, std::string bytes, bool materialize,
    core::FileOps& ops = core::FileOps::posix());

}  // namespace qz4::dataset
