// Fixed-period timers that a stop request can interrupt: the schedule, the clock they read and
// wait on, and the loop that runs a step at every deadline.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace qz4::core {

// The deadlines of a fixed-period timer. The first is due at `start`, each next one a period
// after the previous deadline rather than after the previous tick finished: ticks that fell due
// while the consumer was busy are all still due, and come back to back until the schedule has
// caught up.
class PeriodicSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicSchedule(Clock::duration period, Clock::time_point start)
      : period_(period), next_due_(start) {}

  Clock::time_point next_due() const { return next_due_; }
  void advance() { next_due_ += period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_due_;
};

// How a periodic loop reads the time and waits; tests substitute a simulated clock.
struct LoopClock {
  std::function<PeriodicSchedule::Clock::time_point()> now;
  // Blocks until `deadline` has passed or `stop` is requested, whichever comes first; may also
  // return early (the loop checks the time again).
  std::function<void(PeriodicSchedule::Clock::time_point deadline, std::stop_token stop)>
      wait_until;
};

// Blocks until `deadline` on the steady clock, or until `stop` is requested if that comes first.
void wait_until_or_stop(PeriodicSchedule::Clock::time_point deadline, std::stop_token stop);

// The steady clock, with wait_until_or_stop as its wait.
LoopClock steady_loop_clock();

// Runs `tick` at every deadline of a schedule with `period` (which must be positive) whose first
// deadline is the moment of the call, until `stop` is requested. Ticks never overlap; a stop
// request is honoured between ticks.
void run_periodic(PeriodicSchedule::Clock::duration period, std::stop_token stop,
                  const LoopClock& clock, const std::function<void()>& tick);

}  // namespace qz4::core
