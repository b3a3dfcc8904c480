#include "app/loops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "job/test_support.h"
#include "observe/log.h"

namespace qz4::coordinator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = PeriodicSchedule::Clock;

// A simulated steady clock: waiting jumps to the deadline, and a tick may move time on to
// simulate its own duration.
struct FakeClock {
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

// Polls until `pred` holds, for at most five seconds.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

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

TEST(MaintenanceLoop, EachTickReadsItsOwnWallTime) {
  CoordinatorState st;
  st.leases["lease-0"] = Lease{"lease-0", "a", WorkRange{0, 10, 0, 0}, 0, 2000};
  st.leases["lease-1"] = Lease{"lease-1", "a", WorkRange{10, 20, 0, 0}, 10, 3000};
  CoordinatorSettings settings;
  settings.world_size = 5;
  CoordinatorSvc svc(std::move(st), "h", settings);
  std::uint64_t wall = 0;
  svc.set_clock_for_testing([&wall] { return wall += 1000; });

  FakeClock fake;
  std::stop_source stop;
  int ticks = 0;
  observe::CapturedLog log;
  run_periodic(kMaintenancePeriod, stop.get_token(), fake.loop_clock(), [&] {
    run_maintenance_step(svc);
    if (++ticks == 1) fake.now += 2500ms;
    if (ticks == 3) stop.request_stop();
  });
  EXPECT_THAT(log.matching("lease expired"),
              ElementsAre(HasSubstr("lease_id=lease-0 "), HasSubstr("lease_id=lease-1 ")));
  EXPECT_THAT(log.matching("lease expired"),
              ElementsAre(HasSubstr("now_unix_time_ms=2000"), HasSubstr("now_unix_time_ms=3000")));
  EXPECT_EQ(log.matching("no overlapping live leases").size(), 3u);
}

TEST(MaintenanceLoop, FirstTickAtOnceAndStopWakesTheWait) {
  CoordinatorSvc svc = test_support::make_svc(test_support::JobSpec{});
  observe::CapturedLog log;
  const auto start = Clock::now();
  std::jthread loop([svc](std::stop_token stop) { run_maintenance_loop(svc, stop); });
  ASSERT_TRUE(eventually([&] { return !log.matching("no_overlap_ok").empty(); }));
  EXPECT_LT(Clock::now() - start, 900ms);

  const auto asked = Clock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(Clock::now() - asked, 500ms);
  EXPECT_EQ(log.matching("no_overlap_ok").size(), 1u);
}

TEST(MetricsLoop, EmitsAtOnceWithRefreshedGaugesAndStopsPromptly) {
  CoordinatorSvc svc = test_support::make_svc(test_support::JobSpec{});
  ASSERT_TRUE(test_support::register_node(svc, "a").ok());
  ASSERT_TRUE(test_support::register_node(svc, "b").ok());
  v0::RequestLeaseResponse leased;
  ASSERT_TRUE(test_support::request_lease(svc, "a", 2, &leased).ok());
  svc.metrics()->resume_ranges_applied_total.set(10);
  // Stale gauges: the loop refreshes them before the event.
  svc.metrics()->active_leases.set(99);
  svc.metrics()->registered_nodes.set(99);

  observe::CapturedLog log;
  std::jthread loop([svc](std::stop_token stop) { run_metrics_loop(svc, 3'600'000, stop); });
  ASSERT_TRUE(eventually([&] { return !log.matching("qz4_metrics").empty(); }));
  const auto asked = Clock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(Clock::now() - asked, 500ms);
  EXPECT_THAT(log.matching("qz4_metrics"),
              ElementsAre(" INFO qz4_metrics: metrics register_total=2 heartbeat_total=0 "
                          "request_lease_total=1 leases_granted_total=2 leases_expired_total=0 "
                          "ranges_requeued_total=0 progress_total=0 "
                          "resume_checkpoint_applied_total=0 resume_checkpoint_rejected_total=0 "
                          "resume_ranges_applied_total=10 active_leases=2 registered_nodes=2 "
                          "world_size=2 manifest_hash=h"));
}

TEST(MetricsLoop, ShortPeriodRepeats) {
  CoordinatorSvc svc = test_support::make_svc(test_support::JobSpec{});
  observe::CapturedLog log;
  std::jthread loop([svc](std::stop_token stop) { run_metrics_loop(svc, 10, stop); });
  EXPECT_TRUE(eventually([&] { return log.matching("qz4_metrics").size() >= 3; }));
}

TEST(MetricsLoop, ZeroPeriodReturnsWithoutLogging) {
  CoordinatorSvc svc = test_support::make_svc(test_support::JobSpec{});
  observe::CapturedLog log;
  run_metrics_loop(svc, 0, std::stop_token{});
  EXPECT_THAT(log.matching("qz4_metrics"), IsEmpty());
}

}  // namespace
}  // namespace qz4::coordinator
