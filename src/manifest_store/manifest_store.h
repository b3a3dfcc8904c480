// manifest_store/: the filesystem manifest store and its index locks; it may use core/ and
// observe/.
//
// The content-addressed manifest store: canonical manifests by hash, one current-snapshot
// pointer and one indexer lock per dataset base.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "manifest_store/manifest_store_error.h"

namespace qz4::manifest_store {

// Holding one holds an indexer lock; destroying it releases the lock, ignoring any error.
class IndexLockGuard {
 public:
  virtual ~IndexLockGuard() = default;
};

// What a process that waited for another's index lock can tell about it afterwards.
struct IndexLockStatus {
  enum class Holder {
    kGone,     // no lock file: its holder released it
    kLive,     // a live process keeps the lock file locked
    kDead,     // the lock file says its holder keeps it locked, and nobody does
    kUnknown,  // a lock file that says nothing of a live holder, or one that cannot be asked
  };
  std::string path;  // the lock file
  Holder holder = Holder::kUnknown;
  // When the lock's age reaches the staleness limit, in milliseconds since the Unix epoch;
  // nullopt when it never does (no readable time, a zero limit) or there is no lock file.
  std::optional<std::uint64_t> stale_at_unix_ms;
};

class ManifestStore {
 public:
  virtual ~ManifestStore() = default;

  // Takes the indexer lock of `intent_key`. Returns a guard when the caller now holds it and
  // nullptr when another holder's lock stands. A lock whose recorded time is at least
  // `stale_after` old is taken over, unless `stale_after` is zero; so is at once a lock whose
  // file says that its holder keeps it locked while nobody does (its holder died). `node_id` is
  // recorded in the lock file for people to read. A lock that stands is always read, so that a
  // file in its place that is not a regular one (which nobody releases) fails at once, whatever
  // `stale_after` says; so does a stale lock that cannot be removed.
  virtual std::expected<std::unique_ptr<IndexLockGuard>, ManifestStoreError> try_acquire_index_lock(
      std::string_view intent_key, std::chrono::nanoseconds stale_after,
      std::optional<std::string_view> node_id) = 0;

  // The index lock of `intent_key` as it stands, judged with `stale_after` as
  // try_acquire_index_lock judges it, for a waiter to say what it waited for; nullopt when the
  // store cannot tell.
  virtual std::optional<IndexLockStatus> index_lock_status(
      std::string_view /*intent_key*/, std::chrono::nanoseconds /*stale_after*/) {
    return std::nullopt;
  }

  // Stores `bytes` under `manifest_hash` (which is not checked against them). Storing equal bytes
  // again succeeds; other bytes under a stored hash are a kHashCollision.
  virtual std::expected<void, ManifestStoreError> put_manifest_bytes(std::string_view manifest_hash,
                                                                     std::string_view bytes) = 0;
  // As put_manifest_bytes with the content of the file at `source_path`, streamed. The source is
  // left in place.
  virtual std::expected<void, ManifestStoreError> put_manifest_file(
      std::string_view manifest_hash, const std::string& source_path) = 0;

  virtual std::expected<std::string, ManifestStoreError> get_manifest_bytes(
      std::string_view manifest_hash) = 0;
  virtual std::expected<std::uint64_t, ManifestStoreError> get_manifest_len(
      std::string_view manifest_hash) = 0;
  // Up to `len` bytes from `offset`, as one read delivers them: possibly fewer, none at or past
  // the end. `len` 0 gives nothing without looking at the hash.
  virtual std::expected<std::string, ManifestStoreError> get_manifest_range(
      std::string_view manifest_hash, std::uint64_t offset, std::size_t len) = 0;

  // The hash the pointer of `intent_key` names, or nullopt when there is none.
  virtual std::expected<std::optional<std::string>, ManifestStoreError> get_current_snapshot(
      std::string_view intent_key) = 0;
  virtual std::expected<void, ManifestStoreError> set_current_snapshot(
      std::string_view intent_key, std::string_view manifest_hash) = 0;
};

// A filesystem store over `root` trimmed of white space. A blank root and an "s3://" root are
// kUnsupportedRoot. Nothing on disk is created or examined here.
std::expected<std::unique_ptr<ManifestStore>, ManifestStoreError> open_from_root(
    std::string_view root);

}  // namespace qz4::manifest_store
