/*
 * Hashes canonical manifest bytes and returns them either in memory or as a spool file. The hash
 * and length are taken first, so both forms carry the same values. A failed spool write yields an
 * error instead of a partly filled result.
 */
#include "dataset/indexed_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/clock.h"
#include "manifest_store/sha256.h"

namespace qz4::dataset {
namespace {

std::string spool_path() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string name = "qz4-manifest-" + std::to_string(::getpid()) + "-" +
                     std::to_string(core::unix_time_ns()) + ".tsv";
  return core::join_path(tmpdir != nullptr ? tmpdir : "/tmp", name);
}

std::expected<void, core::IoError> write_spool(core::FileOps& ops, const std::string& path,
                                               std::string_view bytes) {
  auto fd = ops.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(fd.error());
  core::ScopedFd file(ops, *fd);
  if (auto r = core::write_all(ops, file.get(), bytes); !r) return r;
  // The result of the close is returned too, because a write error may surface only there.
  return file.close();
}

}  // namespace

std::expected<IndexedManifest, SnapshotError> indexed_manifest_from_bytes(
    std::vector<core::ManifestRecord> records, std::string bytes, bool materialize,
    core::FileOps& ops) {
  records = {};
  IndexedManifest out;
  // This must come before the bytes are moved into the result, which would leave an unspecified
  // string to hash.
  out.manifest_hash = manifest_store::sha256_hex(bytes);
  out.byte_len = bytes.size();
  if (materialize) {
    out.bytes = std::move(bytes);
    return out;
  }
  std::string path = spool_path();
  if (auto written = write_spool(ops, path, bytes); !written) {
    return std::unexpected(
        SnapshotError::index_io("write temp manifest file failed: " + written.error().to_string()));
  }
  out.temp_path = std::move(path);
  return out;
}

}  // namespace qz4::dataset
