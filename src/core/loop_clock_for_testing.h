// Test support: simulated steady clocks for the periodic loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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

// A simulated steady clock for a loop that runs on another thread: the loop's waits block until
// the test moves the time on to their deadline (or a stop is requested), so that the test decides
// when each wait ends and looks at the loop's state while it waits.
class ManualClock {
 public:
  using Clock = PeriodicSchedule::Clock;

  explicit ManualClock(Clock::time_point start = Clock::now()) : now_(start) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // For the loop; this clock must outlive the loop.
  LoopClock loop_clock() {
    return LoopClock{
        [this] { return now(); },
        [this](Clock::time_point deadline, std::stop_token stop) { wait(deadline, stop); }};
  }

  Clock::time_point now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Blocks until the loop waits for a deadline still ahead, and returns that deadline; none when
  // the loop did not wait within `limit` of real time.
  std::optional<Clock::time_point> next_wait(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return waiting_ && *waiting_ > now_; })) {
      return std::nullopt;
    }
    return *waiting_;
  }

  // Moves the time on to `t` (never back); a wait whose deadline has come then ends.
  void advance_to(Clock::time_point t) {
    {
      std::lock_guard lock(mu_);
      if (t > now_) now_ = t;
    }
    cv_.notify_all();
  }

  // Ends the loop's next wait by moving the time on to its deadline. False when the loop did not
  // wait within `limit` of real time.
  bool finish_wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const std::optional<Clock::time_point> deadline = next_wait(limit);
    if (deadline) advance_to(*deadline);
    return deadline.has_value();
  }

 private:
  void wait(Clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mu_);
    waiting_ = deadline;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    waiting_.reset();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point now_;
  // The deadline the loop waits for, while it waits.
  std::optional<Clock::time_point> waiting_;
};

}  // namespace qz4::core
