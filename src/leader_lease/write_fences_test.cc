#include "leader_lease/write_fences.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/temp_dir_for_testing.h"
#include "durable/lease_log_file.h"
#include "leader_lease/lease_for_testing.h"
#include "leader_lease/lease_task.h"
#include "observe/log.h"

namespace qz4::coordinator::leader_lease {
namespace {

using namespace lease_testing;
using ::testing::IsEmpty;

// --- the check right before a save's rename ------------------------------------------------------

TEST(CheckLeaseForWrite, OnlyTheHolderOfTheCurrentUnexpiredLeaseUnderItsTerm) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::string name;
    std::optional<std::string> lease;         // the file's text; none: no file
    bool leads;                               // by the monotonic clock
    int flock_err;                            // 0: the lease's lock works
    std::string want;                         // "" for success, else the refusal after the prefix
    std::uint64_t write_term = 3;             // the term the document was built under
    std::uint64_t holding = 1;                // the holding the document's state was loaded in
    std::uint64_t written_expiry = kNow + 1;  // the expiry this process last wrote
  };
  const std::string holder = lease_text(3, "me", kNow + 1);
  const Case cases[] = {
      {"own lease", holder, true, 0, ""},
      {"state of an older term", holder, true, 0, "the snapshot holds the state of term 2", 2},
      // The lease file was removed and the terms started again from 1.
      {"state of a newer term", holder, true, 0, "", 7},
      {"state of an earlier holding", holder, true, 0,
       "the snapshot holds state loaded before this coordinator's holding 1 of the lease began", 3,
       0},
      // Another process renews under the same id.
      {"own id and term, another's expiry", lease_text(3, "me", kNow + 5000), true, 0,
       "the leader lease under this coordinator's id expires at " + std::to_string(kNow + 5000) +
           ", which it did not write: another coordinator uses the leader id me"},
      {"another holder", lease_text(4, "b", kNow + 5000), true, 0,
       "the leader lease names b under term 4"},
      {"own id under another term", lease_text(4, "me", kNow + 5000), true, 0,
       "the leader lease names me under term 4"},
      {"expired", lease_text(3, "me", kNow), true, 0,
       "the leader lease expired at " + std::to_string(kNow) + " (now " + std::to_string(kNow) +
           ")",
       3, 1, kNow},
      {"no lease", std::nullopt, true, 0, "no leader lease at {lease}"},
      {"unreadable", std::string("junk\n"), true, 0, "invalid leader lease line: junk"},
      {"lifetime over", holder, false, 0, "this coordinator does not lead now"},
      {"lock refused by the file system", holder, true, ENOLCK, ""},
      {"lock failed", holder, true, EIO,
       "failed to lock the leader lease at {lease}.lock: " +
           core::IoError::from_errno(EIO).to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("ha/h.leader_lease");
    fs::create_directories(dir.sub("ha"));
    if (c.lease) put_file(path, *c.lease);
    FaultFileOps ops;
    if (c.flock_err != 0) ops.fail(FaultFileOps::Op::kFlock, c.flock_err, path + ".lock");
    HaGate gate("me");
    HaGateTestDoor::set_for_testing(
        gate, {.holding = 1, .written_term = 3, .written_expiry = c.written_expiry});
    apply_outcome_to_gate(gate, Leader{3}, c.leads ? Clock::now() + 1h : Clock::now() - 1ms);
    const auto held = check_lease_for_write({path, "me", 5000, 1000}, gate, c.write_term, c.holding,
                                            env_at(kNow, ops));
    if (c.want.empty()) {
      EXPECT_TRUE(held.has_value()) << held.error();
      continue;
    }
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), "write fence refused the snapshot rename (self_id=me, local_term=3): " +
                                with_path(c.want, path));
  }
}

