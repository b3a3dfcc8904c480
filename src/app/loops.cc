#include "app/loops.h"

#include <algorithm>
#include <exception>

#include "observe/log.h"

namespace qz4::coordinator {

namespace {

// A loop's thread has nobody to pass an exception on to, and one that leaves a std::jthread
// aborts the process. What throws here is what start-up could not build either (the first
// save's threads, made by the first tick that saves): the process ends at once with the fatal
// line and status 101. Unlike a failed start-up it does not give its leader lease back: that
// would need the lease task stopped first, which no thread can do safely from here; the other
// coordinators take the lease over once its lifetime has passed.
template <typename Loop>
void ending_the_process_on_exception(Loop loop) {
  try {
    loop();
  } catch (const std::exception& e) {
    observe::fatal(observe::fatal_text(e).c_str());
  }
}

}  // namespace

void run_maintenance_step(CoordinatorSvc& svc) { svc.tick_once_at(svc.unix_time_ms()); }

void run_metrics_step(const CoordinatorSvc& svc) {
  svc.update_gauges();
  svc.emit_metrics_snapshot();
}

void run_maintenance_loop(CoordinatorSvc svc, std::stop_token stop) {
  ending_the_process_on_exception([&] {
    run_periodic(kMaintenancePeriod, stop, steady_loop_clock(),
                 [&svc] { run_maintenance_step(svc); });
  });
}

void run_metrics_loop(CoordinatorSvc svc, std::uint64_t period_ms, std::stop_token stop) {
  if (period_ms == 0) return;
  // Periods beyond a century would overflow the clock's arithmetic; they never fall due anyway.
  constexpr std::uint64_t kCenturyMs = 100ULL * 365 * 24 * 3600 * 1000;
  const auto period = std::chrono::milliseconds(std::min(period_ms, kCenturyMs));
  ending_the_process_on_exception(
      [&] { run_periodic(period, stop, steady_loop_clock(), [&svc] { run_metrics_step(svc); }); });
}

}  // namespace qz4::coordinator
