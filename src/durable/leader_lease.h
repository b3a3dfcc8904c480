// Election of the single write leader among the coordinators of one job through a lease file
// on a shared file system, and the task that keeps the leadership gate current.
//
// The lease file holds "v=1\nterm={}\nleader_id={}\nexpires_unix_time_ms={}\n". Beside it,
// "{lease_path}.update_lock" exists only while one attempt reads, decides and rewrites the lease;
// an attempt that finds it already there only reads. Every attempt that may write and every save's
// check of the lease before its rename lock, in this order, the lease's directory (where the file
// system grants that lock: not on a network file system) and "{lease_path}.lock", the lease's
// lock file, created when missing and never removed (flock, through a descriptor open for
// writing, as a network file system requires).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "core/error.h"
#include "core/file_ops.h"
#include "durable/ha_gate.h"
#include "durable/lease_log.h"

namespace qz4::coordinator::leader_lease {

struct LeaderLeaseConfig {
  std::string lease_path;
  std::string leader_id;
  std::uint64_t ttl_ms = 5000;             // 0 is used as 1
  std::uint64_t renew_interval_ms = 1000;  // 0 is used as 1
};

struct LeaderLeaseRecord {
  std::string leader_id;
  std::uint64_t term = 0;
  std::uint64_t expires_unix_time_ms = 0;

