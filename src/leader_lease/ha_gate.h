// The leadership gate: what the leader-lease attempts last decided, read by the write-leader
// fence, the document build, the save's check before its rename, a lease-log append's check and
// the start-up bootstrap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "leader_lease/lease_record.h"

namespace qz4::coordinator {

// One consistent reading of the gate. Leadership changes in steps (a holding begins, its lease is
// written, the outcome is applied, the lifetime runs out) while other threads read it; a reader
// that took its fields at several moments could pair a new holding with the previous term. Every
// reader takes one copy instead (HaGate::view) and decides from it alone.
struct Leadership {
  // The last applied attempt left this coordinator leader. False from the moment an attempt
  // begins a new holding until its outcome is applied: a begun holding does not lead.
  bool leader = false;
  // The term of this coordinator's own last successful acquire, renewal or takeover; 0 until the
  // first one.
  std::uint64_t local_term = 0;
  // The last term seen in the leader-lease file, this coordinator's own or another holder's.
  std::uint64_t observed_term = 0;
  // Numbers this coordinator's unbroken holdings of the lease, 0 before the first. A leader
  // outcome that only renews the lease as this process last wrote it keeps the number; any other
  // (an acquire, a takeover, a retake after a lapse, a lease file that was reset) begins a new
  // one, and state loaded in an earlier holding may be older than what another leader stored.
  // Terms cannot tell this alone: they restart at 1 when the lease file is deleted.
  std::uint64_t holding = 0;
  // The steady-clock moment (nanoseconds since the clock's epoch) at which the lease won or
  // renewed by the last leader attempt runs out: the attempt's start plus the lease lifetime.
  std::int64_t leads_until_ns = 0;
  // The lease this process last wrote (term and expiry; both 0 before its first write). A lease
  // file naming this coordinator's id that holds another expiry was written by another process
  // under the same id. Recorded by the attempts under the lease's lock right after the write.
  std::uint64_t written_term = 0;
  std::uint64_t written_expiry = 0;
  // Some attempt of this coordinator met a lease file of the job: it read one, wrote one, or
  // failed (a failed attempt may have met a lease that it could not read). Never cleared.
  bool lease_met = false;
  // The current holding began as the job's first lease: the attempt that began it found no lease
  // file, and this coordinator had met none before. Only such a holding knows that no earlier
  // leader served the job; in any other, a leader may have acknowledged work (the lease file may
  // even have been deleted under running coordinators).
  bool first_lease = false;

  // Whether this coordinator may write at `now_ns` (steady clock): the last attempt left it leader
  // and its lease has not run out. The renewal task may not have run since (the process stood
  // still, or an attempt is slow): the lifetime alone ends the leadership then.
  bool leads_at(std::int64_t now_ns) const { return leader && now_ns < leads_until_ns; }
  bool leads_now() const;

  // Whether `record` is the lease as this process last wrote it (once it has written one).
  bool wrote(const leader_lease::LeaderLeaseRecord& record) const {
    return written_expiry != 0 && record.term == written_term &&
           record.expires_unix_time_ms == written_expiry;
  }

  bool operator==(const Leadership&) const = default;
};

// Shared between its writers, the leader-lease attempts (start-up's first one, then the
// leader-lease task's, one at a time) and a lease-log append's check (which ends a holding it
// finds not led: admit_unfenced_write), and its readers. The view changes only through the
// transitions below, each in one step under one mutex that is held only to copy or change it.
//
// The transitions keep three rules of leadership:
//   - a holding never decreases;
//   - one term per holding: a leader leads in a holding, under the one term that the holding was
//     first led under; a renewal keeps both, and any other leader outcome leads a holding that
//     its own attempt began;
//   - a leader's local_term equals its written_term: it leads under the lease it last wrote.
// A build without NDEBUG checks them after every change and aborts on a breach, naming the rule,
// the transition and the view before and after.
class HaGate {
 public:
  explicit HaGate(std::string self) : self_id(std::move(self)) {}
  HaGate(const HaGate&) = delete;
  HaGate& operator=(const HaGate&) = delete;

