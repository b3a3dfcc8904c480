// The manifest store on a local filesystem. Layout below the root:
//   by-hash/<manifest_hash>          canonical manifest bytes; created once, never rewritten
//   intent/<intent_key>/current      the current pointer: a hash, replaced atomically
//   locks/<intent_key>.lock          the indexer lock ("unix_time_ms=", "pid=", "node_id=" lines)
// Stored manifests and lock files are written under a short-lived "..new.*" name in their
// directory, synced, and linked into place, so they appear complete or not at all and never
// replace an existing file. Processes sharing a root coordinate through these links, the rename
// of the pointer, and an flock on the "locks" directory held only while a lock file is removed.
// Every file of the store (the spool file a put streams from included) is opened without waiting
// and must be a regular one: a FIFO, a device or a socket in its place, which no writer of the
// store made and none will mend, is an I/O error naming the path instead of a thread held in an
// open for ever; a directory there fails at its first read.
#pragma once

#include <functional>

#include "core/file_ops.h"
#include "manifest_store/manifest_store.h"

namespace qz4::manifest_store {

class FsManifestStore final : public ManifestStore {
 public:
  // `ops` must outlive the store.
  explicit FsManifestStore(std::string root, core::FileOps& ops = core::FileOps::posix())
      : root_(std::move(root)), ops_(ops) {}

  const std::string& root() const { return root_; }

  // root/by-hash/<hash>, once the hash passes the key rule.
  std::expected<std::string, ManifestStoreError> by_hash_path(std::string_view manifest_hash) const;
  // root/intent/<key>/current, once the key passes the key rule.
  std::expected<std::string, ManifestStoreError> intent_current_path(
      std::string_view intent_key) const;

  std::expected<std::unique_ptr<IndexLockGuard>, ManifestStoreError> try_acquire_index_lock(
      std::string_view intent_key, std::chrono::nanoseconds stale_after,
      std::optional<std::string_view> node_id) override;
  std::optional<IndexLockStatus> index_lock_status(std::string_view intent_key,
                                                   std::chrono::nanoseconds stale_after) override;
  std::expected<void, ManifestStoreError> put_manifest_bytes(std::string_view manifest_hash,
                                                             std::string_view bytes) override;
  std::expected<void, ManifestStoreError> put_manifest_file(
      std::string_view manifest_hash, const std::string& source_path) override;
  std::expected<std::string, ManifestStoreError> get_manifest_bytes(
      std::string_view manifest_hash) override;
  std::expected<std::uint64_t, ManifestStoreError> get_manifest_len(
      std::string_view manifest_hash) override;
  std::expected<std::string, ManifestStoreError> get_manifest_range(std::string_view manifest_hash,
                                                                    std::uint64_t offset,
                                                                    std::size_t len) override;
  std::expected<std::optional<std::string>, ManifestStoreError> get_current_snapshot(
      std::string_view intent_key) override;
  std::expected<void, ManifestStoreError> set_current_snapshot(
      std::string_view intent_key, std::string_view manifest_hash) override;

 private:
  // A stored manifest open for reading, and its path.
  struct OpenManifest {
    std::string path;
    core::ScopedFd fd;
  };

  // Opens the stored manifest of `manifest_hash` through core::open_regular, so that a FIFO in
  // its place fails at once instead of holding the caller (a directory opens; its reads fail).
  // kNotFound when there is none; any other failure is said at ERROR, naming the path.
  std::expected<OpenManifest, ManifestStoreError> open_manifest(
      std::string_view manifest_hash) const;

  // root/locks/<key>.lock, once the key passes the key rule.
  std::optional<std::string> index_lock_path(std::string_view intent_key) const;

  using Fill = std::function<std::expected<void, core::IoError>(int fd)>;

  // Stores a new manifest written by `fill`, or compares an existing one through `same_as`.
  std::expected<void, ManifestStoreError> put(
      std::string_view manifest_hash, const Fill& fill,
      const std::function<std::expected<bool, core::IoError>(int existing_fd)>& same_as);

  std::string root_;
  core::FileOps& ops_;
};

}  // namespace qz4::manifest_store
