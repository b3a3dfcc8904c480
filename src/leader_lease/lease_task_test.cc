#include "leader_lease/lease_task.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/loop_clock_for_testing.h"
#include "core/temp_dir_for_testing.h"
#include "leader_lease/lease_for_testing.h"
#include "observe/log.h"

namespace qz4::coordinator::leader_lease {
namespace {

using namespace lease_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// --- run_loop ------------------------------------------------------------------------------

TEST(RunLoop, FirstAttemptAtOnceRenewsUnderOneTermAndStopsPromptly) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  auto gate = std::make_shared<HaGate>("me");
  std::atomic<int> attempts{0};
  LeaderLeaseEnv env;
  env.unix_time_ms = [&] {
    attempts.fetch_add(1);
    return core::unix_time_ms();
  };

  {
    // A long pause: only the first attempt can make this coordinator leader in time.
    std::jthread task([&](std::stop_token stop) {
      run_loop({path, "me", 60'000, 60'000}, gate, stop, env);
    });
    ASSERT_TRUE(eventually([&] { return gate->view().leader; }, 2s));
    EXPECT_EQ(attempts.load(), 1);
    const auto asked = std::chrono::steady_clock::now();
    task.request_stop();
    task.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
  {
    std::jthread task([&](std::stop_token stop) {
      run_loop({path, "me", 60'000, 5}, gate, stop, env);
    });
    ASSERT_TRUE(eventually([&] { return attempts.load() >= 6; }));
  }
  EXPECT_EQ(gate->view().local_term, 1u);
  EXPECT_TRUE(gate->view().leader);
  EXPECT_NE(file_text(path).find("term=1\nleader_id=me\n"), std::string::npos);
  EXPECT_FALSE(exists(path + ".update_lock"));
}

// The lease task on a test clock: its steady time moves only when the test ends one of its waits,
// and the wall clock that its attempts read moves with it, from kNow.
struct SteppedTask {
  SteppedTask(LeaderLeaseConfig config, std::shared_ptr<HaGate> gate) {
    env.unix_time_ms = [this] { return kNow + core::whole_millis(clock.now() - start); };
    env.steady = clock.loop_clock();
    task = std::jthread([this, config = std::move(config), gate = std::move(gate)](
                            std::stop_token stop) { run_loop(config, gate, stop, env); });
  }

  // Whether `gate` leads at this moment of the test clock.
  bool leads(const HaGate& gate) const {
    return gate.view().leads_at(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch())
            .count());
  }

  // Ends the task's wait and lets it run until it waits again.
  bool step() { return clock.finish_wait() && clock.next_wait().has_value(); }

  core::ManualClock clock;
  const core::ManualClock::Clock::time_point start = clock.now();
  LeaderLeaseEnv env;
  std::jthread task;  // last: stopped and joined first
};

TEST(RunLoop, FailedAttemptIsLoggedThenFences) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  put_file(path, "");
  auto gate = std::make_shared<HaGate>("me");
  HaGateTestDoor::set_for_testing(*gate, {.leader = true, .local_term = 3, .observed_term = 4});
  observe::CapturedLog log;
  const std::string line =
      "ERROR qz4_coordinator::leader_lease: leader lease tick failed; fencing mutating APIs until "
      "leadership recovers error=unsupported leader lease version lease_path=" +
      path;

  SteppedTask t({path, "me", 5000, 5}, gate);
  ASSERT_EQ(t.clock.next_wait(), t.start + 5ms);
  EXPECT_FALSE(gate->view().leader);
  // Logged before the gate changed.
  EXPECT_THAT(log.matching("leader lease tick failed"), ElementsAre(line));
  // Every failed attempt logs again.
  ASSERT_TRUE(t.step());
  ASSERT_TRUE(t.step());
  EXPECT_THAT(log.matching("leader lease tick failed"), ElementsAre(line, line, line));
  EXPECT_EQ(gate->view().local_term, 3u);
  EXPECT_EQ(gate->view().observed_term, 4u);
  EXPECT_EQ(file_text(path), "");
}

// With a lifetime shorter than the pause the lease is gone long before the next attempt; the
// flag must drop when it runs out, since another coordinator may take over from then on.
TEST(RunLoop, LeadershipEndsWhenOwnLeaseRunsOutBeforeTheNextAttempt) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  auto gate = std::make_shared<HaGate>("me");
  observe::CapturedLog log;

