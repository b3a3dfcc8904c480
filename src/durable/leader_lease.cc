#include "durable/leader_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/periodic.h"
#include "core/replace_file.h"
#include "core/saturating.h"
#include "core/text.h"
#include "observe/dir_sync_warning.h"
#include "observe/lock_warning.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::coordinator::leader_lease {
namespace {

using core::Error;

// Waits longer than this (about 31 years) are cut to it so that steady-clock arithmetic cannot
// overflow.
constexpr std::uint64_t kMaxWaitMs = 1'000'000'000'000;

Error io_failure(const core::IoError& err) { return Error(err.to_string()); }

using core::saturating_add;
using core::wait_until_or_stop;

std::expected<void, Error> create_parent_dirs(core::FileOps& ops, const std::string& path) {
  if (auto made = core::create_parent_dirs(ops, path); !made) {
    return std::unexpected(io_failure(made.error()));
  }
  return {};
}

// A decimal field value; `what` names the field in the failure text.
template <typename T>
std::expected<T, Error> parse_field(std::string_view value, std::string_view what) {
  std::optional<T> parsed;
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    parsed = core::parse_u32(value);
  } else {
    parsed = core::parse_u64(value);
  }
  if (!parsed) return std::unexpected(Error("invalid leader lease " + std::string(what)));
  return *parsed;
}

std::expected<LeaderLeaseRecord, Error> parse_record(std::string_view text) {
  std::optional<std::uint32_t> version;
  std::optional<std::uint64_t> term;
  std::optional<std::string> leader_id;
  std::optional<std::uint64_t> expires;

  core::Lines lines(text);
  while (const auto next = lines.next()) {
    // Trimming also drops any further carriage returns.
    const std::string_view line = core::trim(*next);
    if (line.empty()) continue;

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(Error("invalid leader lease line: " + std::string(line)));
    }
    const std::string_view key = core::trim(line.substr(0, eq));
    const std::string_view value = core::trim(line.substr(eq + 1));
    if (key == "v") {
      auto v = parse_field<std::uint32_t>(value, "version");
      if (!v) return std::unexpected(v.error());
      version = *v;
    } else if (key == "term") {
      auto v = parse_field<std::uint64_t>(value, "term");
      if (!v) return std::unexpected(v.error());
      term = *v;
    } else if (key == "leader_id") {
      leader_id = std::string(value);
    } else if (key == "expires_unix_time_ms") {
      auto v = parse_field<std::uint64_t>(value, "expires_unix_time_ms");
      if (!v) return std::unexpected(v.error());
      expires = *v;
    } else {
      return std::unexpected(Error("unknown leader lease field: " + std::string(key)));
    }
  }

  if (version != 1u) return std::unexpected(Error("unsupported leader lease version"));
  if (!term) return std::unexpected(Error("missing leader lease term"));
  if (!leader_id) return std::unexpected(Error("missing leader lease leader_id"));
  if (!expires) return std::unexpected(Error("missing leader lease expires_unix_time_ms"));
  return LeaderLeaseRecord{std::move(*leader_id), *term, *expires};
}

std::string format_record(const LeaderLeaseRecord& record) {
  std::string out;
  out.reserve(64 + record.leader_id.size());
  out += "v=1\nterm=";
  out += std::to_string(record.term);
  out += "\nleader_id=";
  out += record.leader_id;
  out += "\nexpires_unix_time_ms=";
  out += std::to_string(record.expires_unix_time_ms);
  out += '\n';
  return out;
}

// The reader splits at line feeds, trims every value and rejects invalid UTF-8, so only an id
// free of all three reads back byte for byte.
bool survives_round_trip(std::string_view leader_id) {
  return leader_id.find('\n') == std::string_view::npos && core::trim(leader_id) == leader_id &&
         !core::check_utf8(leader_id).has_value();
}