  // A copy of the whole gate, taken at one moment.
  Leadership view() const {
    std::lock_guard lock(mu_);
    return state_.view;
  }
  bool leads_now() const { return view().leads_now(); }

  // --- what a lease attempt learns and does, under the lease's lock where it writes ---

  // The attempt read a lease file of the job (Leadership::lease_met).
  void note_lease_met();

  // Begins a new holding of the lease, which a lease attempt does under the lease's lock before it
  // writes the lease that starts it: the holding is not led until the attempt's outcome is
  // applied with its terms. `first_lease`: the holding begins as the job's first lease (see
  // Leadership::first_lease).
  void begin_holding(bool first_lease = false);

  // The lease file now holds the lease that this process wrote, under `term` until `expiry`.
  void record_written(std::uint64_t term, std::uint64_t expiry);

  // --- an attempt's outcome (leader_lease::apply_outcome_to_gate) ---

  // This coordinator leads under `term` until `leads_until_ns` (steady clock). `renewed`: the
  // attempt renewed the lease as this process last wrote it; otherwise the attempt began the
  // holding that this outcome leads.
  void apply_leader(std::uint64_t term, bool renewed, std::int64_t leads_until_ns);

  // Another holder's lease as read (`record`), or none when no lease file exists. A record that is
  // this coordinator's lease as it last wrote it, under its current term (the locks were busy,
  // nothing was written), leaves the leadership as it is: it still ends when `leads_until_ns`
  // passes. Any other stops the leadership.
  void apply_follower(const std::optional<leader_lease::LeaderLeaseRecord>& record);

  // The attempt failed (it may have met a lease that it could not read): the leadership stops.
  void apply_failure();

  // --- a write that no lease check under the lease's locks fences (a lease-log append) ---

  // Whether such a write of job state loaded in the holding `loaded_holding` may go on: only while
  // this coordinator leads now in that holding. A write refused while this coordinator does not
  // lead ends the holding that was led (one step with the check): its caller is told that this
  // coordinator does not lead, so whatever it changed in the job state must not outlive the
  // refusal. The next leader outcome, a renewal of the lease as written included, then leads a
  // new holding, and the job state is reloaded before its next write. Returns the decision and
  // the view it was made on.
  struct Admission {
    bool admitted = false;
    bool leads = false;  // this coordinator led at the check
    Leadership view;     // before the check's change
  };
  Admission admit_unfenced_write(std::uint64_t loaded_holding);

  // --- ends of a leadership ---

  // The lease's lifetime passed before a renewal continued it.
  void lapse();

  // This process gives its lease back.
  void stop_leading();

  // This coordinator's leader id; never changes.
  const std::string self_id;

 private:
  friend struct HaGateTestDoor;

  // The view, and what the rules' checks remember besides: the term the current holding was
  // first led under, none until then.
  struct State {
    Leadership view;
    std::optional<std::uint64_t> holding_led_term;
  };

  // Applies `edit` to the state in one step and checks the rules on the result (unless NDEBUG).
  // `leads_begun_holding`: the change is a leader outcome that is not a renewal, which may only
  // lead a holding not led before.
  void change(const char* transition, const std::function<void(State&)>& edit,
              bool leads_begun_holding = false);

  mutable std::mutex mu_;
  State state_;
};

// Test support: sets a gate's view as a whole, for a test that needs a state that no transition
// reaches (or reaches only through many). Skips the rules' checks; the transitions after it check
// them again, taking a leader's holding as led under its local_term.
struct HaGateTestDoor {
  static void set_for_testing(HaGate& gate, const Leadership& view);
};

// The steady clock in nanoseconds since its epoch, the unit of `Leadership::leads_until_ns`.
std::int64_t steady_now_ns();

// The process-wide gate: empty unless leader election is on; set at most once.
std::shared_ptr<HaGate> ha_gate();
// Publishes `gate` unless one is already published; returns false (and keeps the first) then.
bool publish_ha_gate(std::shared_ptr<HaGate> gate);

// Test support: empties the gate cell.
void reset_ha_for_testing();

}  // namespace qz4::coordinator
