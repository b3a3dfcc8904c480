// Test support: a simulated steady clock for the periodic loops.
#pragma once

#include <stop_token>
#include <vector>

#include "core/periodic.h"

namespace qz4::core {

// A simulated steady clock: waiting jumps to the deadline, and a tick may move time on to
// simulate its own duration.
struct FakeClock {
  using Clock = PeriodicSchedule::Clock;

  Clock::time_point now{};
  std::vector<Clock::duration> waited_until;

  LoopClock loop_clock() {
    return LoopClock{[this] { return now; },
                     [this](Clock::time_point deadline, std::stop_token) {
                       waited_until.push_back(deadline - Clock::time_point{});
                       if (deadline > now) now = deadline;
                     }};
  }
};

}  // namespace qz4::core
