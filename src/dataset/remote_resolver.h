// The fallback indexer for dataset bases whose scheme has no indexer of its own: an outside
// resolver service asked over HTTP with JSON. The service's answer is checked, rendered as the
// canonical manifest here and compared with the hash the service states.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dataset/http_client.h"
#include "dataset/indexed_manifest.h"
#include "dataset/snapshot_error.h"
#include "dataset/source_resolver.h"

namespace qz4::dataset {

class RemoteHttpSourceResolver {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // Per-attempt time-outs are capped at the most libcurl takes.
  static constexpr std::chrono::milliseconds kMaxTimeout = kMaxHttpTimeout;

  RemoteHttpSourceResolver(std::string url, std::optional<std::string> auth_bearer,
                           std::chrono::milliseconds timeout, std::uint64_t max_attempts);

  // Reads, in this order, QZ4_SOURCE_RESOLVER_URL (trimmed; unset, not UTF-8 or blank: nullopt,
  // and nothing else is read), QZ4_SOURCE_RESOLVER_AUTH_BEARER (trimmed; unset, not UTF-8 or
  // blank: no token), QZ4_SOURCE_RESOLVER_TIMEOUT_MS (default 5000) and
  // QZ4_SOURCE_RESOLVER_MAX_ATTEMPTS (default 3). The numbers are trimmed unsigned decimals with
  // an optional "+"; anything else gives the default, and 0 gives 1.
  static std::optional<RemoteHttpSourceResolver> from_env(const EnvLookup& env = {});

  // POSTs {"link","refresh","recursive"} to `url` + "/resolve" and builds the manifest from the
  // answer's `manifest_tsv` (which wins) or `records`. Transport failures and the statuses 408,
  // 429 and 5xx are retried before the last attempt, with pauses of 50 ms doubling up to
  // 1000 ms; a success status is never retried. Every failure of its own is RemoteResolver; the
  // bearer token never appears in an error text.
  std::expected<IndexedManifest, SnapshotError> index_remote(std::string_view link, bool recursive,
                                                             bool materialize, bool refresh) const;

  const std::string& url() const { return url_; }
  const std::optional<std::string>& auth_bearer() const { return auth_bearer_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::uint64_t max_attempts() const { return max_attempts_; }

  // Replaces the pause between attempts (std::this_thread::sleep_for); tests record it instead.
  void set_sleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }

 private:
  // The answer body of the first attempt that gets a success status.
  std::expected<std::string, std::string> post_with_retries(const std::string& body) const;
  std::expected<IndexedManifest, SnapshotError> manifest_from_answer(std::string_view answer,
                                                                     bool materialize) const;

  std::string url_;
  std::optional<std::string> auth_bearer_;
  std::chrono::milliseconds timeout_;
  std::uint64_t max_attempts_;
  Sleeper sleep_;
};

}  // namespace qz4::dataset
