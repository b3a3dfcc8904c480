// The background loops: the maintenance tick once a second and the optional metrics event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/periodic.h"
#include "job/svc.h"

namespace qz4::coordinator {

using core::LoopClock;
using core::PeriodicSchedule;
using core::run_periodic;
using core::steady_loop_clock;
using core::wait_until_or_stop;

inline constexpr std::chrono::milliseconds kMaintenancePeriod{1000};

// One step of each loop: a maintenance tick at the current wall time; a gauge refresh followed
// by the metrics event.
void run_maintenance_step(CoordinatorSvc& svc);
void run_metrics_step(const CoordinatorSvc& svc);

// Runs right before a loop ends the process (see run_maintenance_loop); may be empty.
using BeforeFatal = std::function<void()>;

// Blocks until `stop` is requested, ticking once a second, the first time at once. Meant to run
// on its own std::jthread. An exception that a tick throws (the first save's threads cannot be
// started) ends the process with status 101 and its "fatal: " line, as a failed start-up does,
// once `before_fatal` has run (start-up gives its leader lease back there while the server does
// not serve yet).
void run_maintenance_loop(CoordinatorSvc svc, std::stop_token stop, BeforeFatal before_fatal = {});

// Blocks until `stop` is requested, logging the metrics event every `period_ms`, the first time
// at once. `period_ms` must be non-zero; with 0 the call returns at once without logging.
// An exception that a step throws ends the process as one from a tick does.
void run_metrics_loop(CoordinatorSvc svc, std::uint64_t period_ms, std::stop_token stop,
                      BeforeFatal before_fatal = {});

}  // namespace qz4::coordinator
