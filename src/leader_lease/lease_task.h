// The leader-lease task: one lease attempt per renew interval for as long as the process runs,
// each fed into the leadership gate, and the log lines that say when a leadership begins and
// ends.
#pragma once

#include <memory>
#include <stop_token>

#include "leader_lease/ha_gate.h"
#include "leader_lease/leader_lease.h"

namespace qz4::coordinator::leader_lease {

// The leader-lease task: blocks until `stop` is requested. Makes an attempt at once, logs a
// failed attempt at ERROR (before applying it; its text with its causes, which say what stands in
// the way), applies each result to `gate`, and pauses `renew_interval_ms` between attempts. When
// this coordinator's own lease runs out during the pause (a lifetime shorter than the pause, or
// locks that stayed busy), the leadership is ended at that moment instead of at the next attempt,
// so that it never claims a lease another coordinator may already have taken over. Every end of a
// leadership that no renewal continued is logged once at WARN with its reason and the lease path,
// and every attempt that leads a new holding at INFO with its term, the lease it replaced and the
// lease path. The lease is not released on stop. The pauses, and when the task takes a leadership
// to have run out, follow `env.steady`.
void run_loop(LeaderLeaseConfig config, std::shared_ptr<HaGate> gate, std::stop_token stop,
              LeaderLeaseEnv env = {});

}  // namespace qz4::coordinator::leader_lease