// An update-lock file left by an attempt that never finished (its process died) would fence
// every coordinator for ever. Where the lease can be locked, every attempt holds that
// lock for as long as its update-lock file exists, so a file found under it is a dead attempt's
// and goes at once. Where the file system refuses such locks, a lock older than this is reaped;
// an attempt takes milliseconds.
std::uint64_t stale_update_lock_ms(std::uint64_t ttl_ms) {
  return std::max<std::uint64_t>(ttl_ms > UINT64_MAX / 10 ? UINT64_MAX : ttl_ms * 10, 10'000);
}

// How long a lease attempt waits for the lease's lock: its holder may be a coordinator stopped
// inside its window, and a wait without bound would stop this one too. Well under the lease
// lifetime, so that a leader's renewal goes on whatever another does.
std::chrono::milliseconds lock_wait(std::uint64_t ttl_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ttl_ms / 10, 1, 100));
}

std::atomic<bool>& lock_refusal_logged() {
  static std::atomic<bool> logged{false};
  return logged;
}

std::atomic<bool>& dir_lock_refusal_logged() {
  static std::atomic<bool> logged{false};
  return logged;
}

// How an exclusive flock of the lease's directory ended.
enum class DirLockState {
  kHeld,
  kBusy,
  // The directory cannot be locked here: a network file system locks only through descriptors
  // open for writing (EBADF), or the file system does no flock at all.
  kUnlockable,
};

// Locks the lease's directory within `wait`; a failure for any other reason is returned.
std::expected<DirLockState, core::IoError> lock_lease_dir(core::FileOps& ops,
                                                          const std::string& dir,
                                                          std::chrono::milliseconds wait,
                                                          core::ScopedFd& fd) {
  auto opened = ops.open(dir, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(opened.error());
  fd = core::ScopedFd(ops, *opened);
  auto locked = core::lock_exclusive_within(ops, fd.get(), wait);
  if (locked) return DirLockState::kHeld;
  const int code = locked.error().code();
  (void)fd.close();
  if (code == EWOULDBLOCK) return DirLockState::kBusy;
  if (code == EBADF || core::lock_refused_by_file_system(locked.error())) {
    if (!dir_lock_refusal_logged().exchange(true)) {
      observe::event(
          observe::Level::kInfo, observe::target::kLeaderLease,
          "lease directory cannot be locked here; the lease's lock file alone "
          "excludes other coordinators",
          {observe::display("path", dir), observe::display("error", locked.error().to_string())});
    }
    return DirLockState::kUnlockable;
  }
  return std::unexpected(locked.error());
}

// Holds the lease's locks: first the exclusive flock of the lease's directory, then that of the
// lease's lock file, "{lease_path}.lock" beside the lease (created when missing, never removed,
// opened for writing: a network file system locks only through such a descriptor). A lease
// attempt holds them from before it creates its update-lock file until after it removed it, a
// save's check of the lease holds them until its rename is done, and a lease-log append's check
// until its record is synced, so no lease changes hands between such a check and its write.
//
// The directory's lock is the one that coordinators of the earlier layout take, and the one that
// no removal of a file inside the directory can break; the lock file is the one a network file
// system grants. Both are taken on whatever the paths name at that moment: a lock file removed,
// or the directory itself removed or replaced, while a holder is stopped, leaves that holder's
// lock on a file or directory that nobody else will lock again. Where the directory cannot be
// locked (logged once at INFO), the lock file alone serves. The directory is every lease's in it:
// a holder stopped inside its window holds up the coordinators of every job whose lease lies
// there.
//
// Some file systems refuse flock outright (ENOLCK, EOPNOTSUPP). There the callers go on without
// it and rely on the update-lock file and their identity checks alone, rather than fence every
// coordinator for ever. Locks not had within `wait` (both together) are busy: their holder may
// be stopped. Any other failure (a file that cannot be opened for writing, no descriptor left) is
// the caller's failure, logged at WARN once per error: it says nothing about another holder.
class LeaseLock {
 public:
  LeaseLock(core::FileOps& ops, const std::string& lease_path, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::string dir = core::dir_holding(lease_path);
    auto dir_lock = lock_lease_dir(ops, dir, wait, dir_fd_);
    if (!dir_lock) {
      fail(dir, dir_lock.error().to_string());
      return;
    }
    if (*dir_lock == DirLockState::kBusy) return;
    const bool dir_held = *dir_lock == DirLockState::kHeld;
    const std::string path = lease_path + ".lock";
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    auto lock = core::lock_file_within(
        ops, path, std::chrono::duration_cast<std::chrono::milliseconds>(left), /*create=*/true);
    if (!lock) {
      fail(path, lock.error().to_string());
      return;
    }
    state_ = lock->state;
    fd_ = std::move(lock->fd);
    // The directory's lock alone excludes every coordinator that takes it, where the file
    // system refuses the lock file's.
    if (dir_held && state_ == core::FileLock::State::kRefused) {
      state_ = core::FileLock::State::kHeld;
    }
    if (state_ == core::FileLock::State::kRefused && !lock_refusal_logged().exchange(true)) {
      observe::event(observe::Level::kWarn, observe::target::kLeaderLease,
                     "lease lock refused by the file system; leader lease updates go on "
                     "without it",
                     {observe::display("path", path),
                      observe::display("error", lock->refusal ? lock->refusal->to_string() : "")});
    }
  }
  // Locked, or refused by the file system (go on without it).
  bool usable() const { return held() || state_ == core::FileLock::State::kRefused; }
  // Locked: no other attempt or save's check of any coordinator runs meanwhile.
  bool held() const { return !failure_ && state_ == core::FileLock::State::kHeld; }
  // Why the lock could not be tried, when it failed for a reason other than a holder.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  void fail(const std::string& path, const std::string& error) {
    observe::warn_lock_failed(observe::target::kLeaderLease, path, error);
    failure_ =
        Error("failed to lock the leader lease at " + core::decode_utf8_lossy(path) + ": " + error);
  }

  core::FileLock::State state_ = core::FileLock::State::kBusy;
  // Released after the lock file's (members go in reverse order).
  core::ScopedFd dir_fd_;
  core::ScopedFd fd_;
  std::optional<Error> failure_;
};

