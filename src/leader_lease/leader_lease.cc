#include "leader_lease/leader_lease.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/saturating.h"
#include "core/text.h"
#include "leader_lease/lease_locks.h"

namespace qz4::coordinator::leader_lease {
namespace {

using core::Error;
using core::saturating_add;

// Waits longer than this (about 31 years) are cut to it so that steady-clock arithmetic cannot
// overflow.
constexpr std::uint64_t kMaxWaitMs = 1'000'000'000'000;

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
// Sets `renamed` once the lease file holds the lease written; its directory is not synced yet.
AttemptResult decide_and_write(const LeaderLeaseConfig& config, core::FileOps& ops,
                               const LeaseLock& locks, const UpdateLockGuard& lock, HaGate* gate,
                               std::uint64_t now, std::uint64_t new_expiry, bool& renamed) {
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
      renewed = last.wrote(*held);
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
  if (!locks.held() && !holds_token(ops, lock.path(), lock.token())) {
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
  auto written = write_record(config.lease_path, record, ops, &renamed, /*sync_dir=*/false);
  // What the lease file now holds is this process's, also when a step after the rename failed.
  if (gate != nullptr && renamed) {
    gate->record_written(term, new_expiry);
  }
  if (!written) return std::unexpected(std::move(written.error()));
  return Leader{term, renewed, std::move(*current)};
}

}  // namespace

std::chrono::milliseconds wait_ms(std::uint64_t ms) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::clamp<std::uint64_t>(ms, 1, kMaxWaitMs)));
}

AttemptResult tick_once(const LeaderLeaseConfig& config, const LeaderLeaseEnv& env, HaGate* gate) {
  core::FileOps& ops = *env.file_ops;
  const std::uint64_t now = env.unix_time_ms();
  const std::uint64_t new_expiry = saturating_add(now, std::max<std::uint64_t>(config.ttl_ms, 1));

  if (auto made = core::create_parent_dirs(ops, config.lease_path); !made) {
    return std::unexpected(
        Error("cannot create the directory of the leader lease " +
              core::decode_utf8_lossy(config.lease_path) + ": " +
              core::parent_dirs_failure_text(ops, config.lease_path, made.error())));
  }

  // While another holder's lease is valid there is nothing to decide, and no lock is taken: a
  // follower stopped at any moment then holds nothing that the leader needs. Only an attempt that
  // may write (no lease, an expired one, or one under this coordinator's id) locks, and decides
  // again under the locks.
  auto seen = read_record(config.lease_path, ops);
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Recorded at once: the file may be gone by the time this attempt decides under the locks.
  if (gate != nullptr && *seen) gate->note_lease_met();
  if (*seen && (*seen)->expires_unix_time_ms > now && (*seen)->leader_id != config.leader_id) {
    return Follower{std::move(*seen)};
  }

  bool renamed = false;
  AttemptResult result = [&]() -> AttemptResult {
    // Held (where the file system allows) until the update lock is gone again. Another process's
    // holder may be stopped, so its locks are waited for briefly; this process's own holders (a
    // save's check) are waited for up to a lifetime, since they go on.
    const LeaseLock locks(ops, config.lease_path, config.leader_id, lock_wait(config.ttl_ms),
                          wait_ms(config.ttl_ms));
    if (locks.failure()) return std::unexpected(*locks.failure());
    auto lock = locks.usable() ? take_update_lock(ops, locks, config.lease_path, config.leader_id,
                                                  config.ttl_ms, now)
                               : std::expected<std::unique_ptr<UpdateLockGuard>, Error>(nullptr);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) {
      // Another attempt holds the locks: read without them, write nothing, leave its files alone.
      auto current = read_record(config.lease_path, ops);
      if (!current) return std::unexpected(std::move(current.error()));
      return Follower{std::move(*current), locks.busy_in_process() ? LocksBusy::kThisProcess
                                                                   : LocksBusy::kAnotherProcess};
    }
    return decide_and_write(config, ops, locks, **lock, gate, now, new_expiry, renamed);
  }();
  // The directory's sync, which makes the rename survive a power failure, comes once the locks
  // are let go: no other coordinator's attempt or save waits for it. The outcome counts only
  // after it.
  if (renamed) {
    if (auto synced = sync_lease_dir(config.lease_path, ops); !synced) {
      return std::unexpected(std::move(synced.error()));
    }
  }
  return result;
}

std::chrono::steady_clock::time_point lease_runs_out(std::chrono::steady_clock::time_point started,
                                                     std::uint64_t ttl_ms) {
  return started + wait_ms(ttl_ms);
}

void apply_outcome_to_gate(HaGate& gate, const AttemptResult& result,
                           std::chrono::steady_clock::time_point runs_out) {
  if (!result) {
    gate.apply_failure();
  } else if (const auto* leader = std::get_if<Leader>(&*result)) {
    gate.apply_leader(
        leader->term, leader->renewed,
        std::chrono::duration_cast<std::chrono::nanoseconds>(runs_out.time_since_epoch()).count());
  } else {
    gate.apply_follower(std::get<Follower>(*result).record);
  }
}

std::expected<bool, Error> give_back(const LeaderLeaseConfig& config, HaGate& gate,
                                     const LeaderLeaseEnv& env) {
  core::FileOps& ops = *env.file_ops;
  if (gate.view().written_expiry == 0) return false;
  const LeaseLock locks(ops, config.lease_path, config.leader_id, wait_ms(config.ttl_ms),
                        wait_ms(config.ttl_ms));
  if (locks.failure()) return std::unexpected(*locks.failure());
  if (!locks.usable()) return false;
  auto lock = take_update_lock(ops, locks, config.lease_path, config.leader_id, config.ttl_ms,
                               env.unix_time_ms());
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return false;
  auto current = read_record(config.lease_path, ops);
  if (!current) return std::unexpected(std::move(current.error()));
  const auto& held = *current;
  if (!held || held->leader_id != config.leader_id || !gate.view().wrote(*held)) {
    return false;
  }
  gate.stop_leading();
  if (auto written = write_record(config.lease_path, {config.leader_id, held->term, 0}, ops);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

}  // namespace qz4::coordinator::leader_lease
