// The leadership gate: what the leader-lease attempts last decided, read by the write-leader
// fence and by the persist (as the write term).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qz4::coordinator {

// Written only by the leader-lease attempts after creation (start-up's first one, then the
// leader-lease task's, one at a time), in this order:
// - an attempt that begins a new holding, under the lease's lock and before it writes the lease,
//   clears `is_leader` and then raises `holding` (begin_holding);
// - an attempt that wrote the lease stores `written_term` and `written_expiry`, still under the
//   lock;
// - the outcome is applied after the lock is released: on Leader both terms and
//   `leads_until_ns` are stored, and `is_leader` is set last (release).
// Its readers keep these orders:
// - the write-leader fence loads `is_leader` (acquire, leads_now) before the others; when the
//   holding is newer than the state's, it loads `holding`, then `is_leader` again, then
//   `local_term`: having seen a raised holding and the flag set, it sees that holding's term;
// - the document build compares `holding` alone with the holding its state was loaded in;
// - the save's check before its rename holds the lease's lock, so no attempt begins a holding or
//   writes the lease while it reads; an outcome applied meanwhile can only make it refuse.
struct HaGate {
  explicit HaGate(std::string self) : self_id(std::move(self)) {}

  // Whether this coordinator may write now: the last attempt left it leader and its lease has
  // not run out on this process's monotonic clock. The renewal task may not have run since (the
  // process stood still, or an attempt is slow): the lifetime alone ends the leadership then.
  bool leads_now() const;

  // Begins a new holding of the lease, which a lease attempt does under the lease's lock before it
  // writes the lease that starts it: the flag is cleared first and the number raised after, so a
  // reader that sees the new number also sees the flag cleared, until the attempt's outcome is
  // applied with its terms.
  void begin_holding() {
    is_leader.store(false);
    holding.fetch_add(1);
  }

  const std::string self_id;
  std::atomic<std::uint64_t> local_term{0};
  std::atomic<std::uint64_t> observed_term{0};
  std::atomic<bool> is_leader{false};
  // The steady-clock moment (nanoseconds since the clock's epoch) at which the lease won or
  // renewed by the last leader attempt runs out: the attempt's start plus the lease lifetime.
  std::atomic<std::int64_t> leads_until_ns{0};
  // Numbers this coordinator's unbroken holdings of the lease, 0 before the first. A leader
  // outcome that only renews the lease as this process last wrote it keeps the number; any other
  // (an acquire, a takeover, a retake after a lapse, a lease file that was reset) starts a new
  // one, and state loaded in an earlier holding may be older than what another leader stored.
  // Terms cannot tell this alone: they restart at 1 when the lease file is deleted.
  std::atomic<std::uint64_t> holding{0};
  // The lease this process last wrote (term and expiry; both 0 before its first write). A lease
  // file naming this coordinator's id that holds another expiry was written by another process
  // under the same id. Stored by the attempts under the lease's lock, right after the
  // write, and read under that lock by the save's rename fence.
  std::atomic<std::uint64_t> written_term{0};
  std::atomic<std::uint64_t> written_expiry{0};
};

// The steady clock in nanoseconds since its epoch, the unit of `HaGate::leads_until_ns`.
std::int64_t steady_now_ns();

// The process-wide gate: empty unless leader election is on; set at most once.
std::shared_ptr<HaGate> ha_gate();
// Publishes `gate` unless one is already published; returns false (and keeps the first) then.
bool publish_ha_gate(std::shared_ptr<HaGate> gate);

// The last leader term for which the durable snapshot was loaded and applied (or for which
// there was nothing to apply). 0 at process start.
std::atomic<std::uint64_t>& ha_applied_term();

// Test support: empties the gate cell and sets the applied term back to 0.
void reset_ha_for_testing();

}  // namespace qz4::coordinator