// Whether the lock file at `path` is still the one that holds `token`. The content is compared
// rather than the inode, which a file created right after a removal may reuse.
bool holds_token(core::FileOps& ops, const std::string& path, const std::string& token) {
  auto content = core::read_file(ops, path);
  return content && *content == token;
}

// A text no other attempt writes into its lock file.
std::string unique_lock_token(const std::string& leader_id) {
  static std::atomic<std::uint64_t> counter{0};
  const auto nanos = std::chrono::steady_clock::now().time_since_epoch().count();
  return leader_id + " " + std::to_string(getpid()) + " " + std::to_string(nanos) + " " +
         std::to_string(counter.fetch_add(1));
}

// Owns the update-lock file for the rest of an attempt and removes it when dropped, whatever the
// attempt's end, but only while the path still names the file this attempt created: without the
// lease's lock a lock that was reaped and created anew by another attempt is that attempt's.
// Dropped before the lease's lock is released.
class UpdateLockGuard {
 public:
  UpdateLockGuard(core::FileOps& ops, std::string lock_path, std::string token)
      : ops_(ops), lock_path_(std::move(lock_path)), token_(std::move(token)) {}
  ~UpdateLockGuard() {
    if (holds_token(ops_, lock_path_, token_)) (void)ops_.unlink(lock_path_);
  }
  UpdateLockGuard(const UpdateLockGuard&) = delete;
  UpdateLockGuard& operator=(const UpdateLockGuard&) = delete;

  const std::string& path() const { return lock_path_; }
  const std::string& token() const { return token_; }

 private:
  core::FileOps& ops_;
  std::string lock_path_;
  std::string token_;
};

// Removes the lock file at `lock_path` when its modification time is more than `stale_ms` before
// `now_ms`. Returns whether it was removed.
bool reap_stale_update_lock(core::FileOps& ops, const std::string& lock_path, std::uint64_t now_ms,
                            std::uint64_t stale_ms) {
  auto st = ops.stat(lock_path);
  if (!st) return false;
  const std::uint64_t mtime_ms =
      st->st_mtim.tv_sec < 0 ? 0
                             : static_cast<std::uint64_t>(st->st_mtim.tv_sec) * 1000 +
                                   static_cast<std::uint64_t>(st->st_mtim.tv_nsec) / 1'000'000;
  if (now_ms <= mtime_ms || now_ms - mtime_ms <= stale_ms) return false;
  return ops.unlink(lock_path).has_value();
}

