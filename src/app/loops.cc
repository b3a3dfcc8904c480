#include "app/loops.h"

#include <algorithm>
#include <exception>

#include "observe/log.h"

namespace qz4::coordinator {

namespace {

// A loop's thread has nobody to pass an exception on to, and one that leaves a std::jthread
// aborts the process. What throws here is what start-up could not build either (the first
// save's threads, made by the first tick that saves): the process ends at once with the fatal
// line and status 101, after `before_fatal`. Start-up gives its leader lease back there while
// the server does not serve yet; once it serves, the lease is left to run out, and the other
// coordinators take it over once its lifetime has passed.
template <typename Loop>
void ending_the_process_on_exception(Loop loop, const BeforeFatal& before_fatal) {
  try {
    loop();
  } catch (const std::exception& e) {
    if (before_fatal) before_fatal();
    observe::fatal(observe::fatal_text(e).c_str());
  }
}

}  // namespace

void run_maintenance_step(CoordinatorSvc& svc) { svc.tick_once_at(svc.unix_time_ms()); }

void run_metrics_step(const CoordinatorSvc& svc) {
  svc.update_gauges();
  svc.emit_metrics_snapshot();
}

void run_maintenance_loop(CoordinatorSvc svc, std::stop_token stop, BeforeFatal before_fatal) {
  ending_the_process_on_exception(
      [&] {
        run_periodic(kMaintenancePeriod, stop, steady_loop_clock(),
                     [&svc] { run_maintenance_step(svc); });
      },
      before_fatal);
}

void run_metrics_loop(CoordinatorSvc svc, std::uint64_t period_ms, std::stop_token stop,
                      BeforeFatal before_fatal) {
  if (period_ms == 0) return;
  // Periods beyond a century would overflow the clock's arithmetic; they never fall due anyway.
  constexpr std::uint64_t kCenturyMs = 100ULL * 365 * 24 * 3600 * 1000;
  const auto period = std::chrono::milliseconds(std::min(period_ms, kCenturyMs));
  ending_the_process_on_exception(
      [&] { run_periodic(period, stop, steady_loop_clock(), [&svc] { run_metrics_step(svc); }); },
      before_fatal);
}

}  // namespace qz4::coordinator