// A lease-log append goes on only while this coordinator leads in the holding its job state was
// loaded in, as the gate alone says. One refused while it does not lead ends the holding it led:
// the renewal after it, of the lease as written, leads a new holding, in which neither state
// loaded before nor a save of it may write.
TEST(CheckLeaseForAppend, AdmitsTheLoadedHoldingWhileLeadingAndEndsAHoldingItDoesNotLead) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  auto lead = [&](std::uint64_t now) {
    const auto result = tick_once(me, env_at(now), &gate);
    apply_outcome_to_gate(gate, result, std::chrono::steady_clock::now() + 1h);
    return describe(result);
  };
  const std::string refused = "not leader for lease log append (self_id=me, local_term=1): ";
  auto check = [&](std::uint64_t loaded_holding) {
    const auto checked = check_lease_for_append(gate, loaded_holding, 3, 3);
    return checked ? std::string("admitted") : checked.error().text;
  };
  ASSERT_EQ(lead(kNow), "leader 1");
  EXPECT_EQ(check(1), "admitted");
  EXPECT_EQ(check(0), refused +
                          "the job state was loaded before this coordinator's holding 1 of the "
                          "lease began");
  EXPECT_EQ(gate.view().holding, 1u);

  // An attempt failed: the lease file still holds this coordinator's lease as it wrote it.
  apply_outcome_to_gate(gate, std::unexpected(core::Error("disk")),
                        std::chrono::steady_clock::now());
  EXPECT_EQ(check(1), refused + "this coordinator does not lead now");
  EXPECT_EQ(check(1), refused + "this coordinator does not lead now");
  EXPECT_FALSE(gate.view().leader);
  EXPECT_EQ(gate.view().holding, 2u);

  ASSERT_EQ(lead(kNow + 1000), "leader 1 renewed");
  EXPECT_TRUE(gate.leads_now());
  EXPECT_EQ(gate.view().holding, 2u);
  EXPECT_EQ(check(1), refused +
                          "the job state was loaded before this coordinator's holding 2 of the "
                          "lease began");
  EXPECT_EQ(check(2), "admitted");
  const auto saved = check_lease_for_write(me, gate, 1, 1, env_at(kNow + 1000));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(),
            "write fence refused the snapshot rename (self_id=me, local_term=1): the snapshot "
            "holds state loaded before this coordinator's holding 2 of the lease began");
  EXPECT_TRUE(check_lease_for_write(me, gate, 1, 2, env_at(kNow + 1000)).has_value());
}

// A gate of `me` that leads after one real lease attempt, as the lease task will go on from.
std::shared_ptr<HaGate> leading_gate(const LeaderLeaseConfig& me) {
  auto gate = std::make_shared<HaGate>(me.leader_id);
  apply_outcome_to_gate(*gate, tick_once(me, env_at(core::unix_time_ms()), gate.get()),
                        lease_runs_out(std::chrono::steady_clock::now(), me.ttl_ms));
  EXPECT_TRUE(gate->leads_now());
  return gate;
}

// Runs the lease task for `me` on `gate` while `work` runs on another thread, for `how_long`;
// returns the log lines in which a leadership ended.
std::vector<std::string> leadership_ends_while(const LeaderLeaseConfig& me,
                                               const std::shared_ptr<HaGate>& gate,
                                               std::chrono::milliseconds how_long,
                                               const std::function<void()>& work) {
  observe::CapturedLog log;
  {
    std::jthread task([&](std::stop_token stop) { run_loop(me, gate, stop); });
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) work();
  }
  return log.matching("leadership ended");
}

// A coordinator that does not lead refuses at once, naming that, even while its lease's
// lifetime has not run out and another process holds the locks: it waits for nothing, and holds
// no turn that its own renewal may need.
TEST(CheckLeaseForWrite, ACoordinatorThatDoesNotLeadRefusesAtOnce) {
  using Clock = std::chrono::steady_clock;
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 1500, 300};
  HaGate gate("me");
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate), Clock::now() + 1h);
  gate.lapse();
  const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto started = Clock::now();
  const auto held = check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 100));
  const auto waited = Clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(),
            "write fence refused the snapshot rename (self_id=me, local_term=1): this "
            "coordinator does not lead now");
  EXPECT_LT(waited, 100ms);
}

// Appends back to back, each as slow as a sync on a network disk, take none of the lease's locks:
// every renewal of the lease task beside them goes through.
TEST(CheckLeaseForAppend, BackToBackSlowAppendsLeaveEveryRenewalThrough) {
  core::TempDirForTesting dir;
  const LeaderLeaseConfig me{dir.sub("ha/h.leader_lease"), "me", 1000, 100};
  const auto gate = leading_gate(me);
  FaultFileOps ops;
  ops.slow(FaultFileOps::Op::kFsync, 150ms, "job.log");
  auto opened = FileLeaseLog::open(dir.sub("job.log"), "h", ops);
  ASSERT_TRUE(opened) << opened.error();
  const std::uint64_t holding = gate->view().holding;
  opened->log->set_append_fence(
      [&](std::uint64_t load) { return check_lease_for_append(*gate, holding, load, 0); });
  std::uint64_t cursor = 0;
  const auto ends = leadership_ends_while(me, gate, 2s, [&] {
    const auto appended = opened->log->append_progress(0, 1'000'000, ++cursor);
    EXPECT_TRUE(appended) << appended.error().text;
  });
  EXPECT_THAT(ends, IsEmpty());
  EXPECT_TRUE(gate->leads_now());
  EXPECT_EQ(gate->view().holding, holding);
}

