/*
 * Turns a dataset link into an indexed manifest by asking an outside HTTP service. index_remote
 * writes the JSON body, post_with_retries fetches an answer, and manifest_from_answer checks it,
 * renders canonical bytes and compares hashes. The two helpers may return error texts that contain
 * the bearer token; index_remote redacts them, so new callers must go through it.
 */
#include "dataset/remote_resolver.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "dataset/canonical_manifest.h"
#include "dataset/http_client.h"
#include "dataset/remote_protocol.h"
#include "dataset/source_resolver.h"

namespace qz4::dataset {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultTimeout{5000};
constexpr std::uint64_t kDefaultMaxAttempts = 3;
constexpr milliseconds kFirstBackoff{50};
constexpr milliseconds kMaxBackoff{1000};

// An unset, unreadable or out-of-range number gives `fallback`; 0 gives 1.
std::uint64_t env_count(const EnvLookup& env, const char* name, std::uint64_t fallback) {
  std::optional<std::string> text = core::trimmed_env(env, name);
  std::optional<std::uint64_t> n = text ? core::parse_u64(*text) : std::nullopt;
  if (!n) return fallback;
  return std::max<std::uint64_t>(*n, 1);
}

// There is no upper bound, so 500 and everything above is retried; any other 4xx ends the request
// at once.
bool is_retried_status(long status) { return status == 408 || status == 429 || status >= 500; }

}  // namespace

// The time-out is forced into 1 ms to kMaxTimeout, but `max_attempts` is kept as given, zero
// included; index_remote deals with that case.
RemoteHttpSourceResolver::RemoteHttpSourceResolver(std::string url,
                                                   std::optional<std::string> auth_bearer,
                                                   milliseconds timeout, std::uint64_t max_attempts)
    : url_(std::move(url)),
      auth_bearer_(std::move(auth_bearer)),
      timeout_(std::clamp(timeout, milliseconds{1}, kMaxTimeout)),
      max_attempts_(max_attempts),
      sleep_([](milliseconds d) { std::this_thread::sleep_for(d); }) {}

std::optional<RemoteHttpSourceResolver> RemoteHttpSourceResolver::from_env(const EnvLookup& env) {
  std::optional<std::string> url = core::trimmed_env(env, "QZ4_SOURCE_RESOLVER_URL");
  if (!url || url->empty()) return std::nullopt;
  std::optional<std::string> token = core::trimmed_env(env, "QZ4_SOURCE_RESOLVER_AUTH_BEARER");
  // post_with_retries sends the header for any token that is present, so a blank one has to become
  // nullopt here.
  if (token && token->empty()) token.reset();
  const std::uint64_t timeout_ms =
      env_count(env, "QZ4_SOURCE_RESOLVER_TIMEOUT_MS", kDefaultTimeout.count());
  const std::uint64_t attempts =
      env_count(env, "QZ4_SOURCE_RESOLVER_MAX_ATTEMPTS", kDefaultMaxAttempts);
  // The cap is applied while the number is still unsigned. Converted first, 18446744073709551615
  // would become -1 ms and the constructor would raise it to 1 ms.
  const milliseconds timeout{std::min<std::uint64_t>(timeout_ms, kMaxTimeout.count())};
  return RemoteHttpSourceResolver(std::move(*url), std::move(token), timeout, attempts);
}

std::expected<IndexedManifest, SnapshotError> RemoteHttpSourceResolver::index_remote(
    std::string_view link, bool recursive, bool materialize, bool refresh) const {
  // This has to precede the loop in post_with_retries, which sends before it looks at the count
  // and would make one request even for zero attempts.
  if (max_attempts_ == 0) {
    return std::unexpected(SnapshotError::remote_resolver("resolver request exhausted retries"));
  }
  const std::string body = remote_resolve_request_body(core::trim(link), refresh, recursive);
  // The service may echo the token (in a broken body, or as its hash): no error text leaves
  // here with it.
  const auto hide_token = [this](std::string text) {
    return SnapshotError::remote_resolver(redact_secret(std::move(text), auth_bearer_));
  };
  std::expected<std::string, std::string> answer = post_with_retries(body);
  if (!answer) return std::unexpected(hide_token(std::move(answer.error())));
  auto built = manifest_from_answer(*answer, materialize);
  // Errors of other kinds pass through unchanged, keeping their kind; only this kind is rebuilt
  // with the token removed.
  if (!built && built.error().kind() == SnapshotError::Kind::kRemoteResolver) {
    return std::unexpected(hide_token(std::string(built.error().text())));
  }
  return built;
}