// Takes the update lock while `dir` is usable: the file created exclusively, holding a token of
// this attempt. Under the lease's lock a file already there is a dead attempt's and is
// removed first; without it, only once it is stale. Null when another attempt holds it.
std::expected<std::unique_ptr<UpdateLockGuard>, Error> take_update_lock(
    const LeaderLeaseConfig& config, core::FileOps& ops, const LeaseLock& dir, std::uint64_t now) {
  std::string lock_path = config.lease_path + ".update_lock";
  if (dir.held()) (void)ops.unlink(lock_path);
  auto fd = ops.open(lock_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd && fd.error().is_already_exists() &&
      reap_stale_update_lock(ops, lock_path, now, stale_update_lock_ms(config.ttl_ms))) {
    fd = ops.open(lock_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  }
  if (!fd) {
    if (fd.error().is_already_exists()) return nullptr;
    return std::unexpected(io_failure(fd.error()));
  }
  // The lock is the file's existence; the token in it tells this attempt's lock from a later one.
  std::string token = unique_lock_token(config.leader_id);
  auto written = core::write_all(ops, *fd, token);
  (void)ops.close(*fd);
  if (!written) {
    (void)ops.unlink(lock_path);
    return std::unexpected(io_failure(written.error()));
  }
  return std::make_unique<UpdateLockGuard>(ops, std::move(lock_path), std::move(token));
}

// The lease as this process last wrote it, when `written` knows of a write.
bool written_by_this_process(const Leadership& written, const LeaderLeaseRecord& record) {
  return written.written_expiry != 0 && record.term == written.written_term &&
         record.expires_unix_time_ms == written.written_expiry;
}

// This coordinator's id on a lease it did not write while it has written one: another process
// renews under the same id, and two leaders would answer calls.
Error shared_leader_id(const LeaderLeaseConfig& config, const LeaderLeaseRecord& record) {
  return Error("the leader lease names this coordinator's id " + record.leader_id + " under term " +
               std::to_string(record.term) + " with an expiry of " +
               std::to_string(record.expires_unix_time_ms) +
               " that it did not write: another coordinator uses the leader id " +
               config.leader_id + "; leader ids must be unique");
}

// The read-decide-write step, run while the update lock is held.
AttemptResult decide_and_write(const LeaderLeaseConfig& config, core::FileOps& ops,
                               const LeaseLock& dir, const UpdateLockGuard& lock, HaGate* gate,
                               std::uint64_t now, std::uint64_t new_expiry) {
  auto current = read_record(config.lease_path, ops);
  if (!current) return std::unexpected(std::move(current.error()));

  std::uint64_t term = 1;
  bool renewed = false;
  // Only this attempt writes the gate's `written_*` fields, under the lease's lock.
  const Leadership last = gate != nullptr ? gate->view() : Leadership{};
  if (const auto& held = *current) {
    if (held->expires_unix_time_ms > now) {
      if (held->leader_id != config.leader_id) return Follower{std::move(*current)};
      term = held->term;
      renewed = written_by_this_process(last, *held);
      // A process that has written the lease and finds its id on one it did not write is not
      // alone with its id. One that never wrote it (it has just started) takes the lease of a
      // predecessor under its id over as a new holding: the predecessor is dead, or it learns of
      // this one at its next attempt and stops.
      if (!renewed && last.written_expiry != 0) {
        return std::unexpected(shared_leader_id(config, *held));
      }
    } else {
      term = saturating_add(held->term, 1);
    }
  }
  // A lock reaped while this attempt stalled belongs to nobody any more: another attempt may be
  // deciding on its own, so this one writes nothing.
  if (!dir.held() && !holds_token(ops, lock.path(), lock.token())) {
    return Follower{std::move(*current)};
  }
  // A new holding begins before the lease that starts it is written, while the lease's lock is
  // held: a save of state loaded in an earlier holding then finds the holding moved on whenever
  // its check before the rename runs, before or after this write. The gate leads again only once
  // the outcome is applied, with the new terms.
  if (gate != nullptr && !renewed) {
    // No lease file, and none met or written before: the job has had no leader before this one.
    gate->begin_holding(!*current && !last.lease_met && last.written_expiry == 0);
  }
  const LeaderLeaseRecord record{config.leader_id, term, new_expiry};
  bool renamed = false;
  auto written = write_record(config.lease_path, record, ops, &renamed);
  // What the lease file now holds is this process's, also when a step after the rename failed.
  if (gate != nullptr && renamed) {
    gate->update([&](Leadership& l) {
      l.written_term = term;
      l.written_expiry = new_expiry;
    });
  }
  if (!written) return std::unexpected(std::move(written.error()));
  return Leader{term, renewed, std::move(*current)};
}

std::chrono::milliseconds wait_ms(std::uint64_t ms) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::clamp<std::uint64_t>(ms, 1, kMaxWaitMs)));
}

