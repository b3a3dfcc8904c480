#include "durable/write_fences.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/temp_dir_for_testing.h"
#include "durable/lease_for_testing.h"
#include "durable/lease_log_file.h"

namespace qz4::coordinator::leader_lease {
namespace {

using namespace lease_testing;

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
    {
      // A lease-log append checks the same, except the state a document was built from.
      const auto appends =
          check_lease_for_append({path, "me", 5000, 1000}, gate, env_at(kNow, ops));
      if (c.want.empty() || c.want.starts_with("the snapshot holds")) {
        EXPECT_TRUE(appends.has_value()) << appends.error();
      } else {
        ASSERT_FALSE(appends.has_value());
        EXPECT_EQ(appends.error(), "not leader for lease log append (self_id=me, local_term=3): " +
                                       with_path(c.want, path));
      }
    }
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

// A lease-log append held back until another coordinator took the lease over writes nothing and
// fails: its check runs under the lease's locks right before the bytes go to the file.
TEST(CheckLeaseForAppend, AppendHeldBackPastATakeoverWritesNothing) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate),
                        std::chrono::steady_clock::now() + 1h);
  auto opened = FileLeaseLog::open(dir.sub("job.log"), "h");
  ASSERT_TRUE(opened) << opened.error();
  opened->log->set_append_fence([&] {
    // Held back here until the lease ran out and the other coordinator took it over.
    EXPECT_EQ(describe(tick_once({path, "b", 5000, 1000}, env_at(kNow + 5000))), "leader 2");
    return check_lease_for_append(me, gate, env_at(kNow + 5000));
  });
  const auto appended = opened->log->append_completed(0, 10);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(),
            "not leader for lease log append (self_id=me, local_term=1): the leader lease names b "
            "under term 2");
  EXPECT_EQ(file_text(dir.sub("job.log")), "H v1 h\n");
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

  // Held until the lease runs out.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  started = Clock::now();
  const auto held = check_lease_for_write(me, gate, 1, gate.view().holding, env_at(kNow + 100));
  ASSERT_FALSE(held.has_value());
  const auto waited = Clock::now() - started;
  EXPECT_EQ(held.error(),
            "write fence refused the snapshot rename (self_id=me, local_term=1): the leader "
            "lease's lock was held by another attempt while this lease lasted");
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