  bool operator==(const LeaderLeaseRecord&) const = default;
};

// This coordinator holds the lease under `term`. `renewed`: the attempt renewed the lease as this
// process last wrote it, so its holding of the lease goes on unbroken; any other leader outcome
// (an acquire, a takeover, a retake after a lapse, a lease file that was reset) begins a new one.
// `previous`: the lease the attempt replaced, as it read it under the locks; none when it found
// no lease file.
struct Leader {
  std::uint64_t term = 0;
  bool renewed = false;
  std::optional<LeaderLeaseRecord> previous = std::nullopt;
  bool operator==(const Leader&) const = default;
};

// Someone else may hold the lease: `record` is the lease as read, none when no file exists.
struct Follower {
  std::optional<LeaderLeaseRecord> record;
  bool operator==(const Follower&) const = default;
};

using LeaderLeaseOutcome = std::variant<Leader, Follower>;

// An attempt's result. The failure's message is its outermost text; a read failure carries the
// I/O failure as its cause.
using AttemptResult = std::expected<LeaderLeaseOutcome, core::Error>;

// What the attempts touch outside the process. Tests substitute failing file operations and a
// fixed clock; `file_ops` must outlive every call that is given this environment.
struct LeaderLeaseEnv {
  core::FileOps* file_ops = &core::FileOps::posix();
  std::function<std::uint64_t()> unix_time_ms = core::unix_time_ms;
};

// The lease at `lease_path`: none when the path names nothing, else the parsed record, or a
// failure ("failed reading {path}" with the I/O cause, or a format text without a cause). A
// metadata failure other than a missing file or directory is a read failure, not "no lease".
std::expected<std::optional<LeaderLeaseRecord>, core::Error> read_record(
    const std::string& lease_path, core::FileOps& ops = core::FileOps::posix());

// Writes `record` to "{lease_path}.tmp" (created or truncated, mode 0666 before the umask),
// syncs it, renames it over `lease_path` and syncs the directory, creating missing parent
// directories first. A failure is the bare I/O text; one before the rename leaves the previous
// lease in place. A directory sync that the file system refuses is logged once and counts as
// done. A record whose leader id would not read back unchanged (a line feed, white space at
// either end, invalid UTF-8) is refused before anything is written: such a file would be misread
// by every coordinator. `renamed`, when given, learns whether the file now holds `record`, which
// a failure after the rename (of the directory sync) leaves so.
std::expected<void, core::Error> write_record(const std::string& lease_path,
                                              const LeaderLeaseRecord& record,
                                              core::FileOps& ops = core::FileOps::posix(),
                                              bool* renamed = nullptr);

// One blocking attempt: acquire (term 1) when no lease exists, renew a lease under this
// coordinator's id that has not expired under the same term, follow another holder's unexpired
// lease, or take over an expired one (whoever held it) under the next term. Another holder's
// unexpired lease is followed after a read without any lock; the other cases lock the lease's lock
// file (a bounded wait) and hold it while the update-lock file exists, and decide again under the
// locks. With the locks busy it only reads and yields Follower; a lock that fails for another
// reason fails the attempt (and is logged at WARN once per error).
//
// An outcome that is not a renewal begins a new holding of the lease in `gate`
// (HaGate::begin_holding) under the locks, before the lease is written: as the job's first lease
// when the attempt found no lease file and `gate` had met none (Leadership::lease_met) nor written
// one. A lease file that the attempt reads is recorded in `gate` as met.
//
// `gate` (may be null: a process that never wrote the lease) remembers what this process last
// wrote; the attempt updates its `written_*` fields after each write, under the lease's lock. A
// lease under this coordinator's id that this process did not write, once it has written one
// itself, fails the attempt: another process uses the same id. A process that never wrote takes
// such a lease over as a new holding (a restart under the id of a dead process).
AttemptResult tick_once(const LeaderLeaseConfig& config, const LeaderLeaseEnv& env = {},
                        HaGate* gate = nullptr);

// When the lease won or renewed by an attempt that began at `started` (before it read the lease
// file) runs out on the monotonic clock: `started` plus the lifetime `ttl_ms` (0 used as 1). A
// slow attempt thereby shortens the leadership it yields rather than extending it.
std::chrono::steady_clock::time_point lease_runs_out(std::chrono::steady_clock::time_point started,
                                                     std::uint64_t ttl_ms);

// Feeds an attempt's result into the gate, in one step: on Leader both terms and `runs_out` (the
// gate's `leads_until_ns`) with the leader flag; the attempt itself began a new holding, where
// there is one. Any result but a Follower without a record marks a lease file as met. A Follower
// whose record is this coordinator's lease as it last wrote it (the locks were busy, nothing was
// written) leaves the leadership as it is: it still ends when `leads_until_ns` passes.
void apply_outcome_to_gate(HaGate& gate, const AttemptResult& result,
                           std::chrono::steady_clock::time_point runs_out);

// How every refusal of check_lease_for_write begins.
inline constexpr std::string_view kRenameRefused = "write fence refused the snapshot rename";

// The check a save of the durable snapshot makes right before its rename: this coordinator
// leads now (`gate.leads_now()`), the document's state was loaded in its current holding of the
// lease (`holding`; and `write_term`, the term it was loaded under, is not older than the lease
// term), so that a save held up past a takeover and a retake never lands state that another
// leader's may have overtaken, and the lease file holds the lease this process last wrote (its
// id, the gate's term, its own expiry: no other process renews under the same id) with an expiry
// later than the wall clock. It runs under the lease's lock, which the returned hold keeps until
// it is dropped: no attempt of any coordinator writes the lease meanwhile, so the lease cannot
// change hands before the rename. The lock is waited for as long as this coordinator leads (at
// most the lease's lifetime), so a slow disk delays a save but does not fail it; a lock not had
// by then, or one that fails for another reason, refuses. A refusal's text says why.
std::expected<std::shared_ptr<void>, std::string> check_lease_for_write(
    const LeaderLeaseConfig& config, const HaGate& gate, std::uint64_t write_term,
    std::uint64_t holding, const LeaderLeaseEnv& env = {});

// How every refusal of check_lease_for_append begins.
inline constexpr std::string_view kAppendRefused = kAppendNotLeader;

// The check a lease-log append makes right before its bytes go to the file: this coordinator
// leads now and the lease file holds the lease this process last wrote, unexpired, all checked
// under the lease's locks, which the returned hold keeps until it is dropped. Keep it through the
// write and the sync of the record: no coordinator can take the lease over meanwhile, so no
// record lands after another coordinator began to append to the same file. The sync belongs
// inside too: on a network file system the written bytes reach the server only with it, and a
// new leader appending before that would write over them. The wait for the locks and the
// refusals are those of check_lease_for_write.
std::expected<std::shared_ptr<void>, std::string> check_lease_for_append(
    const LeaderLeaseConfig& config, const HaGate& gate, const LeaderLeaseEnv& env = {});

// Gives this process's lease back by rewriting it as expired (expiry 0, same term), so that
// another coordinator takes it over at its next attempt instead of after the lifetime: for a
// start-up that fails after its lease attempt, whose supervisor may restart it faster than a
// lifetime. Under the lease's lock and the update lock, and only while the lease file holds the
// lease this process last wrote (`gate`'s written term and expiry); the gate stops leading first.
// Stop the leader-lease task before: a renewal after it would take the lease again. Returns
// whether the lease was given back; false when it is not this process's (or the locks stayed
// busy).
std::expected<bool, core::Error> give_back(const LeaderLeaseConfig& config, HaGate& gate,
                                           const LeaderLeaseEnv& env = {});

// Test support: lets the next refusal of the lease's lock be logged again, and forgets the lock
// failures logged.
void reset_lock_warning_for_testing();

// The leader-lease task: blocks until `stop` is requested. Makes an attempt at once, logs a
// failed attempt at ERROR (before applying it), applies each result to `gate`, and pauses
// `renew_interval_ms` between attempts. When this coordinator's own lease runs out during the
// pause (a lifetime shorter than the pause, or locks that stayed busy), the leadership is ended at
// that moment instead of at the next attempt, so that it never claims a lease another coordinator
// may already have taken over. Every end of a leadership that no renewal continued is logged once
// at WARN with its reason and the lease path, and every attempt that begins a new holding at INFO
// with its term, the lease it replaced and the lease path. The lease is not released on stop.
void run_loop(LeaderLeaseConfig config, std::shared_ptr<HaGate> gate, std::stop_token stop,
              LeaderLeaseEnv env = {});

}  // namespace qz4::coordinator::leader_lease