// Why an attempt after which this coordinator no longer leads (`now`) did not renew its lease.
std::string why_not_renewed(const AttemptResult& result, const Leadership& now) {
  if (!result) return "the lease attempt failed: " + result.error().message();
  if (const auto* leader = std::get_if<Leader>(&*result)) {
    if (!leader->renewed) {
      return "the lease was not as this coordinator last wrote it (it expired, or the file was "
             "removed or replaced); taken again under term " +
             std::to_string(leader->term);
    }
    return "the lease's lifetime passed during the renewal";
  }
  const auto& record = std::get<Follower>(*result).record;
  if (!record) return "the lease's locks were busy and no lease file was found";
  if (record->term == now.written_term && record->expires_unix_time_ms == now.written_expiry) {
    return "the lease's locks stayed busy until the lease's lifetime passed (another "
           "coordinator's attempt or save holds them; a process stopped while it holds them "
           "holds up every coordinator)";
  }
  return "the leader lease names " + record->leader_id + " under term " +
         std::to_string(record->term);
}

}  // namespace

void reset_lock_warning_for_testing() {
  lock_refusal_logged().store(false);
  dir_lock_refusal_logged().store(false);
  observe::reset_lock_warnings_for_testing();
}

std::expected<std::optional<LeaderLeaseRecord>, Error> read_record(const std::string& lease_path,
                                                                   core::FileOps& ops) {
  auto read_failure = [&](std::string cause) {
    return std::unexpected(
        Error("failed reading " + core::decode_utf8_lossy(lease_path), {std::move(cause)}));
  };
  if (auto st = ops.stat(lease_path); !st) {
    // Only a path that names nothing means "no lease". Any other failure (a stale handle or an
    // I/O error on a network file system) says nothing about the holder; taking it for absence
    // would overwrite a live lease with term 1 and make a second leader.
    const int code = st.error().code();
    if (code == ENOENT || code == ENOTDIR) return std::nullopt;
    return read_failure(st.error().to_string());
  }
  auto bytes = core::read_text_file(ops, lease_path);
  if (!bytes) return read_failure(bytes.error().to_string());
  auto record = parse_record(*bytes);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(*record);
}

std::expected<void, Error> write_record(const std::string& lease_path,
                                        const LeaderLeaseRecord& record, core::FileOps& ops,
                                        bool* renamed) {
  if (renamed != nullptr) *renamed = false;
  if (!survives_round_trip(record.leader_id)) {
    return std::unexpected(Error("leader id " +
                                 core::escape_quoted(core::decode_utf8_lossy(record.leader_id)) +
                                 " cannot be stored in the leader lease file"));
  }
  if (auto made = create_parent_dirs(ops, lease_path); !made) return made;

  // Synced like the state file, although every renewal rewrites it: a rename that reaches the
  // disk before the file's bytes leaves an empty lease after a power failure, which fences every
  // coordinator of the job until someone removes it.
  auto written = core::replace_file_durably(ops, lease_path + ".tmp", lease_path,
                                            format_record(record), O_CREAT | O_TRUNC);
  if (renamed != nullptr) *renamed = written || written.error().renamed;
  if (!written) return std::unexpected(io_failure(written.error().io_error()));
  if (written->refused) observe::warn_dir_sync_refused(written->dir, written->refused->to_string());
  return {};
}

