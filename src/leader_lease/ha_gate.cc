/*
 * Keeps one mutex-guarded record of whether this coordinator leads, under which term and in which
 * numbered holding. Lease attempts move it in order: begin_holding, record_written, then
 * apply_leader, while a renewal skips the first step. Each transition hands a small edit to
 * HaGate::change, which applies it to a copy, checks the copy against the old state in builds
 * without NDEBUG, and then stores it. Readers take a copy of the view and test its deadline
 * against the steady clock, so leadership can end without a transition.
 */
#include "leader_lease/ha_gate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/process_cell.h"

namespace qz4::coordinator {

namespace {

core::ProcessCell<HaGate>& gate_cell() {
  static core::ProcessCell<HaGate> cell;
  return cell;
}

#ifndef NDEBUG

constexpr const char* kHoldingNeverDecreases = "a holding never decreases";
constexpr const char* kOneTermPerHolding = "one term per holding";
constexpr const char* kLeaderLeadsUnderItsLease = "a leader's local_term equals its written_term";

std::string describe(const Leadership& l, const std::optional<std::uint64_t>& holding_led_term) {
  return "leader=" + std::to_string(l.leader) + " local_term=" + std::to_string(l.local_term) +
         " observed_term=" + std::to_string(l.observed_term) +
         " holding=" + std::to_string(l.holding) + " holding_led_term=" +
         (holding_led_term ? std::to_string(*holding_led_term) : std::string("none")) +
         " leads_until_ns=" + std::to_string(l.leads_until_ns) +
         " written_term=" + std::to_string(l.written_term) +
         " written_expiry=" + std::to_string(l.written_expiry) +
         " lease_met=" + std::to_string(l.lease_met) +
         " first_lease=" + std::to_string(l.first_lease);
}

// The rule that the change from `before` to `after` breaks, if any.
template <typename State>
const char* broken_rule(const State& before, const State& after, bool leads_begun_holding) {
  // State is a template parameter because HaGate::State is private and cannot be named in this
  // free function.
  const Leadership& b = before.view;
  const Leadership& a = after.view;
  if (a.holding < b.holding) return kHoldingNeverDecreases;
  if (leads_begun_holding && before.holding_led_term) return kOneTermPerHolding;
  // Within one holding the led term may go from none to a value, but may not change or be cleared
  // afterwards.
  if (a.holding == b.holding && before.holding_led_term &&
      after.holding_led_term != before.holding_led_term) {
    return kOneTermPerHolding;
  }
  if (a.leader && (a.holding == 0 || after.holding_led_term != a.local_term)) {
    return kOneTermPerHolding;
  }
  if (a.leader && a.local_term != a.written_term) return kLeaderLeadsUnderItsLease;
  return nullptr;
}

#endif  // NDEBUG

}  // namespace

void HaGate::change(const char* transition, const std::function<void(State&)>& edit,
                    bool leads_begun_holding) {
  // The lock is held while `edit` runs and the mutex is not recursive, so an edit must not call
  // view() or another transition.
  std::lock_guard lock(mu_);
  State after = state_;
  edit(after);
#ifndef NDEBUG
  if (const char* rule = broken_rule(state_, after, leads_begun_holding)) {
    std::fprintf(stderr, "leadership rule broken by %s: %s\n  before: %s\n  after:  %s\n",
                 transition, rule, describe(state_.view, state_.holding_led_term).c_str(),
                 describe(after.view, after.holding_led_term).c_str());
    std::abort();
  }
#else
  (void)transition;
  (void)leads_begun_holding;
#endif
  state_ = std::move(after);
}

void HaGate::note_lease_met() {
  change("note_lease_met", [](State& s) { s.view.lease_met = true; });
}

void HaGate::begin_holding(bool first_lease) {
  change("begin_holding", [first_lease](State& s) {
    s.view.leader = false;
    // Starting from holding 1 led under term 4, this gives holding 2 with no led term; an
    // apply_leader for term 5 then makes 5 its led term. At the largest value the number wraps to
    // 0, which the first rule catches.
    s.view.holding += 1;
    s.view.first_lease = first_lease;
    s.holding_led_term.reset();
  });
}

void HaGate::record_written(std::uint64_t term, std::uint64_t expiry) {
  change("record_written", [&](State& s) {
    s.view.written_term = term;
    s.view.written_expiry = expiry;
  });
}

void HaGate::apply_leader(std::uint64_t term, bool renewed, std::int64_t leads_until_ns) {
  change(
      "apply_leader",
      [&](State& s) {
        s.view.lease_met = true;
        s.view.local_term = term;
        s.view.observed_term = term;
        s.view.leads_until_ns = leads_until_ns;
        s.view.leader = true;
        // A renewal keeps the term already recorded, so renewing under 3 a holding led under 2
        // leaves 2 here against a local_term of 3, and the check aborts. If the attempt that began
        // the holding failed, the next renewal fills it in.
        if (!s.holding_led_term) s.holding_led_term = term;
      },
      /*leads_begun_holding=*/!renewed);
}

void HaGate::apply_follower(const std::optional<leader_lease::LeaderLeaseRecord>& record) {
  change("apply_follower", [&](State& s) {
    // With no record, lease_met and observed_term keep their earlier values.
    if (!record) {
      s.view.leader = false;
      return;
    }
    s.view.lease_met = true;
    s.view.observed_term = record->term;
    // The lease file still holds this coordinator's lease as it wrote it: the attempt only found
    // the locks busy (another coordinator deciding) and wrote nothing. The lease stays valid until
    // its lifetime runs out, which `leads_until_ns` already bounds.
    if (record->leader_id == self_id && record->term == s.view.local_term &&
        s.view.wrote(*record)) {
      return;
    }
    s.view.leader = false;
  });
}

void HaGate::apply_failure() {
  change("apply_failure", [](State& s) {
    s.view.lease_met = true;
    s.view.leader = false;
  });
}

HaGate::Admission HaGate::admit_unfenced_write(std::uint64_t loaded_holding) {
  Admission admission;
  change("admit_unfenced_write", [&](State& s) {
    admission.view = s.view;
    admission.leads = s.view.leads_now();
    if (admission.leads) {
      // State loaded in an older holding is refused here, but the current holding continues
      // because this coordinator still leads.
      admission.admitted = s.view.holding == loaded_holding;
      return;
    }
    // A holding not led yet (one just begun) has nothing to end.
    if (!s.holding_led_term) return;
    s.view.leader = false;
    // If holding 3, led under term 7, has run out, it becomes 4 with no led term. A renewal under
    // 7 can then lead holding 4, while writes from state loaded in 3 stay refused.
    s.view.holding += 1;
    s.view.first_lease = false;
    s.holding_led_term.reset();
  });
  return admission;
}

void HaGate::lapse() {
  // The holding and its led term stay, so a later renewal under the same term can continue it.
  change("lapse", [](State& s) { s.view.leader = false; });
}

void HaGate::stop_leading() {
  change("stop_leading", [](State& s) { s.view.leader = false; });
}

void HaGateTestDoor::set_for_testing(HaGate& gate, const Leadership& view) {
  std::lock_guard lock(gate.mu_);
  gate.state_.view = view;
  gate.state_.holding_led_term =
      view.leader ? std::optional<std::uint64_t>(view.local_term) : std::nullopt;
}

// The deadline itself is already too late, and each call reads the clock again, so two calls on
// one copy may differ.
bool Leadership::leads_now() const { return leader && leads_at(steady_now_ns()); }

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<HaGate> ha_gate() { return gate_cell().get(); }

bool publish_ha_gate(std::shared_ptr<HaGate> gate) { return gate_cell().publish(std::move(gate)); }

void reset_ha_for_testing() { gate_cell().reset_for_testing(); }

}  // namespace qz4::coordinator
