/*
 * Resolves a dataset link to a manifest hash, plus the manifest bytes when the configuration asks
 * for them. A pinned link names its hash directly; a plain one follows the store's current pointer
 * for its base and falls back to indexing; a refresh goes straight to indexing. The index lock
 * elects one caller to index, store the manifest and publish the pointer, in that order, while a
 * caller that does not get the lock polls the pointer until it appears or the wait times out. The
 * rest reads the tab-separated development manifest, which can stand in for indexing the base, and
 * parses small settings.
 */
#include "dataset/snapshot_resolver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/dataset_link.h"
#include "core/file_ops.h"
#include "core/text.h"
#include "dataset/canonical_manifest.h"
#include "manifest_store/keys.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::dataset {
namespace {

using observe::display;
using observe::Level;
using observe::num;

// The audit events of a resolution, one function per event so that each keeps its field list.
void log_resolved_pinned(std::string_view manifest_hash) {
  // Four of these functions share the event name "snapshot_resolved", so `mode` is what tells the
  // outcomes apart: pinned, plain, create or refresh, and wait.
  observe::event(Level::kInfo, observe::target::kProof, "resolved pinned snapshot",
                 {display("event", "snapshot_resolved"), display("mode", "pinned"),
                  display("manifest_hash", manifest_hash)});
}

void log_resolved_current(std::string_view intent_key, std::string_view manifest_hash) {
  observe::event(Level::kInfo, observe::target::kProof, "resolved current snapshot",
                 {display("event", "snapshot_resolved"), display("mode", "plain"),
                  display("intent_key", intent_key), display("manifest_hash", manifest_hash)});
}

void log_refresh_requested(std::string_view intent_key) {
  observe::event(
      Level::kInfo, observe::target::kProof, "refresh requested",
      {display("event", "snapshot_refresh_requested"), display("intent_key", intent_key)});
}

void log_elected(std::string_view intent_key) {
  observe::event(Level::kInfo, observe::target::kProof, "elected indexer",
                 {display("event", "snapshot_indexer_elected"), display("intent_key", intent_key)});
}

void log_created(bool refresh, std::string_view intent_key, std::string_view manifest_hash,
                 std::uint64_t byte_len) {
  observe::event(
      Level::kInfo, observe::target::kProof, "created snapshot",
      {display("event", "snapshot_resolved"), display("mode", refresh ? "refresh" : "create"),
       display("intent_key", intent_key), display("manifest_hash", manifest_hash),
       num("manifest_bytes", byte_len)});
}

void log_waiting(std::string_view intent_key, std::chrono::nanoseconds wait_timeout) {
  observe::event(Level::kInfo, observe::target::kProof, "waiting for indexer",
                 {display("event", "snapshot_index_wait"), display("intent_key", intent_key),
                  num("wait_timeout_ms", core::whole_millis(wait_timeout))});
}

void log_observed(std::string_view intent_key, std::string_view manifest_hash,
                  std::chrono::nanoseconds waited) {
  observe::event(Level::kInfo, observe::target::kProof, "observed snapshot",
                 {display("event", "snapshot_resolved"), display("mode", "wait"),
                  display("intent_key", intent_key), display("manifest_hash", manifest_hash),
                  num("waited_ms", core::whole_millis(waited))});
}

void log_wait_timed_out(std::string_view intent_key, std::chrono::nanoseconds waited) {
  // The one event here logged as a warning, since the resolution ends in an error.
  observe::event(Level::kWarn, observe::target::kProof, "timed out waiting for snapshot",
                 {display("event", "snapshot_index_wait_timeout"),
                  display("intent_key", intent_key), num("waited_ms", core::whole_millis(waited))});
}

// Uses the steady clock, so a change of the system time neither shortens nor stretches a wait.
class SystemWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

std::string line_error(std::size_t line_no, std::string_view what) {
  return "line " + std::to_string(line_no) + ": " + std::string(what);
}

// One row of the development manifest, already trimmed and known not to be a comment.
std::expected<core::ManifestRecord, SnapshotError> parse_dev_row(std::string_view row,
                                                                 std::size_t line_no) {
  std::vector<std::string_view> cols;
  for (std::size_t start = 0;;) {
    const std::size_t tab = row.find('\t', start);
    // Blank columns are kept, because a column's position gives its meaning. For the last one
    // `tab` is npos, and substr() cuts the oversized count down to the end of the row.
    cols.push_back(core::trim(row.substr(start, tab - start)));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (cols.size() < 2) {
    return std::unexpected(SnapshotError::dev_manifest_parse(
        line_error(line_no, "expected at least 2 columns (sample_id<TAB>location)")));
  }
  core::ManifestRecord record;
  const auto sample_id = core::parse_u64(cols[0]);
  if (!sample_id) {
    return std::unexpected(SnapshotError::dev_manifest_parse(line_error(line_no, "bad sample_id")));
  }
  record.sample_id = *sample_id;
  // Exactly three columns means an offset with no length column, which is refused rather than read
  // as an open-ended range.
  if (cols.size() == 3) {
    return std::unexpected(SnapshotError::dev_manifest_parse(
        line_error(line_no, "byte_offset and byte_length must be set together")));
  }
  record.location = std::string(cols[1]);
  // Both range columns may be blank, which lets a row give a decode hint in the fifth column
  // without a range. As soon as one of them is filled, both are parsed. Columns after the fifth
  // are ignored.
  if (cols.size() >= 4 && (!cols[2].empty() || !cols[3].empty())) {
    record.byte_offset = core::parse_u64(cols[2]);
    if (!record.byte_offset) {
      return std::unexpected(
          SnapshotError::dev_manifest_parse(line_error(line_no, "bad byte_offset")));
    }
    record.byte_length = core::parse_u64(cols[3]);
    if (!record.byte_length) {
      return std::unexpected(
          SnapshotError::dev_manifest_parse(line_error(line_no, "bad byte_length")));
    }
  }
  if (cols.size() >= 5 && !cols[4].empty()) record.decode_hint = std::string(cols[4]);
  // Runs last so that it sees the complete record. A failure here is reported as a broken
  // invariant, not as a parse error, since each column could be read.
  if (auto valid = record.validate(); !valid) {
    return std::unexpected(
        SnapshotError::dev_manifest_invariant(line_error(line_no, core::to_string(valid.error()))));
  }
  return record;
}

}  // namespace

// Converts with saturation. Nanoseconds in a signed 64-bit count reach 9'223'372'036'854 whole
// milliseconds, about 292 years; a larger input would overflow when multiplied by 1'000'000, so it
// becomes the maximum duration instead.
std::chrono::nanoseconds duration_from_millis(std::uint64_t ms) {
  constexpr auto kMaxMs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

WaitClock& WaitClock::system() {
  // Created on the first call, which the language makes safe across threads, and shared by all
  // callers.
  static SystemWaitClock clock;
  return clock;
}

// The store and the registry are shared, but the clock is only referred to and must outlive the
// resolver.
SnapshotResolver::SnapshotResolver(std::shared_ptr<manifest_store::ManifestStore> store,
                                   SnapshotResolverConfig config,
                                   std::shared_ptr<const SourceResolverRegistry> registry,
                                   WaitClock& clock)
    : config_(std::move(config)),
      store_(std::move(store)),
      registry_(std::move(registry)),
      clock_(clock) {}

std::expected<ResolvedSnapshot, SnapshotError> SnapshotResolver::resolve(
    std::string_view link, std::optional<std::string_view> node_id) const {
  auto parsed = core::DatasetLink::parse(link);
  if (!parsed) return std::unexpected(SnapshotError::link(parsed.error()));
  switch (parsed->kind) {
    case core::DatasetLink::Kind::kPlain:
      return resolve_for_intent(parsed->base, /*refresh=*/false, node_id);
    case core::DatasetLink::Kind::kRefresh:
      return resolve_for_intent(parsed->base, /*refresh=*/true, node_id);
    case core::DatasetLink::Kind::kPinned:
      return resolve_pinned(parsed->manifest_hash);
  }
  // Reaching this is undefined behaviour, so each kind of link must return from the switch; a new
  // kind needs a case above.
  std::unreachable();
}

// Without materialization the store is not asked at all, so success then does not show that the
// hash exists there. The result carries no intent key, because a pinned link never goes through a
// base's pointer.
std::expected<ResolvedSnapshot, SnapshotError> SnapshotResolver::resolve_pinned(
    const std::string& manifest_hash) const {
  auto bytes = bytes_if_materialized(manifest_hash);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  log_resolved_pinned(manifest_hash);
  return ResolvedSnapshot{manifest_hash, std::move(*bytes), std::nullopt, config_.materialize};
}

std::expected<ResolvedSnapshot, SnapshotError> SnapshotResolver::resolve_for_intent(
    std::string_view base, bool refresh, std::optional<std::string_view> node_id) const {
  std::string intent_key = manifest_store::intent_key_for_base(base);
  if (refresh) {
    log_refresh_requested(intent_key);
  } else {
    // The result has two layers: the outer one is a store failure, the inner one is empty when
    // nothing has been published for this key yet. Only the second case goes on to indexing.
    auto current = store_->get_current_snapshot(intent_key);
    if (!current) return std::unexpected(SnapshotError::store(std::move(current.error())));
    if (*current) {
      auto bytes = bytes_if_materialized(**current);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // Logged before the return below moves both the key and the hash away.
      log_resolved_current(intent_key, **current);
      return ResolvedSnapshot{std::move(**current), std::move(*bytes), std::move(intent_key),
                              config_.materialize};
    }
  }
  auto lock = store_->try_acquire_index_lock(intent_key, config_.lock_stale, node_id);
  if (!lock) return std::unexpected(SnapshotError::store(std::move(lock.error())));
  // A guard means this caller was elected; a null one means that the lock was not obtained, so the
  // work is left to another and this caller waits.
  if (*lock != nullptr) {
    return index_as_elected(base, refresh, std::move(intent_key), std::move(*lock));
  }
  return wait_for_indexer(std::move(intent_key));
}

// Takes ownership of the lock guard, so each early return on an error also destroys it. Nothing is
// published unless indexing and storing have both succeeded.
std::expected<ResolvedSnapshot, SnapshotError> SnapshotResolver::index_as_elected(
    std::string_view base, bool refresh, std::string intent_key,
    std::unique_ptr<manifest_store::IndexLockGuard> lock) const {
  log_elected(intent_key);
  // A configured development manifest replaces the base as the source of records, and neither
  // `base` nor the recursive setting is used. The snapshot is still published under the base's
  // intent key.
  auto indexed = config_.dev_manifest_path
                     ? index_dev_manifest(*config_.dev_manifest_path, config_.materialize)
                     : registry_->index_manifest_for_base(base, config_.recursive,
                                                          config_.materialize, refresh);
  if (!indexed) return std::unexpected(std::move(indexed.error()));

  // A reference into `indexed`, used up to the log call; the hash may therefore be moved out only
  // in the return statement.
  const std::string& hash = indexed->manifest_hash;
  // The manifest is stored before the pointer is set, so whoever follows the pointer finds the
  // manifest already in place. A manifest spooled to a file is handed over by path, any other by
  // its bytes.
  auto stored = indexed->temp_path ? store_->put_manifest_file(hash, *indexed->temp_path)
                                   : store_->put_manifest_bytes(hash, indexed->bytes);
  if (!stored) return std::unexpected(SnapshotError::store(std::move(stored.error())));
  if (auto published = store_->set_current_snapshot(intent_key, hash); !published) {
    return std::unexpected(SnapshotError::store(std::move(published.error())));
  }
  // The store holds its own copy now; a spool file left behind is only wasted space.
  if (indexed->temp_path) (void)::unlink(indexed->temp_path->c_str());
  log_created(refresh, intent_key, hash, indexed->byte_len);
  // Let go only after the pointer is set; dropped earlier, the lock could elect a second indexer
  // while the first had not yet published.
  lock.reset();
  return ResolvedSnapshot{std::move(indexed->manifest_hash), std::move(indexed->bytes),
                          std::move(intent_key), config_.materialize};
}

// Polls the current pointer until it names a snapshot or the timeout passes. The lock is not
// watched, so if the indexer fails without publishing, this caller goes on to the timeout instead
// of taking over.
std::expected<ResolvedSnapshot, SnapshotError> SnapshotResolver::wait_for_indexer(
    std::string intent_key) const {
  const auto start = clock_.now();
  log_waiting(intent_key, config_.wait_timeout);
  for (;;) {
    // Tested before every read, the first included: a zero timeout never reads the pointer.
    const auto waited = clock_.now() - start;
    if (waited >= config_.wait_timeout) {
      // The log gets the measured wait, while the error carries the configured limit. With a 30s
      // timeout and a 20s interval, the checks fall at about 0s, 20s and 40s: the log says some
      // 40'000 ms and the error says "30s".
      log_wait_timed_out(intent_key, waited);
      return std::unexpected(
          SnapshotError::wait_timeout(config_.wait_timeout, what_was_awaited(intent_key)));
    }
    auto current = store_->get_current_snapshot(intent_key);
    // A failed read ends the wait at once; it is not retried on the next round.
    if (!current) return std::unexpected(SnapshotError::store(std::move(current.error())));
    if (*current) {
      auto bytes = bytes_if_materialized(**current);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      log_observed(intent_key, **current, clock_.now() - start);
      return ResolvedSnapshot{std::move(**current), std::move(*bytes), std::move(intent_key),
                              config_.materialize};
    }
    // The sleep is not cut to the time left, so a wait can overrun its timeout by up to about one
    // interval, plus the time the reads take.
    clock_.sleep_for(config_.poll_interval);
  }
}

// Builds the cause attached to a time-out from the state of the lock at that moment. It only looks
// at the lock and does not try to take it.
std::string SnapshotResolver::what_was_awaited(std::string_view intent_key) const {
  using Holder = manifest_store::IndexLockStatus::Holder;
  const auto lock = store_->index_lock_status(intent_key, config_.lock_stale);
  // With no status to describe, the empty string makes the error report no causes.
  if (!lock) return {};
  const std::string named = "index lock " + lock->path;
  switch (lock->holder) {
    case Holder::kGone:
      return named + " was released without a published snapshot";
    case Holder::kDead:
      return named + " has no live holder; the next resolution takes it over";
    // Both go on to the staleness text below; only a holder known to be live is also named as
    // such.
    case Holder::kLive:
    case Holder::kUnknown:
      break;
  }
  // Starts with a space and ends in "and", so that the sentence reads on into any of the three
  // endings below.
  const std::string held = lock->holder == Holder::kLive ? " is held by a live process and" : "";
  if (!lock->stale_at_unix_ms) return named + held + " never turns stale";
  const std::uint64_t at = *lock->stale_at_unix_ms;
  const std::uint64_t now = core::unix_time_ms();
  const std::string when = "unix_time_ms=" + std::to_string(at);
  // Must come before the subtraction below: the times are unsigned, and a past one would wrap to a
  // huge remainder. With `at` 5000 and `now` 3500 the text ends in "in 1.5s".
  if (at <= now) return named + held + " turned stale at " + when;
  return named + held + " turns stale at " + when + ", in " +
         format_duration(std::chrono::milliseconds(at - now));
}

// An empty string stands for "not requested" when materialization is off; callers put the same
// flag in the result, so it can be told apart from a manifest that was read.
std::expected<std::string, SnapshotError> SnapshotResolver::bytes_if_materialized(
    std::string_view manifest_hash) const {
  if (!config_.materialize) return std::string();
  auto bytes = store_->get_manifest_bytes(manifest_hash);
  if (!bytes) return std::unexpected(SnapshotError::store(std::move(bytes.error())));
  return std::move(*bytes);
}

// Reads the whole file, parses it row by row and returns it in canonical form. The first bad row
// ends the run with its line number, and no partial manifest is returned.
std::expected<IndexedManifest, SnapshotError> index_dev_manifest(const std::string& path,
                                                                 bool materialize) {
  auto raw = core::read_file(core::FileOps::posix(), path);
  if (!raw) return std::unexpected(SnapshotError::dev_manifest_io(std::move(raw.error())));
  // Valid UTF-8, the usual case, is walked in place; anything else through its lossy copy.
  const std::string text = core::check_utf8(*raw) ? core::decode_utf8_lossy(*raw) : std::move(*raw);

  std::vector<core::ManifestRecord> records;
  std::size_t line_no = 0;
  core::Lines lines(text);
  while (const auto line = lines.next()) {
    // Counts blank lines and comments too, so that the number in an error matches the line in the
    // file, starting at 1.
    ++line_no;
    // Trimming also drops any further carriage returns.
    const std::string_view row = core::trim(*line);
    // Tested after trimming, so an indented comment is skipped as well.
    if (!row.empty() && row.front() != '#') {
      auto record = parse_dev_row(row, line_no);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
  }

  // Has to come before the records are moved into the result below.
  auto bytes = sort_and_canonicalize(records);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return indexed_manifest_from_bytes(std::move(records), std::move(*bytes), materialize);
}

// Reads a switch from the environment, ignoring ASCII case: "On" and "TRUE" count as set. An unset
// variable and any other word, such as "0" or "y", give false without an error.
bool snapshot_env_bool(const char* name, const EnvLookup& env) {
  const std::optional<std::string> value = core::trimmed_env(env, name);
  if (!value) return false;
  const std::string word = core::ascii_lower(*value);
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

}  // namespace qz4::dataset