  SteppedTask t({path, "me", 0, 1500}, gate);
  // The lease of 1 ms is waited out, not the pause.
  ASSERT_EQ(t.clock.next_wait(), t.start + 1ms);
  EXPECT_TRUE(t.leads(*gate));
  EXPECT_EQ(gate->view().local_term, 1u);
  ASSERT_TRUE(t.clock.finish_wait());
  ASSERT_EQ(t.clock.next_wait(), t.start + 1500ms);
  EXPECT_FALSE(gate->view().leader);
  EXPECT_EQ(gate->view().local_term, 1u);
  // The next attempt finds its own 1 ms lease expired and takes it over.
  ASSERT_TRUE(t.step());
  EXPECT_EQ(gate->view().local_term, 2u);
  t.task.request_stop();
  t.task.join();
  EXPECT_TRUE(log.matching("leader lease").empty());
}

// A leadership that ends without a renewal is named once, at WARN, with its reason and the lease:
// here a lifetime shorter than the pause between attempts.
TEST(RunLoop, LeadershipThatRunsOutIsLoggedOnce) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  auto gate = std::make_shared<HaGate>("me");
  observe::CapturedLog log;
  SteppedTask t({path, "me", 300, 5000}, gate);
  ASSERT_EQ(t.clock.next_wait(), t.start + 300ms);
  EXPECT_TRUE(t.leads(*gate));
  EXPECT_TRUE(log.matching("leadership ended").empty());
  ASSERT_TRUE(t.step());
  EXPECT_FALSE(gate->view().leader);
  EXPECT_THAT(log.matching("leadership ended"),
              ElementsAre(" WARN qz4_coordinator::leader_lease: leadership ended without a "
                          "renewal; mutating APIs fenced reason=\"the lease's lifetime passed "
                          "before its next renewal\" term=1 lease_path=" +
                          path));
}

// A process stopped while it holds the lease's directory lock (an attempt or a save's check of a
// coordinator of any layout) holds every renewal off: the leader's lifetime ends with the locks
// busy, which is named once however many attempts find them busy, and the lease is taken again
// once the holder lets go.
TEST(RunLoop, LeadershipEndedByBusyLocksIsNamedOnce) {
  core::TempDirForTesting dir;
  fs::create_directories(dir.sub("ha"));
  const std::string path = dir.sub("ha/h.leader_lease");
  auto gate = std::make_shared<HaGate>("me");
  observe::CapturedLog log;
  SteppedTask t({path, "me", 300, 50}, gate);
  ASSERT_TRUE(t.clock.next_wait());
  ASSERT_TRUE(t.leads(*gate));

  const int held = ::open(dir.sub("ha").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string before = file_text(path);
  for (int attempts = 0; t.leads(*gate); ++attempts) {
    ASSERT_LT(attempts, 10);
    ASSERT_TRUE(t.step());
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.step());  // more attempts find the locks busy
  EXPECT_EQ(file_text(path), before);
  EXPECT_THAT(log.matching("leadership ended"),
              ElementsAre(HasSubstr("reason=\"the lease's locks stayed busy until the lease's "
                                    "lifetime passed")));
  ::close(held);
  ASSERT_TRUE(t.step());
  EXPECT_TRUE(t.leads(*gate));
  EXPECT_EQ(gate->view().local_term, 2u);
  EXPECT_THAT(log.matching("leadership ended"), SizeIs(1));
}

// Every attempt of the task that begins a new holding says so once at INFO, with its term and the
// lease it replaced ("none" and 0 where there was no lease file); renewals say nothing.
TEST(RunLoop, EveryNewHoldingIsLoggedOnceWithTheLeaseItReplaced) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("lease");
  auto gate = std::make_shared<HaGate>("me");
  observe::CapturedLog log;
  const auto run_with_renewals = [&](std::uint64_t term) {
    SteppedTask t({path, "me", 60'000, 5}, gate);
    ASSERT_TRUE(t.clock.next_wait());
    EXPECT_TRUE(t.leads(*gate));
    EXPECT_EQ(gate->view().local_term, term);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.step());  // renewals
    EXPECT_TRUE(t.leads(*gate));
  };
  run_with_renewals(1);
  // Another coordinator's lease that has long expired: taken over under the next term.
  put_file(path, lease_text(4, "other", 1));
  run_with_renewals(5);
  const std::string began =
      " INFO qz4_coordinator::leader_lease: leadership began; mutating APIs open ";
  EXPECT_THAT(
      log.matching("leadership began"),
      ElementsAre(began + "term=1 previous_leader_id=\"none\" previous_term=0 lease_path=" + path,
                  began +
                      "term=5 previous_leader_id=\"other\" previous_term=4 "
                      "lease_path=" +
                      path));
}

}  // namespace
}  // namespace qz4::coordinator::leader_lease
