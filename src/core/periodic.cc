/*
 * Drives a step along a PeriodicSchedule, reading the time and waiting only through the given
 * LoopClock.
 */
#include "core/periodic.h"

#include <condition_variable>
#include <mutex>

namespace qz4::core {

void wait_until_or_stop(PeriodicSchedule::Clock::time_point deadline, std::stop_token stop) {
  // Nothing notifies this variable: it only lets a stop request end the wait early.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so a spurious wake-up goes on waiting until the deadline or a stop.
  cv.wait_until(lock, stop, deadline, [] { return false; });
}

LoopClock steady_loop_clock() {
  return LoopClock{[] { return PeriodicSchedule::Clock::now(); }, wait_until_or_stop};
}

void run_periodic(PeriodicSchedule::Clock::duration period, std::stop_token stop,
                  const LoopClock& clock, const std::function<void()>& tick) {
  PeriodicSchedule schedule(period, clock.now());
  while (!stop.stop_requested()) {
    if (clock.now() < schedule.next_due()) {
      clock.wait_until(schedule.next_due(), stop);
      // The wait may have ended early or by a stop, so both are tested again before a tick.
      continue;
    }
    tick();
    schedule.advance();
  }
}

}  // namespace qz4::core