std::expected<std::string, std::string> RemoteHttpSourceResolver::post_with_retries(
    const std::string& body) const {
  HttpRequest request;
  request.method = "POST";
  std::string_view base = url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  request.url = std::string(base) + "/resolve";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (auth_bearer_) request.headers.push_back({"Authorization", "Bearer " + *auth_bearer_});
  request.body = body;
  // Connect, read and write each bounded by `timeout_`; no deadline for the whole exchange.
  request.connect_timeout = timeout_;
  request.idle_timeout = timeout_;

  milliseconds backoff = kFirstBackoff;
  // The loop ends only by returning: on the last attempt each branch returns. With three attempts
  // there are two pauses, 50 and 100 ms, and none after the final failure.
  for (std::uint64_t attempt = 1;; ++attempt) {
    const bool last = attempt >= max_attempts_;
    // A fresh client per attempt: nothing, connections included, outlives an attempt.
    std::expected<HttpResponse, HttpTransportError> response = http_send(request);
    if (!response) {
      if (last) return std::unexpected("resolver transport error: " + response.error().description);
    } else if (response->status >= 400) {
      if (last || !is_retried_status(response->status)) {
        return std::unexpected("resolver endpoint returned status " +
                               std::to_string(response->status));
      }
    } else {
      // A status below 400 is final. If its body turns out to be broken, the service is not asked
      // again.
      return std::move(response->body);
    }
    sleep_(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

std::expected<IndexedManifest, SnapshotError> RemoteHttpSourceResolver::manifest_from_answer(
    std::string_view answer, bool materialize) const {
  std::expected<RemoteResolveResponse, std::string> response =
      parse_remote_resolve_response(answer);
  if (!response) {
    return std::unexpected(SnapshotError::remote_resolver(
        "invalid remote resolver JSON response: " + response.error()));
  }

  std::expected<IndexedManifest, SnapshotError> built;
  // Presence decides, not content: an empty `manifest_tsv` is still chosen and fails in its parser
  // instead of falling back to `records`.
  if (response->manifest_tsv) {
    auto parsed = parse_canonical_manifest_tsv_bytes(*response->manifest_tsv);
    if (!parsed) {
      return std::unexpected(
          SnapshotError::remote_resolver("invalid manifest_tsv: " + parsed.error().to_string()));
    }
    built = indexed_manifest_from_bytes(std::move(parsed->records), std::move(parsed->bytes),
                                        materialize);
  } else if (response->records) {
    std::vector<core::ManifestRecord>& records = *response->records;
    // All records are validated before the sequence is checked, so a blank location is reported
    // ahead of a gap in the ids.
    for (const core::ManifestRecord& record : records) {
      if (auto valid = record.validate(); !valid) {
        return std::unexpected(
            SnapshotError::remote_resolver(std::string(core::to_string(valid.error()))));
      }
      // Tab and line feed separate columns and rows in the canonical text, so one inside a field
      // would change how the row reads back.
      if (!record.fits_one_row()) {
        return std::unexpected(SnapshotError::remote_resolver(
            "sample_id " + std::to_string(record.sample_id) +
            ": location and decode_hint must not contain a tab or line feed"));
      }
    }
    // Records are not sorted here: ids 1, 0 are refused even though the set is complete.
    if (auto sequential = ensure_sequential_sample_ids(records); !sequential) {
      return std::unexpected(SnapshotError::remote_resolver("invalid record sequence: " +
                                                            sequential.error().to_string()));
    }
    // The bytes must be rendered before `records` is moved from on the next line.
    std::string bytes = canonicalize_manifest_bytes(records);
    built = indexed_manifest_from_bytes(std::move(records), std::move(bytes), materialize);
  } else {
    return std::unexpected(
        SnapshotError::remote_resolver("resolver response missing both manifest_tsv and records"));
  }
  if (!built) return built;

  if (response->manifest_hash) {
    std::string_view remote = core::trim(*response->manifest_hash);
    // The 7 is the length of "sha256:". No second trim follows, so a space after the prefix causes
    // a mismatch, while the bare prefix leaves nothing and counts as no hash stated.
    if (remote.starts_with("sha256:")) remote.remove_prefix(7);
    if (!remote.empty() && remote != built->manifest_hash) {
      // The manifest is refused, so its spool file has no holder: remove it rather than leak it.
      if (built->temp_path) {
        // The error_code overload does not throw on a failed removal, so the caller still gets the
        // mismatch error.
        std::error_code ignored;
        std::filesystem::remove(*built->temp_path, ignored);
      }
      return std::unexpected(
          SnapshotError::remote_resolver("manifest_hash mismatch (remote=" + std::string(remote) +
                                         ", local=" + built->manifest_hash + ")"));
    }
  }
  return built;
}

// Consumes the registry and hands it back; without a usable URL in the environment it comes back
// with its remote resolver untouched.
SourceResolverRegistry SourceResolverRegistry::with_env_remote_fallback() && {
  if (std::optional<RemoteHttpSourceResolver> remote = RemoteHttpSourceResolver::from_env()) {
    set_remote(std::make_shared<const RemoteHttpSourceResolver>(std::move(*remote)));
  }
  return std::move(*this);
}

}  // namespace qz4::dataset
