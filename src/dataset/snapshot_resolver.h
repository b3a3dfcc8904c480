// dataset/: dataset links to manifests (canonical TSV, the resolver, the indexers); it may use
// manifest_store/, core/ and observe/.
//
// Resolves a dataset link to an immutable manifest snapshot in the manifest store.
//
// A plain link reuses the snapshot the store's pointer names for its base and indexes only when
// there is none; "@refresh" always indexes; "@sha256:<hash>" never does. Processes that index the
// same base at once agree through the store alone: one wins the base's index lock, indexes,
// stores the manifest and sets the pointer; the others poll the pointer until it appears or their
// wait times out. Everything blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/indexed_manifest.h"
#include "dataset/snapshot_error.h"
#include "dataset/source_resolver.h"
#include "manifest_store/manifest_store.h"

namespace qz4::dataset {

struct SnapshotResolverConfig {
  // Read instead of the source when this process indexes.
  std::optional<std::string> dev_manifest_path = std::nullopt;
  // Age after which another process's index lock may be taken over.
  std::chrono::nanoseconds lock_stale = std::chrono::milliseconds(60000);
  // How long a process that lost the election waits for the pointer.
  std::chrono::nanoseconds wait_timeout = std::chrono::milliseconds(30000);
  // Pause between two reads of the pointer while waiting.
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(100);
  // Index sub-directories; passed to every indexer and to the remote resolver.
  bool recursive = true;
  // Keep manifest bytes in memory and return them; otherwise indexers spool to a temporary file
  // and resolutions return no bytes.
  bool materialize = true;
};

// `ms` milliseconds as a configuration duration, saturating instead of overflowing (option values
// are unsigned 64-bit milliseconds).
std::chrono::nanoseconds duration_from_millis(std::uint64_t ms);

struct ResolvedSnapshot {
  std::string manifest_hash;
  // The canonical manifest bytes when `materialized`; empty otherwise.
  std::string manifest_bytes;
  // intent_key_for_base of the link's base; absent for a pinned link.
  std::optional<std::string> intent_key;
  bool materialized = false;
};

// The monotonic clock and the sleep of the wait loop, so tests can run the loop without waiting.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;

  // std::chrono::steady_clock and std::this_thread::sleep_for.
  static WaitClock& system();
};

class SnapshotResolver {
 public:
  // Indexes through SourceResolverRegistry::with_defaults() completed by
  // with_env_remote_fallback(), so the remote resolver's environment is read here, once.
  SnapshotResolver(std::shared_ptr<manifest_store::ManifestStore> store,
                   SnapshotResolverConfig config)
      : SnapshotResolver(std::move(store), std::move(config),
                         std::make_shared<const SourceResolverRegistry>(
                             SourceResolverRegistry::with_defaults().with_env_remote_fallback())) {}

  // Indexes through `registry`. `clock` must outlive the resolver.
  SnapshotResolver(std::shared_ptr<manifest_store::ManifestStore> store,
                   SnapshotResolverConfig config,
                   std::shared_ptr<const SourceResolverRegistry> registry,
                   WaitClock& clock = WaitClock::system());

  // Parses `link` and resolves it. `node_id` is written into the index lock file when this
  // process takes the lock.
  std::expected<ResolvedSnapshot, SnapshotError> resolve(
      std::string_view link, std::optional<std::string_view> node_id) const;

  // Resolves the base of a plain (`refresh` false) or refresh link.
  std::expected<ResolvedSnapshot, SnapshotError> resolve_for_intent(
      std::string_view base, bool refresh, std::optional<std::string_view> node_id) const;

 private:
  std::expected<ResolvedSnapshot, SnapshotError> resolve_pinned(
      const std::string& manifest_hash) const;
  // Runs while this process holds the base's index lock; `lock` is released on every return.
  std::expected<ResolvedSnapshot, SnapshotError> index_as_elected(
      std::string_view base, bool refresh, std::string intent_key,
      std::unique_ptr<manifest_store::IndexLockGuard> lock) const;
  std::expected<ResolvedSnapshot, SnapshotError> wait_for_indexer(std::string intent_key) const;
  // The cause of a wait's time-out: the index lock of `intent_key` as it stands, whether a live
  // process holds it and when it turns stale; empty when the store cannot tell.
  std::string what_was_awaited(std::string_view intent_key) const;
  // The stored bytes of `manifest_hash` when materializing, else nothing without asking the store.
  std::expected<std::string, SnapshotError> bytes_if_materialized(
      std::string_view manifest_hash) const;

  SnapshotResolverConfig config_;
  std::shared_ptr<manifest_store::ManifestStore> store_;
  std::shared_ptr<const SourceResolverRegistry> registry_;
  WaitClock& clock_;
};

// Builds a manifest from the development manifest TSV at `path`: header-less rows of
// sample_id<TAB>location[<TAB>byte_offset<TAB>byte_length[<TAB>decode_hint]], any order, "#"
// comments and blank lines allowed, ids 0 to n-1 once sorted.
std::expected<IndexedManifest, SnapshotError> index_dev_manifest(const std::string& path,
                                                                 bool materialize);

// A yes/no environment flag of the dataset code: yes exactly for "1", "true", "yes" and "on"
// after trimming, in any ASCII letter case; no for anything else, an unset variable or a value
// that is not UTF-8.
bool snapshot_env_bool(const char* name, const EnvLookup& env = {});

}  // namespace qz4::dataset
