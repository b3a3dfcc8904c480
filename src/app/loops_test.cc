/*
 * Checks the maintenance and metrics loops through the log lines they leave behind. The first test
 * hands run_periodic a fake clock and runs the maintenance step itself, so the number of ticks and
 * their wall times are exact. The others call the real loops, on a std::jthread except for the
 * zero period, and poll a CapturedLog until the awaited line shows up.
 */
#include "app/loops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/loop_clock_for_testing.h"
#include "job/test_support.h"
#include "observe/log.h"

namespace qz4::coordinator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = PeriodicSchedule::Clock;
using core::FakeClock;

// Polls until `pred` holds, for at most five seconds.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return pred();
}

TEST(MaintenanceLoop, EachTickReadsItsOwnWallTime) {
  CoordinatorState st;
  st.leases["lease-0"] = Lease{"lease-0", "a", WorkRange{0, 10, 0, 0}, 0, 2000};
  st.leases["lease-1"] = Lease{"lease-1", "a", WorkRange{10, 20, 0, 0}, 10, 3000};
  CoordinatorSettings settings;
  settings.world_size = 5;
  CoordinatorSvc svc(std::move(st), "h", settings);
  std::uint64_t wall = 0;
  // The wall clock is separate from the fake loop clock and moves on 1000 ms per reading, so the
  // three ticks see 1000, 2000 and 3000. The checks below expect lease-0 to expire at 2000 and
  // lease-1 at 3000, in the very tick whose time equals the lease's end.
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
  // Stays below the 1000 ms period, so a loop that waited one period before its first tick would
  // fail here.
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
  // The period is an hour, so an event seen within the five seconds of polling can only be the one
  // logged at once.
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
  // Declared after the log, so it is destroyed first: its destructor requests the stop and joins
  // while the log still exists.
  std::jthread loop([svc](std::stop_token stop) { run_metrics_loop(svc, 10, stop); });
  EXPECT_TRUE(eventually([&] { return log.matching("qz4_metrics").size() >= 3; }));
}

TEST(MetricsLoop, ZeroPeriodReturnsWithoutLogging) {
  CoordinatorSvc svc = test_support::make_svc(test_support::JobSpec{});
  observe::CapturedLog log;
  // A default-made stop token can never be asked to stop, so this call on the test's own thread
  // returns only because the period is zero.
  run_metrics_loop(svc, 0, std::stop_token{});
  EXPECT_THAT(log.matching("qz4_metrics"), IsEmpty());
}

}  // namespace
}  // namespace qz4::coordinator