AttemptResult tick_once(const LeaderLeaseConfig& config, const LeaderLeaseEnv& env, HaGate* gate) {
  core::FileOps& ops = *env.file_ops;
  const std::uint64_t now = env.unix_time_ms();
  const std::uint64_t new_expiry = saturating_add(now, std::max<std::uint64_t>(config.ttl_ms, 1));

  if (auto made = create_parent_dirs(ops, config.lease_path); !made) {
    return std::unexpected(std::move(made.error()));
  }

  // While another holder's lease is valid there is nothing to decide, and no lock is taken: a
  // follower stopped at any moment then holds nothing that the leader needs. Only an attempt that
  // may write (no lease, an expired one, or one under this coordinator's id) locks, and decides
  // again under the locks.
  auto seen = read_record(config.lease_path, ops);
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Recorded at once: the file may be gone by the time this attempt decides under the locks.
  if (gate != nullptr && *seen) gate->update([](Leadership& l) { l.lease_met = true; });
  if (*seen && (*seen)->expires_unix_time_ms > now && (*seen)->leader_id != config.leader_id) {
    return Follower{std::move(*seen)};
  }

  // Held (where the file system allows) until the update lock is gone again.
  const LeaseLock dir(ops, config.lease_path, lock_wait(config.ttl_ms));
  if (dir.failure()) return std::unexpected(*dir.failure());
  auto lock = dir.usable() ? take_update_lock(config, ops, dir, now)
                           : std::expected<std::unique_ptr<UpdateLockGuard>, Error>(nullptr);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) {
    // Another attempt holds the locks: read without them, write nothing, leave its files alone.
    auto current = read_record(config.lease_path, ops);
    if (!current) return std::unexpected(std::move(current.error()));
    return Follower{std::move(*current)};
  }
  return decide_and_write(config, ops, dir, **lock, gate, now, new_expiry);
}

std::chrono::steady_clock::time_point lease_runs_out(std::chrono::steady_clock::time_point started,
                                                     std::uint64_t ttl_ms) {
  return started + wait_ms(ttl_ms);
}

void apply_outcome_to_gate(HaGate& gate, const AttemptResult& result,
                           std::chrono::steady_clock::time_point runs_out) {
  gate.update([&](Leadership& l) {
    if (!result || std::holds_alternative<Leader>(*result) || std::get<Follower>(*result).record) {
      l.lease_met = true;
    }
    if (result) {
      if (const auto* leader = std::get_if<Leader>(&*result)) {
        l.local_term = leader->term;
        l.observed_term = leader->term;
        l.leads_until_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(runs_out.time_since_epoch())
                .count();
        l.leader = true;
        return;
      }
      if (const auto& record = std::get<Follower>(*result).record) {
        l.observed_term = record->term;
        // The lease file still holds this coordinator's lease as it wrote it: the attempt only
        // found the locks busy (another coordinator deciding) and wrote nothing. The lease stays
        // valid until its lifetime runs out, which `leads_until_ns` already bounds.
        if (record->leader_id == gate.self_id && record->term == l.local_term &&
            written_by_this_process(l, *record)) {
          return;
        }
      }
    }
    l.leader = false;
  });
}

