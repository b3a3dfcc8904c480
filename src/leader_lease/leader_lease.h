// leader_lease/: how one coordinator leads its job (the gate, the lease's locks, the lease file,
// the attempt and its task, the write fences); it may use durable/, core/ and observe/.
//
// Election of the single write leader among the coordinators of one job through a lease file
// on a shared file system: the attempt that reads, decides and rewrites the lease, how its
// outcome reaches the leadership gate, and the give-back of a lease at a failed start-up. The
// file's format is in lease_record.h, its locks in lease_locks.h, the checks of writes to shared
// files in write_fences.h and the task that makes the attempts in lease_task.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/clock.h"
#include "core/error.h"
#include "core/file_ops.h"
#include "core/periodic.h"
#include "leader_lease/ha_gate.h"
#include "leader_lease/lease_record.h"

namespace qz4::coordinator::leader_lease {

struct LeaderLeaseConfig {
  std::string lease_path;
  std::string leader_id;
  std::uint64_t ttl_ms = 5000;             // 0 is used as 1
  std::uint64_t renew_interval_ms = 1000;  // 0 is used as 1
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

// Who kept an attempt from the lease's locks.
enum class LocksBusy {
  kNo,
  // Another process: its attempt, or its save's check (it may be stopped inside its window).
  kAnotherProcess,
  // This process's own holder (a save's check) took longer than a lease lifetime.
  kThisProcess,
};

// Someone else may hold the lease: `record` is the lease as read, none when no file exists.
// `busy`: the attempt found the lease's locks busy and only read.
struct Follower {
  std::optional<LeaderLeaseRecord> record;
  LocksBusy busy = LocksBusy::kNo;
  bool operator==(const Follower&) const = default;
};

using LeaderLeaseOutcome = std::variant<Leader, Follower>;

// An attempt's result. The failure's message is its outermost text; a read failure carries the
// I/O failure as its cause.
using AttemptResult = std::expected<LeaderLeaseOutcome, core::Error>;

// What the attempts and the lease task touch outside the process. Tests substitute failing file
// operations and fixed or simulated clocks; `file_ops` must outlive every call that is given this
// environment.
struct LeaderLeaseEnv {
  core::FileOps* file_ops = &core::FileOps::posix();
  std::function<std::uint64_t()> unix_time_ms = core::unix_time_ms;
  // The lease task's steady clock: when an attempt starts, whether the leadership it yields still
  // lasts for the task's own decisions, and its pauses. The gate's readers (the fence, the write
  // fences) read the real steady clock, as the gate's `leads_until_ns` assumes outside tests.
  core::LoopClock steady = core::steady_loop_clock();
};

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

// A duration of `ms` milliseconds (a lifetime, a pause) as a wait: 0 is used as 1, and waits
// longer than about 31 years are cut to that, so that steady-clock arithmetic cannot overflow.
std::chrono::milliseconds wait_ms(std::uint64_t ms);

}  // namespace qz4::coordinator::leader_lease
