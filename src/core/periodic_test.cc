#include "core/periodic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <vector>

#include "core/loop_clock_for_testing.h"

namespace qz4::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = PeriodicSchedule::Clock;

TEST(RunPeriodic, OverrunTicksAreDeliveredBackToBackThenTheScheduleResumes) {
  FakeClock fake;
  std::stop_source stop;
  std::vector<Clock::duration> ticks;
  run_periodic(1s, stop.get_token(), fake.loop_clock(), [&] {
    ticks.push_back(fake.now - Clock::time_point{});
    if (ticks.size() == 1) fake.now += 3500ms;  // the first tick runs for 3.5 s
    if (ticks.size() == 6) stop.request_stop();
  });
  EXPECT_THAT(ticks, ElementsAre(0ms, 3500ms, 3500ms, 3500ms, 4000ms, 5000ms));
  // No waiting while behind; afterwards the deadlines stay on the original grid.
  EXPECT_THAT(fake.waited_until, ElementsAre(4000ms, 5000ms));
}

TEST(RunPeriodic, StopIsHonouredBetweenTicks) {
  FakeClock fake;
  std::stop_source before;
  before.request_stop();
  int ticks = 0;
  run_periodic(1s, before.get_token(), fake.loop_clock(), [&] { ++ticks; });
  EXPECT_EQ(ticks, 0);

  // A stop requested during an overrun ends the loop without the missed ticks.
  std::stop_source during;
  run_periodic(1s, during.get_token(), fake.loop_clock(), [&] {
    ++ticks;
    fake.now += 10s;
    during.request_stop();
  });
  EXPECT_EQ(ticks, 1);
}

TEST(RunPeriodic, SteadyClockKeepsThePeriod) {
  std::stop_source stop;
  std::vector<Clock::time_point> ticks;
  const auto start = Clock::now();
  run_periodic(20ms, stop.get_token(), steady_loop_clock(), [&] {
    ticks.push_back(Clock::now());
    if (ticks.size() == 5) stop.request_stop();
  });
  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_LT(ticks[0] - start, 20ms);  // the first tick at once
  EXPECT_GE(ticks[4] - start, 80ms);
}

}  // namespace
}  // namespace qz4::core