namespace {

// Takes the lease's locks for a write that must not land once the lease changed hands, and checks
// under them that this coordinator leads now (`state_check` adds what the write itself needs) and
// that the lease file holds the lease this process last wrote, unexpired. A refusal is `refused`
// followed by ": " and why.
std::expected<std::shared_ptr<void>, std::string> hold_lease_for_write(
    const LeaderLeaseConfig& config, const HaGate& gate, const LeaderLeaseEnv& env,
    const std::function<std::string(std::uint64_t local_term)>& refused,
    const std::function<std::optional<std::string>(const Leadership&)>& state_check) {
  core::FileOps& ops = *env.file_ops;
  // The lock is waited for as long as this coordinator leads, at most the lease's lifetime: its
  // own renewal holds it through two syncs, which take hundreds of milliseconds on a network
  // disk. Taken first: every check below must hold at the end of the wait.
  const std::int64_t leads_for_ns = gate.view().leads_until_ns - steady_now_ns();
  const auto wait = std::min<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(std::max<std::int64_t>(leads_for_ns, 0))),
      wait_ms(config.ttl_ms));
  auto hold = std::make_shared<LeaseLock>(ops, config.lease_path, wait);
  // One reading of the gate, under the lease's lock: no attempt begins a holding or writes the
  // lease while it is held, and an outcome applied meanwhile can only end the leadership.
  const Leadership leadership = gate.view();
  auto refuse = [&](const std::string& why) {
    return std::unexpected(refused(leadership.local_term) + ": " + why);
  };
  if (hold->failure()) return refuse(hold->failure()->message());
  if (!hold->usable()) {
    return refuse("the leader lease's lock was held by another attempt while this lease lasted");
  }
  if (!leadership.leads_now()) return refuse("this coordinator does not lead now");
  if (auto why = state_check(leadership)) return refuse(*why);
  auto current = read_record(config.lease_path, ops);
  if (!current) {
    std::string why = current.error().message();
    for (const std::string& cause : current.error().causes()) why += ": " + cause;
    return refuse(why);
  }
  const auto& record = *current;
  if (!record) return refuse("no leader lease at " + core::decode_utf8_lossy(config.lease_path));
  if (record->leader_id != config.leader_id || record->term != leadership.local_term) {
    return refuse("the leader lease names " + record->leader_id + " under term " +
                  std::to_string(record->term));
  }
  if (record->expires_unix_time_ms != leadership.written_expiry) {
    return refuse("the leader lease under this coordinator's id expires at " +
                  std::to_string(record->expires_unix_time_ms) +
                  ", which it did not write: another coordinator uses the leader id " +
                  config.leader_id);
  }
  if (const std::uint64_t now = env.unix_time_ms(); record->expires_unix_time_ms <= now) {
    return refuse("the leader lease expired at " + std::to_string(record->expires_unix_time_ms) +
                  " (now " + std::to_string(now) + ")");
  }
  return hold;
}

}  // namespace

std::expected<std::shared_ptr<void>, std::string> check_lease_for_write(
    const LeaderLeaseConfig& config, const HaGate& gate, std::uint64_t write_term,
    std::uint64_t holding, const LeaderLeaseEnv& env) {
  return hold_lease_for_write(
      config, gate, env,
      [&](std::uint64_t term) {
        return std::string(kRenameRefused) + " (self_id=" + gate.self_id +
               ", local_term=" + std::to_string(term) + ")";
      },
      [&](const Leadership& leadership) -> std::optional<std::string> {
        if (write_term < leadership.local_term) {
          return "the snapshot holds the state of term " + std::to_string(write_term);
        }
        if (holding != leadership.holding) {
          return "the snapshot holds state loaded before this coordinator's holding " +
                 std::to_string(leadership.holding) + " of the lease began";
        }
        return std::nullopt;
      });
}

std::expected<std::shared_ptr<void>, std::string> check_lease_for_append(
    const LeaderLeaseConfig& config, const HaGate& gate, const LeaderLeaseEnv& env) {
  return hold_lease_for_write(
      config, gate, env,
      [&](std::uint64_t term) {
        return std::string(kAppendRefused) + " (self_id=" + gate.self_id +
               ", local_term=" + std::to_string(term) + ")";
      },
      [](const Leadership&) { return std::nullopt; });
}

