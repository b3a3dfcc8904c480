#include "leader_lease/lease_task.h"

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "core/periodic.h"
#include "observe/log.h"
#include "observe/targets.h"

namespace qz4::coordinator::leader_lease {
namespace {

// Why an attempt after which this coordinator no longer leads (`now`) did not renew its lease.
std::string why_not_renewed(const AttemptResult& result, const Leadership& now) {
  if (!result) return "the lease attempt failed: " + result.error().joined();
  if (const auto* leader = std::get_if<Leader>(&*result)) {
    if (!leader->renewed) {
      return "the lease was not as this coordinator last wrote it (it expired, or the file was "
             "removed or replaced); taken again under term " +
             std::to_string(leader->term);
    }
    return "the lease's lifetime passed during the renewal";
  }
  const auto& [record, busy] = std::get<Follower>(*result);
  if (!record) return "the lease's locks were busy and no lease file was found";
  if (record->term == now.written_term && record->expires_unix_time_ms == now.written_expiry) {
    if (busy == LocksBusy::kThisProcess) {
      return "the lease's locks stayed busy until the lease's lifetime passed (this "
             "coordinator's own state save held them)";
    }
    return "the lease's locks stayed busy until the lease's lifetime passed (another "
           "coordinator's attempt or state save holds them; a process stopped while it holds "
           "them holds up every coordinator)";
  }
  return "the leader lease names " + record->leader_id + " under term " +
         std::to_string(record->term);
}

}  // namespace

void run_loop(LeaderLeaseConfig config, std::shared_ptr<HaGate> gate, std::stop_token stop,
              LeaderLeaseEnv env) {
  using Clock = std::chrono::steady_clock;
  const auto pause = wait_ms(config.renew_interval_ms);
  const core::LoopClock& clock = env.steady;
  // Whether the gate's view leads at this moment of the task's clock.
  auto leads = [&](const Leadership& view) {
    return view.leads_at(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch())
            .count());
  };
  // Waits until `deadline` on the task's clock; false when a stop was requested first.
  auto wait_until = [&](Clock::time_point deadline) {
    while (!stop.stop_requested() && clock.now() < deadline) clock.wait_until(deadline, stop);
    return !stop.stop_requested();
  };

  // Whether this coordinator led at the last look, and in which holding under which term: the
  // end of that leadership is logged once.
  const Leadership first = gate->view();
  bool leading = leads(first);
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
    const auto started = clock.now();
    const AttemptResult result = tick_once(config, env, gate.get());
    if (!result) {
      observe::event(observe::Level::kError, observe::target::kLeaderLease,
                     "leader lease tick failed; fencing mutating APIs until leadership recovers",
                     {observe::display("error", result.error().joined()),
                      observe::display("lease_path", config.lease_path)});
    }
    apply_outcome_to_gate(*gate, result, lease_runs_out(started, config.ttl_ms));
    const Leadership now = gate->view();
    if (leading && (!leads(now) || now.holding != led_holding)) {
      ended(why_not_renewed(result, now));
    }
    // A renewal leads a new holding too when a write refused meanwhile ended the last one.
    if (const Leader* leader = result ? std::get_if<Leader>(&*result) : nullptr;
        leader != nullptr && (!leader->renewed || now.holding != led_holding)) {
      began(*leader);
    }
    leading = leads(now);
    led_holding = now.holding;
    led_term = now.local_term;

    const auto next_attempt = clock.now() + pause;
    const Clock::time_point runs_out{std::chrono::nanoseconds(now.leads_until_ns)};
    if (now.leader && runs_out < next_attempt) {
      // Past this point another coordinator may take the lease over; stop claiming it now.
      if (!wait_until(runs_out)) return;
      gate->lapse();
      // Kept by an attempt that found the locks busy, or won by one with a lifetime shorter than
      // the pause.
      if (leading) {
        ended(std::holds_alternative<Follower>(*result)
                  ? why_not_renewed(result, now)
                  : std::string("the lease's lifetime passed before its next renewal"));
      }
      leading = false;
    }
    if (!wait_until(next_attempt)) return;
  }
}

}  // namespace qz4::coordinator::leader_lease