// Saves' checks back to back, each holding the lease's locks as long as a slow rename, take turns
// with the renewals of their own process: none of those waits on flock for its own process.
TEST(CheckLeaseForWrite, BackToBackSlowSavesTakeTurnsWithTheRenewals) {
  core::TempDirForTesting dir;
  const LeaderLeaseConfig me{dir.sub("ha/h.leader_lease"), "me", 1000, 100};
  const auto gate = leading_gate(me);
  const std::uint64_t holding = gate->view().holding;
  int saves = 0;
  const auto ends = leadership_ends_while(me, gate, 2s, [&] {
    const auto held = check_lease_for_write(me, *gate, 1, holding);
    EXPECT_TRUE(held.has_value()) << held.error();
    if (held) ++saves;
    std::this_thread::sleep_for(150ms);
  });
  EXPECT_THAT(ends, IsEmpty());
  EXPECT_TRUE(gate->leads_now());
  EXPECT_GE(saves, 5);
}

// While the check's hold lives no lease attempt can write: a takeover attempt meanwhile gives up
// after a short wait and writes nothing, and the next one takes over.
TEST(CheckLeaseForWrite, HoldKeepsLeaseWritersOut) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate),
                        std::chrono::steady_clock::now() + 1h);
  auto held = check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 1000));
  ASSERT_TRUE(held.has_value()) << held.error();

  // Five seconds later the lease has expired for the other coordinator.
  const LeaderLeaseConfig other{path, "b", 5000, 1000};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(tick_once(other, env_at(kNow + 5000))),
            "follower me/1/" + std::to_string(kNow + 5000));
  // A bounded wait, not the hold's life.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(file_text(path), lease_text(1, "me", kNow + 5000));
  held->reset();
  EXPECT_EQ(describe(tick_once(other, env_at(kNow + 5000))), "leader 2");
  EXPECT_FALSE(exists(path + ".update_lock"));
}

// The save's check waits for the lease's lock as long as this coordinator leads: a renewal that
// holds it through slow syncs delays a save but does not fail it. A lock that another process
// holds and never gives back (it was stopped inside its window) refuses once the lease has run
// out, and a renewal meanwhile only reads after a short wait, keeping its valid lease.
TEST(CheckLeaseForWrite, BusyLockIsWaitedForWhileThisCoordinatorLeads) {
  using Clock = std::chrono::steady_clock;
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 1500, 300};
  HaGate gate("me");
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate), Clock::now() + 400ms);
  const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // Given back after 200 ms, well past the old bound of a tenth of the lifetime.
  auto started = Clock::now();
  {
    std::jthread release([fd] {
      std::this_thread::sleep_for(200ms);
      ::flock(fd, LOCK_UN);
    });
    const auto held = check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 100));
    EXPECT_TRUE(held.has_value()) << held.error();
    EXPECT_GE(Clock::now() - started, 200ms);
  }

  // Held until the lease runs out: the leadership's end is why the save may not land.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  started = Clock::now();
  const auto held = check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 100));
  ASSERT_FALSE(held.has_value());
  const auto waited = Clock::now() - started;
  EXPECT_EQ(held.error(),
            "write fence refused the snapshot rename (self_id=me, local_term=1): this "
            "coordinator does not lead now");
  EXPECT_LT(waited, 1s);

  // The renewal finds the lock busy: nothing is written, the valid lease keeps leading.
  started = Clock::now();
  const auto renewal = tick_once(me, env_at(kNow + 300), &gate);
  EXPECT_EQ(describe(renewal), "follower me/1/" + std::to_string(kNow + 1500));
  EXPECT_LT(Clock::now() - started, 1s);
  ::close(fd);
  EXPECT_EQ(describe(tick_once(me, env_at(kNow + 600), &gate)), "leader 1 renewed");
  EXPECT_EQ(file_text(path), lease_text(1, "me", kNow + 2100));
  EXPECT_FALSE(exists(path + ".update_lock"));
  // A coordinator that does not lead refuses at once, without waiting for anything.
  apply_outcome_to_gate(gate, Follower{}, Clock::now());
  started = Clock::now();
  EXPECT_FALSE(check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 700)));
  EXPECT_LT(Clock::now() - started, 100ms);
}

}  // namespace
}  // namespace qz4::coordinator::leader_lease
