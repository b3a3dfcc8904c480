/*
 * Keeps manifests as files named by their hash under by-hash, and for an intent key a small file,
 * intent/<key>/current, that holds the hash of its current manifest. A manifest is written once:
 * put publishes a new file, or compares the bytes when the hash is already stored, and never
 * overwrites. Reads go through open_manifest, which tells a missing manifest from one that cannot
 * be read. The pointer file is replaced whole by set_current_snapshot, which does not look whether
 * the manifest exists, so a caller stores the manifest first and moves the pointer after.
 */
#include "manifest_store/fs_manifest_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "manifest_store/keys.h"
#include "manifest_store/publish.h"
#include "manifest_store/write_atomic.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::manifest_store {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

// Reads up to `len` bytes at `offset`, looping until `len` or the end of the file.
std::expected<std::size_t, core::IoError> read_full(core::FileOps& ops, int fd, char* buf,
                                                    std::size_t len, std::uint64_t offset) {
  // A pread may return fewer bytes than asked before the end of the file. The comparisons below
  // take a count under `len` as the end, so stopping at the first short read would make equal
  // files look different.
  std::size_t got = 0;
  while (got < len) {
    auto n = ops.pread(fd, buf + got, len - got, offset + got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// True when the file holds exactly `bytes`. Compared a chunk at a time so that checking a large
// manifest does not need a second copy of it in memory.
std::expected<bool, core::IoError> file_equals_bytes(core::FileOps& ops, int fd,
                                                     std::string_view bytes) {
  // The extra byte lets one read show that the file is longer, and keeps the buffer non-empty when
  // `bytes` is empty. With 5 bytes wanted the buffer holds 6: a file of 6 yields 6 > 5 and
  // differs, a file of 5 yields a short read that ends the loop at offset 5.
  std::vector<char> buf(std::min(kChunk, bytes.size() + 1));
  std::uint64_t offset = 0;
  while (true) {
    auto n = read_full(ops, fd, buf.data(), buf.size(), offset);
    if (!n) return std::unexpected(n.error());
    const std::string_view want = bytes.substr(std::min<std::size_t>(offset, bytes.size()));
    // The length test comes first, as it keeps memcmp inside `want`. It also keeps `offset` from
    // passing the end of `bytes`.
    if (*n > want.size() || std::memcmp(buf.data(), want.data(), *n) != 0) return false;
    offset += *n;
    // A short read is the end of the file, which may still be a mere prefix: 3 matching bytes of 5
    // stop here with offset 3 and give false. When `bytes` is exactly one chunk long, a second
    // round reads 0 bytes and decides.
    if (*n < buf.size()) return offset == bytes.size();
  }
}

// Compares by pread from offset 0, so the result does not depend on where either descriptor's file
// position stands. put_manifest_file relies on this, since copy_stream may already have read the
// source to its end.
std::expected<bool, core::IoError> files_equal(core::FileOps& ops, int a, int b) {
  std::vector<char> buf_a(kChunk);
  std::vector<char> buf_b(kChunk);
  std::uint64_t offset = 0;
  while (true) {
    auto n_a = read_full(ops, a, buf_a.data(), kChunk, offset);
    if (!n_a) return std::unexpected(n_a.error());
    auto n_b = read_full(ops, b, buf_b.data(), kChunk, offset);
    if (!n_b) return std::unexpected(n_b.error());
    if (*n_a != *n_b || std::memcmp(buf_a.data(), buf_b.data(), *n_a) != 0) return false;
    // Both counts are equal here, so a short one means both files ended together. Files of exactly
    // one chunk take another round, in which both reads return 0.
    if (*n_a < kChunk) return true;
    offset += *n_a;
  }
}

// Copies from the current position of `from` and moves it, so a second call on the same descriptor
// would copy nothing. A short read is simply written out; only a read of 0 bytes ends the copy.
std::expected<void, core::IoError> copy_stream(core::FileOps& ops, int from, int to) {
  std::vector<char> buf(kChunk);
  while (true) {
    auto n = ops.read(from, buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = core::write_all(ops, to, std::string_view(buf.data(), *n)); !w) return w;
  }
}

// `err`, met while reading the stored manifest at `path`, as the failure of a read; said at ERROR
// naming the path, since the status of the call that asked names none and the file is for the
// operator to mend.
std::unexpected<ManifestStoreError> manifest_read_failure(core::IoError err,
                                                          const std::string& path) {
  observe::event(observe::Level::kError, observe::target::kManifestStore,
                 "manifest store file could not be read",
                 {observe::display("path", path), observe::display("error", err.to_string())});
  // `err` is moved only now, after the event above has taken its text.
  return io_error(std::move(err), path);
}

}  // namespace

// Surrounding whitespace is dropped before the root is judged and used: " /data " opens "/data". A
// blank root is refused, with the untrimmed text in the error.
std::expected<std::unique_ptr<ManifestStore>, ManifestStoreError> open_from_root(
    std::string_view root) {
  const std::string_view trimmed = core::trim(root);
  if (trimmed.empty())
    return std::unexpected(ManifestStoreError::unsupported_root(std::string(root)));
  if (trimmed.starts_with("s3://")) {
    return std::unexpected(ManifestStoreError::unsupported_root(
        "s3://... requires feature 's3' (got " + core::escape_quoted(root) + ")"));
  }
  return std::make_unique<FsManifestStore>(std::string(trimmed));
}

std::expected<std::string, ManifestStoreError> FsManifestStore::by_hash_path(
    std::string_view manifest_hash) const {
  // The hash becomes a file name, so it is checked before it is joined to the root.
  if (!validate_key_component(manifest_hash)) {
    return std::unexpected(ManifestStoreError::invalid_manifest_hash());
  }
  return core::join_path(core::join_path(root_, "by-hash"), manifest_hash);
}

std::expected<std::string, ManifestStoreError> FsManifestStore::intent_current_path(
    std::string_view intent_key) const {
  if (!validate_key_component(intent_key)) {
    return std::unexpected(ManifestStoreError::invalid_intent_key());
  }
  return core::join_path(core::join_path(core::join_path(root_, "intent"), intent_key), "current");
}

// `fill` writes the content to a new file, and `same_as` compares it with a file already stored.
// Storing the same content again succeeds, while other content under the same hash is a collision
// and leaves the stored file as it is.
std::expected<void, ManifestStoreError> FsManifestStore::put(
    std::string_view manifest_hash, const Fill& fill,
    const std::function<std::expected<bool, core::IoError>(int existing_fd)>& same_as) {
  auto path = by_hash_path(manifest_hash);
  if (!path) return std::unexpected(path.error());
  const std::string dir = core::join_path(root_, "by-hash");
  if (auto made = core::create_dir_all(ops_, dir); !made) return io_error(made.error(), dir);

  auto compare_existing = [&]() -> std::expected<void, ManifestStoreError> {
    auto fd = core::open_regular(ops_, *path, O_RDONLY);
    if (!fd) return io_error(fd.error(), *path);
    core::ScopedFd existing(ops_, *fd);
    auto same = same_as(existing.get());
    if (!same) return io_error(same.error(), *path);
    if (!*same) {
      return std::unexpected(ManifestStoreError::hash_collision(std::string(manifest_hash)));
    }
    return {};
  };

  // A stored manifest is only ever compared, so look before writing a copy that would be dropped.
  auto st = ops_.stat(*path);
  if (st) return compare_existing();
  // Only a missing file leads on to publishing. After another stat failure it is unknown whether
  // the manifest exists.
  if (!st.error().is_not_found()) return io_error(st.error(), *path);

  auto published = publish_new_file(ops_, dir, *path, fill);
  if (!published) return io_error(published.error(), *path);
  if (published->created) return {};
  // Another writer stored this hash first; its file is complete because it appeared by link.
  return compare_existing();
}

std::expected<void, ManifestStoreError> FsManifestStore::put_manifest_bytes(
    std::string_view manifest_hash, std::string_view bytes) {
  return put(
      manifest_hash, [&](int fd) { return core::write_all(ops_, fd, bytes); },
      [&](int existing) { return file_equals_bytes(ops_, existing, bytes); });
}

// The hash is checked before the source is opened, so a bad hash is reported even when the source
// is missing too. One descriptor serves both the copy and the comparison.
std::expected<void, ManifestStoreError> FsManifestStore::put_manifest_file(
    std::string_view manifest_hash, const std::string& source_path) {
  if (auto path = by_hash_path(manifest_hash); !path) return std::unexpected(path.error());
  auto fd = core::open_regular(ops_, source_path, O_RDONLY);
  if (!fd) return io_error(fd.error(), source_path);
  core::ScopedFd source(ops_, *fd);
  return put(
      manifest_hash, [&](int target) { return copy_stream(ops_, source.get(), target); },
      [&](int existing) { return files_equal(ops_, existing, source.get()); });
}

// Returns the path with the descriptor so that callers can name the file when a later read fails.
// A missing manifest is an ordinary answer and is not logged; other open failures are logged at
// ERROR.
std::expected<FsManifestStore::OpenManifest, ManifestStoreError> FsManifestStore::open_manifest(
    std::string_view manifest_hash) const {
  auto path = by_hash_path(manifest_hash);
  if (!path) return std::unexpected(path.error());
  auto fd = core::open_regular(ops_, *path, O_RDONLY);
  if (!fd) {
    if (fd.error().is_not_found()) {
      return std::unexpected(ManifestStoreError::not_found(std::string(manifest_hash)));
    }
    return manifest_read_failure(fd.error(), *path);
  }
  return OpenManifest{std::move(*path), core::ScopedFd(ops_, *fd)};
}

std::expected<std::string, ManifestStoreError> FsManifestStore::get_manifest_bytes(
    std::string_view manifest_hash) {
  auto manifest = open_manifest(manifest_hash);
  if (!manifest) return std::unexpected(manifest.error());
  auto bytes = core::read_to_end(ops_, manifest->fd.get());
  if (!bytes) return manifest_read_failure(bytes.error(), manifest->path);
  return std::move(*bytes);
}

std::expected<std::uint64_t, ManifestStoreError> FsManifestStore::get_manifest_len(
    std::string_view manifest_hash) {
  auto manifest = open_manifest(manifest_hash);
  if (!manifest) return std::unexpected(manifest.error());
  auto st = ops_.fstat(manifest->fd.get());
  if (!st) return manifest_read_failure(st.error(), manifest->path);
  // A directory opens, for its reads to fail; a length is no read, so it fails here.
  if (S_ISDIR(st->st_mode)) {
    return manifest_read_failure(core::IoError::from_errno(EISDIR), manifest->path);
  }
  return static_cast<std::uint64_t>(st->st_size);
}

std::expected<std::string, ManifestStoreError> FsManifestStore::get_manifest_range(
    std::string_view manifest_hash, std::uint64_t offset, std::size_t len) {
  // Answered before the hash is checked or the file opened, so a zero length gives an empty string
  // even for a hash that is not stored.
  if (len == 0) return std::string();
  auto manifest = open_manifest(manifest_hash);
  if (!manifest) return std::unexpected(manifest.error());
  // Bound the buffer by what the file holds, so a huge `len` does not allocate for nothing.
  auto st = ops_.fstat(manifest->fd.get());
  if (!st) return manifest_read_failure(st.error(), manifest->path);
  const auto size = static_cast<std::uint64_t>(st->st_size);
  // Testing the offset first keeps `size - offset` from wrapping around. For a file of 100 bytes,
  // offset 90 and len 50 give 10, and offset 100 gives 0.
  const std::size_t want =
      offset >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(len, size - offset));
  std::string out(want, '\0');
  auto n = ops_.pread(manifest->fd.get(), out.data(), want, offset);
  if (!n) return manifest_read_failure(n.error(), manifest->path);
  // The read may return fewer bytes than `want`, and the zero padding must not be handed out as
  // content.
  out.resize(*n);
  return out;
}

// No pointer file and a blank one both mean that no snapshot is set, and give nullopt rather than
// an error. The hash is returned as it stands in the file, without a check that it is well formed
// or stored.
std::expected<std::optional<std::string>, ManifestStoreError> FsManifestStore::get_current_snapshot(
    std::string_view intent_key) {
  auto path = intent_current_path(intent_key);
  if (!path) return std::unexpected(path.error());
  auto bytes = core::read_regular_file(ops_, *path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::optional<std::string>();
    return io_error(bytes.error(), *path);
  }
  const std::string text = core::decode_utf8_lossy(*bytes);
  const std::string_view hash = core::trim(text);
  if (hash.empty()) return std::optional<std::string>();
  // `hash` is a view into the local `text`, so the result has to be a copy.
  return std::optional<std::string>(std::string(hash));
}

std::expected<void, ManifestStoreError> FsManifestStore::set_current_snapshot(
    std::string_view intent_key, std::string_view manifest_hash) {
  // Checked before anything is written, so a malformed hash leaves the present pointer in place.
  if (!validate_key_component(manifest_hash)) {
    return std::unexpected(ManifestStoreError::invalid_manifest_hash());
  }
  auto path = intent_current_path(intent_key);
  if (!path) return std::unexpected(path.error());
  if (auto written = write_atomic(*path, manifest_hash, ops_); !written) {
    return io_error(written.error(), *path);
  }
  return {};
}

}  // namespace qz4::manifest_store
