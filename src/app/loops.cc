#include "app/loops.h"

#include <algorithm>

namespace qz4::coordinator {

void run_maintenance_step(CoordinatorSvc& svc) { svc.tick_once_at(svc.unix_time_ms()); }

void run_metrics_step(const CoordinatorSvc& svc) {
  svc.update_gauges();
  svc.emit_metrics_snapshot();
}

void run_maintenance_loop(CoordinatorSvc svc, std::stop_token stop) {
  run_periodic(kMaintenancePeriod, stop, steady_loop_clock(),
               [&svc] { run_maintenance_step(svc); });
}

void run_metrics_loop(CoordinatorSvc svc, std::uint64_t period_ms, std::stop_token stop) {
  if (period_ms == 0) return;
  // Periods beyond a century would overflow the clock's arithmetic; they never fall due anyway.
  constexpr std::uint64_t kCenturyMs = 100ULL * 365 * 24 * 3600 * 1000;
  const auto period = std::chrono::milliseconds(std::min(period_ms, kCenturyMs));
  run_periodic(period, stop, steady_loop_clock(), [&svc] { run_metrics_step(svc); });
}

}  // namespace qz4::coordinator