std::expected<bool, Error> give_back(const LeaderLeaseConfig& config, HaGate& gate,
                                     const LeaderLeaseEnv& env) {
  core::FileOps& ops = *env.file_ops;
  if (gate.view().written_expiry == 0) return false;
  const LeaseLock dir(ops, config.lease_path, wait_ms(config.ttl_ms));
  if (dir.failure()) return std::unexpected(*dir.failure());
  if (!dir.usable()) return false;
  auto lock = take_update_lock(config, ops, dir, env.unix_time_ms());
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return false;
  auto current = read_record(config.lease_path, ops);
  if (!current) return std::unexpected(std::move(current.error()));
  const auto& held = *current;
  if (!held || held->leader_id != config.leader_id ||
      !written_by_this_process(gate.view(), *held)) {
    return false;
  }
  gate.stop_leading();
  if (auto written = write_record(config.lease_path, {config.leader_id, held->term, 0}, ops);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

void run_loop(LeaderLeaseConfig config, std::shared_ptr<HaGate> gate, std::stop_token stop,
              LeaderLeaseEnv env) {
  using Clock = std::chrono::steady_clock;
  const auto pause = wait_ms(config.renew_interval_ms);

  // Whether this coordinator led at the last look, and in which holding under which term: the
  // end of that leadership is logged once.
  const Leadership first = gate->view();
  bool leading = first.leads_now();
  std::uint64_t led_holding = first.holding;
  std::uint64_t led_term = first.local_term;
  auto ended = [&](std::string_view reason) {
    observe::event(observe::Level::kWarn, observe::target::kLeaderLease,
                   "leadership ended without a renewal; mutating APIs fenced",
                   {observe::text("reason", reason), observe::num("term", led_term),
                    observe::display("lease_path", config.lease_path)});
  };
  auto began = [&](const Leader& leader) {
    observe::event(observe::Level::kInfo, observe::target::kLeaderLease,
                   "leadership began; mutating APIs open",
                   {observe::num("term", leader.term),
                    observe::text("previous_leader_id",
                                  leader.previous ? std::string_view(leader.previous->leader_id)
                                                  : std::string_view("none")),
                    observe::num("previous_term", leader.previous ? leader.previous->term : 0),
                    observe::display("lease_path", config.lease_path)});
  };
  while (!stop.stop_requested()) {
    // Taken before the attempt reads the wall clock, so `started + ttl` is never later than the
    // expiry the attempt writes.
    const auto started = Clock::now();
    const AttemptResult result = tick_once(config, env, gate.get());
    if (!result) {
      observe::event(observe::Level::kError, observe::target::kLeaderLease,
                     "leader lease tick failed; fencing mutating APIs until leadership recovers",
                     {observe::display("error", result.error().message()),
                      observe::display("lease_path", config.lease_path)});
    }
    apply_outcome_to_gate(*gate, result, lease_runs_out(started, config.ttl_ms));
    const Leadership now = gate->view();
    if (leading && (!now.leads_now() || now.holding != led_holding)) {
      ended(why_not_renewed(result, now));
    }
    if (const Leader* leader = result ? std::get_if<Leader>(&*result) : nullptr;
        leader != nullptr && !leader->renewed) {
      began(*leader);
    }
    leading = now.leads_now();
    led_holding = now.holding;
    led_term = now.local_term;

    const auto next_attempt = Clock::now() + pause;
    const Clock::time_point runs_out{std::chrono::nanoseconds(now.leads_until_ns)};
    if (now.leader && runs_out < next_attempt) {
      // Past this point another coordinator may take the lease over; stop claiming it now.
      wait_until_or_stop(runs_out, stop);
      if (stop.stop_requested()) return;
      gate->stop_leading();
      // Kept by an attempt that found the locks busy, or won by one with a lifetime shorter than
      // the pause.
      if (leading) {
        ended(std::holds_alternative<Follower>(*result)
                  ? why_not_renewed(result, now)
                  : std::string("the lease's lifetime passed before its next renewal"));
      }
      leading = false;
    }
    wait_until_or_stop(next_attempt, stop);
    if (stop.stop_requested()) return;
  }
}

}  // namespace qz4::coordinator::leader_lease
