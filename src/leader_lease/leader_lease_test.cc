#include "leader_lease/leader_lease.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/temp_dir_for_testing.h"
#include "leader_lease/lease_for_testing.h"

namespace qz4::coordinator::leader_lease {
namespace {

using namespace lease_testing;
using ::testing::ElementsAre;

// --- tick_once -----------------------------------------------------------------------------

TEST(TickOnce, DecidesFromTheLeaseAndTheClock) {
  struct Case {
    const char* name;
    std::optional<std::string> lease;  // before the attempt; nullopt: no file
    bool busy;                         // another process holds the lease's lock
    std::uint64_t ttl_ms;
    std::string leader_id;
    std::string expect;
    std::optional<std::string> lease_after;  // nullopt: no file
  };
  const std::string other = lease_text(4, "other", kNow + 1);
  const std::string garbage = "v=1\ngarbage\n";
  const Case cases[] = {
      {"no lease: first acquire", std::nullopt, false, 5000, "me", "leader 1",
       lease_text(1, "me", kNow + 5000)},
      {"own unexpired lease: renew under the same term", lease_text(7, "me", kNow + 1), false, 5000,
       "me", "leader 7", lease_text(7, "me", kNow + 5000)},
      {"other's unexpired lease: follow", other, false, 5000, "me",
       "follower other/4/" + std::to_string(kNow + 1), other},
      {"ids compare byte for byte", lease_text(4, "Me", kNow + 1), false, 5000, "me",
       "follower Me/4/" + std::to_string(kNow + 1), lease_text(4, "Me", kNow + 1)},
      {"expiry equal to now: take over", lease_text(4, "other", kNow), false, 5000, "me",
       "leader 5", lease_text(5, "me", kNow + 5000)},
      {"own expired lease: take over, not renew", lease_text(9, "me", kNow - 1), false, 5000, "me",
       "leader 10", lease_text(10, "me", kNow + 5000)},
      {"largest term is taken over with itself", lease_text(kMax, "other", 0), false, 5000, "me",
       "leader 18446744073709551615", lease_text(kMax, "me", kNow + 5000)},
      {"expiry saturates", std::nullopt, false, kMax, "me", "leader 1", lease_text(1, "me", kMax)},
      {"ttl 0 is 1 ms", std::nullopt, false, 0, "me", "leader 1", lease_text(1, "me", kNow + 1)},
      {"empty leader id acquires and renews", lease_text(2, "", kNow + 1), false, 5000, "",
       "leader 2", lease_text(2, "", kNow + 5000)},
      {"malformed lease is never rewritten", garbage, false, 5000, "me",
       "error: invalid leader lease line: garbage", garbage},
      {"busy lock, other's lease: follow", other, true, 5000, "me",
       "follower other/4/" + std::to_string(kNow + 1), other},
      {"busy lock, own valid lease: still follow", lease_text(7, "me", kNow + 1), true, 5000, "me",
       "follower me/7/" + std::to_string(kNow + 1), lease_text(7, "me", kNow + 1)},
      {"busy lock, expired lease: no takeover", lease_text(7, "other", 0), true, 5000, "me",
       "follower other/7/0", lease_text(7, "other", 0)},
      {"busy lock, no lease: follow none", std::nullopt, true, 5000, "me", "follower none",
       std::nullopt},
      {"busy lock, malformed lease: fail", "", true, 5000, "me",
       "error: unsupported leader lease version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("lease");
    const std::string lock = path + ".update_lock";
    if (c.lease) put_file(path, *c.lease);
    // Another coordinator's attempt holds the lease's lock.
    const int lock_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock_fd, 0);
    if (c.busy) {
      ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    }

    const LeaderLeaseConfig config{path, c.leader_id, c.ttl_ms, 1000};
    EXPECT_EQ(describe(tick_once(config, env_at(kNow))), c.expect);
    ::close(lock_fd);

    if (c.lease_after) {
      EXPECT_EQ(file_text(path), *c.lease_after);
    } else {
      EXPECT_FALSE(exists(path));
    }
    EXPECT_FALSE(exists(lock));
    EXPECT_FALSE(exists(path + ".tmp"));
  }
}

TEST(TickOnce, CreatesMissingDirectoriesAndFilesWithTheirModes) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("a/b/c/lease");
  const mode_t old_mask = ::umask(0);
  const auto result = tick_once({path, "me", 5000, 1000}, env_at(kNow));
  ::umask(old_mask);
  EXPECT_EQ(describe(result), "leader 1");
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(fs::status(dir.sub(sub)).permissions(), fs::perms::all) << sub;
  }
  const auto file_perms = fs::status(path).permissions();
  EXPECT_EQ(file_perms, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read |
                            fs::perms::others_write);
}

TEST(TickOnce, FailuresLeaveThePreviousLeaseAndReleaseTheLock) {
  using Op = FaultFileOps::Op;
  struct Case {
    const char* name;
    Op op;
    int err;
    const char* path_part;  // appended to the lease path; "!dir" for the parent directory
    std::string expect;
    bool lock_left;
  };
  const Case cases[] = {
      {"parent directory cannot be made", Op::kMkdir, EACCES, "!dir",
       "error: cannot create the directory of the leader lease {lease}: Permission denied (os "
       "error 13)",
       false},
      {"lock cannot be created", Op::kOpen, EROFS, ".update_lock",
       "error: cannot create the leader lease's update lock {lease}.update_lock: Read-only file "
       "system (os error 30)",
       false},
      // Found by the first read, before any lock is taken.
      {"lease cannot be read", Op::kRead, EIO, "",
       "error: failed reading {lease} <- Input/output error (os error 5)", false},
      {"lease metadata fails", Op::kStat, ESTALE, "",
       "error: failed reading {lease} <- Stale file handle (os error 116)", false},
      {"temporary file cannot be opened", Op::kOpen, ENOSPC, ".tmp",
       "error: No space left on device (os error 28)", false},
      {"write fails", Op::kWrite, EIO, ".tmp", "error: Input/output error (os error 5)", false},
      {"close reports a deferred write error", Op::kClose, EDQUOT, ".tmp",
       "error: Disk quota exceeded (os error 122)", false},
      {"rename fails", Op::kRename, EXDEV, ".tmp", "error: Invalid cross-device link (os error 18)",
       false},
      // Removing the lock is best effort: the outcome stands and the file stays behind.
      {"lock cannot be removed", Op::kUnlink, EPERM, ".update_lock", "leader 4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    const bool dir_fault = std::string(c.path_part) == "!dir";
    // The directory case starts without the directory; the others hold an expired lease of
    // another holder, which a successful attempt would take over under term 4.
    const std::string path = dir.sub(dir_fault ? "ha/lease" : "lease");
    const std::string before = lease_text(3, "other", kNow - 1);
    if (!dir_fault) put_file(path, before);

    FaultFileOps ops;
    ops.fail(c.op, c.err, dir_fault ? dir.sub("ha") : path + c.path_part);
    EXPECT_EQ(describe(tick_once({path, "me", 5000, 1000}, env_at(kNow, ops))),
              with_path(c.expect, path));

    if (dir_fault) {
      EXPECT_FALSE(exists(dir.sub("ha")));
    } else if (c.expect.starts_with("error")) {
      EXPECT_EQ(file_text(path), before);
    }
    EXPECT_EQ(exists(path + ".update_lock"), c.lock_left);
  }
}

// One attempt with `ops`, given at most five seconds: an attempt held by a FIFO at `fifo` is let
// go (a peer opens and closes the FIFO, so that the attempt's open returns and its read or write
// ends at once) and reported as such rather than hang the test.
std::string attempt_within_seconds(const LeaderLeaseConfig& config, core::FileOps& ops,
                                   const std::string& fifo) {
  auto attempt = std::async(std::launch::async,
                            [&] { return describe(tick_once(config, env_at(kNow, ops))); });
  if (attempt.wait_for(5s) == std::future_status::ready) return attempt.get();
  // A write to a FIFO without a reader fails with EPIPE instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  const int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (peer >= 0) ::close(peer);
  (void)attempt.get();
  return "held by the FIFO at " + fifo;
}

// A FIFO, a directory or a device at one of the lease's files would hold an attempt for ever (a
// FIFO opened, under the lease's locks, which every coordinator whose lease lies in the same
// directory waits for) or fail it with a bare error that names no file, or pass for another
// attempt's update lock for good. The attempt fails at once and names the file; a FIFO at the
// update lock is removed like any dead attempt's lock where the lease's locks are held.
TEST(TickOnce, AFileOfAnotherKindFailsTheAttemptAtOnceAndIsNamed) {
  struct Case {
    std::string name;
    std::string suffix;  // of the lease path: where the file of another kind stands
    bool fifo;           // else a directory
    bool flock_refused;  // the file system does no flock: the update lock is not under the locks
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"lease FIFO", "", true, false,
       "error: failed reading {lease} <- not a regular file: a FIFO"},
      {"lease directory", "", false, false,
       "error: failed reading {lease} <- Is a directory (os error 21)"},
      {"temporary FIFO", ".tmp", true, false,
       "error: leader lease file {lease}.tmp is not a regular file: a FIFO"},
      {"temporary directory", ".tmp", false, false,
       "error: leader lease file {lease}.tmp is not a regular file: a directory"},
      {"lock file FIFO", ".lock", true, false,
       "error: failed to lock the leader lease at {lease}.lock: not a regular file: a FIFO"},
      {"lock file directory", ".lock", false, false,
       "error: failed to lock the leader lease at {lease}.lock: Is a directory (os error 21)"},
      {"update lock directory", ".update_lock", false, false,
       "error: leader lease file {lease}.update_lock is not a regular file: a directory"},
      {"update lock directory, no flock", ".update_lock", false, true,
       "error: leader lease file {lease}.update_lock is not a regular file: a directory"},
      {"update lock FIFO, no flock", ".update_lock", true, true,
       "error: leader lease file {lease}.update_lock is not a regular file: a FIFO"},
      {"update lock FIFO under the locks: a dead attempt's", ".update_lock", true, false,
       "leader 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("ha/lease");
    const std::string before = lease_text(3, "other", kNow - 1);
    // An expired lease of another holder, which a successful attempt takes over under term 4.
    if (!c.suffix.empty()) put_file(path, before);
    fs::create_directories(dir.sub("ha"));
    const std::string odd = path + c.suffix;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(odd.c_str(), 0666), 0);
    } else {
      fs::create_directories(odd);
    }
    FaultFileOps ops;
    if (c.flock_refused) ops.fail(FaultFileOps::Op::kFlock, ENOLCK);
    EXPECT_EQ(attempt_within_seconds({path, "me", 5000, 1000}, ops, odd),
              with_path(c.expect, path));
    if (!c.suffix.empty() && c.expect.starts_with("error")) {
      EXPECT_EQ(file_text(path), before);
    }
  }
}

// An update lock that no attempt can hold any more and that cannot be removed fails every attempt
// and is named, instead of passing for another attempt's lock for good.
TEST(TickOnce, AnUpdateLockThatCannotBeRemovedIsNamed) {
  for (const bool flock_refused : {false, true}) {
    SCOPED_TRACE(flock_refused ? "stale, no flock" : "under the locks");
    core::TempDirForTesting dir;
    const std::string path = dir.sub("ha/lease");
    put_file(path + ".update_lock", "");
    // Older than any stale age, for the case without flock.
    const timespec old_times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".update_lock").c_str(), old_times, 0), 0);
    FaultFileOps ops;
    if (flock_refused) ops.fail(FaultFileOps::Op::kFlock, ENOLCK);
    ops.fail(FaultFileOps::Op::kUnlink, EPERM, path + ".update_lock");
    EXPECT_EQ(describe(tick_once({path, "me", 5000, 1000}, env_at(kNow, ops))),
              "error: cannot remove the leader lease's update lock " + path +
                  ".update_lock, which no attempt holds any more: Operation not permitted (os "
                  "error 1)");
    EXPECT_FALSE(exists(path));
  }
}

TEST(TickOnce, LeaseLifecycleAcrossTwoCoordinators) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/job.leader_lease");
  const LeaderLeaseConfig a{path, "a", 5000, 1000};
  const LeaderLeaseConfig b{path, "b", 5000, 1000};
  HaGate gate_a("a");
  HaGate gate_b("b");
  auto step = [](const LeaderLeaseConfig& cfg, HaGate& gate, std::uint64_t now) {
    const auto started = std::chrono::steady_clock::now();
    auto r = tick_once(cfg, env_at(now), &gate);
    apply_outcome_to_gate(gate, r, lease_runs_out(started, cfg.ttl_ms));
    return describe(r);
  };
  auto gate_state = [](const HaGate& g) {
    return std::to_string(g.view().local_term) + "/" + std::to_string(g.view().observed_term) +
           "/" + (g.view().leader ? "leader" : "follower");
  };

  EXPECT_EQ(step(a, gate_a, kNow), "leader 1");
  EXPECT_EQ(step(b, gate_b, kNow + 1000), "follower a/1/" + std::to_string(kNow + 5000));
  EXPECT_EQ(gate_b.view().observed_term, 1u);
  EXPECT_EQ(step(a, gate_a, kNow + 2000), "leader 1 renewed");
  // a stops renewing; b takes over at the exact expiry.
  EXPECT_EQ(step(b, gate_b, kNow + 7000), "leader 2");
  EXPECT_EQ(step(a, gate_a, kNow + 7001), "follower b/2/" + std::to_string(kNow + 12000));
  EXPECT_EQ(gate_state(gate_a), "1/2/follower");
  EXPECT_EQ(gate_state(gate_b), "2/2/leader");

  // With the lease file gone the terms start again at 1.
  fs::remove(path);
  EXPECT_EQ(step(a, gate_a, kNow + 7002), "leader 1");
  EXPECT_EQ(gate_state(gate_a), "1/1/leader");
  EXPECT_EQ(step(b, gate_b, kNow + 7003), "follower a/1/" + std::to_string(kNow + 12002));
  EXPECT_EQ(gate_state(gate_b), "2/1/follower");
}

// A write whose directory sync failed after the rename still left this process's lease in the
// file: the attempt fails, and the next one renews that lease rather than take it for another's.
TEST(TickOnce, LeaseRenamedBeforeAFailedDirectorySyncIsStillOwn) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig config{path, "me", 5000, 1000};
  HaGate gate("me");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow), &gate)), "leader 1");
  FaultFileOps ops;
  ops.fail_exactly(FaultFileOps::Op::kFsync, EIO, dir.sub("ha"), 1, 1);
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 100, ops), &gate)),
            "error: " + core::IoError::from_errno(EIO).to_string());
  EXPECT_EQ(file_text(path), lease_text(1, "me", kNow + 5100));
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 200), &gate)), "leader 1 renewed");
}

// Passes every call on, and at each sync of a directory notes whether the lease's lock file is
// locked, through a descriptor of its own, as another coordinator would find it.
class LockSeenAtDirectorySync : public FaultFileOps {
 public:
  explicit LockSeenAtDirectorySync(std::string lock) : lock_(std::move(lock)) {}
  std::expected<void, core::IoError> fsync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      const int other = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC);
      locked_.push_back(other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0);
      if (other >= 0) ::close(other);
    }
    return FaultFileOps::fsync(fd);
  }
  const std::vector<bool>& locked() const { return locked_; }

 private:
  std::string lock_;
  std::vector<bool> locked_;
};

// A renewal holds the lease's locks for its decision and its rename: the directory's sync, which
// another coordinator's attempt would otherwise wait behind on a slow disk, comes once they are
// let go, and before the attempt's outcome is known.
TEST(TickOnce, DirectorySyncComesAfterTheLocksAreLetGo) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig config{path, "me", 5000, 1000};
  HaGate gate("me");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow), &gate)), "leader 1");
  LockSeenAtDirectorySync ops(path + ".lock");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 100, ops), &gate)), "leader 1 renewed");
  EXPECT_THAT(ops.locked(), ElementsAre(false));
  EXPECT_THAT(ops.sync_order(),
              ElementsAre("fsync " + path + ".tmp", "rename " + path + ".tmp -> " + path,
                          "fsync " + dir.sub("ha")));
}

// A holding goes on only while the lease file holds what this process last wrote. A second
// process under the same id (two containers given one host name, each process id 1) takes the
// lease of the first as a new holding when it starts, as a restart under the id of a dead process
// must; the first then refuses to go on under an expiry it did not write, and takes over only
// once the lease has expired.
TEST(TickOnce, OneLeaderPerLeaderId) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig config{path, "me", 5000, 1000};
  HaGate first("me");
  HaGate second("me");
  // How an attempt fails that finds the other process's lease under its id.
  auto shared_id = [](std::uint64_t term, std::uint64_t expiry) {
    return "error: the leader lease names this coordinator's id me under term " +
           std::to_string(term) + " with an expiry of " + std::to_string(expiry) +
           " that it did not write: another coordinator uses the leader id me; leader ids must "
           "be unique";
  };
  EXPECT_EQ(describe(tick_once(config, env_at(kNow), &first)), "leader 1");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 100), &first)), "leader 1 renewed");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 200), &second)), "leader 1");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 300), &first)), shared_id(1, kNow + 5200));
  EXPECT_EQ(file_text(path), lease_text(1, "me", kNow + 5200));
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 400), &second)), "leader 1 renewed");
  // Once the other stops renewing, the lease expires and is taken over.
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 5400), &first)), "leader 2");
  EXPECT_EQ(describe(tick_once(config, env_at(kNow + 5500), &second)), shared_id(2, kNow + 10400));
}

// --- the gate ------------------------------------------------------------------------------

TEST(ApplyOutcomeToGate, UpdatesOnlyWhatEachResultKnows) {
  struct Case {
    const char* name;
    AttemptResult result;
    std::uint64_t local, observed;
    bool leader;
    std::uint64_t holding;
  };
  // Every case starts from local 5, observed 6, leader in holding 3, having written the lease of
  // term 5 that expires at 77.
  const Case cases[] = {
      // The attempt itself began the new holding, under the lease's lock.
      {"leader", Leader{9}, 9, 9, true, 4},
      {"leader under a lower term", Leader{1}, 1, 1, true, 4},
      {"renewal", Leader{5, true}, 5, 5, true, 3},
      {"follower with a record", Follower{LeaderLeaseRecord{"x", 7, 0}}, 5, 7, false, 3},
      {"follower without a record", Follower{}, 5, 6, false, 3},
      // The locks were busy and the lease read is still the one this coordinator wrote.
      {"follower with its own lease", Follower{LeaderLeaseRecord{"me", 5, 77}}, 5, 5, true, 3},
      {"follower with its id under another term", Follower{LeaderLeaseRecord{"me", 4, 77}}, 5, 4,
       false, 3},
      // Another process renews under the same id.
      {"follower with its id and term, another's expiry", Follower{LeaderLeaseRecord{"me", 5, 78}},
       5, 5, false, 3},
      {"failure", std::unexpected(core::Error("boom")), 5, 6, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HaGate gate("me");
    HaGateTestDoor::set_for_testing(gate, {.leader = true,
                                           .local_term = 5,
                                           .observed_term = 6,
                                           .holding = 3,
                                           .written_term = 5,
                                           .written_expiry = 77});
    if (const Leader* leader = c.result ? std::get_if<Leader>(&*c.result) : nullptr;
        leader != nullptr && !leader->renewed) {
      // What its attempt did under the lease's lock: began the holding, then wrote the lease.
      gate.begin_holding();
      gate.record_written(leader->term, 77);
    }
    apply_outcome_to_gate(gate, c.result, std::chrono::steady_clock::now() + 1h);
    EXPECT_EQ(gate.view().local_term, c.local);
    EXPECT_EQ(gate.view().observed_term, c.observed);
    EXPECT_EQ(gate.view().leader, c.leader);
    EXPECT_EQ(gate.view().holding, c.holding);
  }
}

// An attempt whose outcome is not a renewal begins the new holding, and stops the gate from
// leading, before it writes the lease and while it holds the lease's lock: a save built in the
// previous holding is refused by its check before the rename at any moment after.
class WatchesTheLeaseWrite : public FaultFileOps {
 public:
  WatchesTheLeaseWrite(const HaGate& gate, std::string lease)
      : gate_(gate), lease_(std::move(lease)) {}
  std::expected<void, core::IoError> rename(const std::string& from,
                                            const std::string& to) override {
    if (to == lease_) {
      seen.push_back(std::to_string(gate_.view().holding) +
                     (gate_.view().leader ? "/leader" : "/not") +
                     (locked_by_another() ? "/locked" : "/unlocked"));
    }
    return FaultFileOps::rename(from, to);
  }
  std::vector<std::string> seen;

 private:
  bool locked_by_another() const {
    const int fd = ::open((lease_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool busy = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return busy;
  }
  const HaGate& gate_;
  std::string lease_;
};

TEST(TickOnce, NewHoldingBeginsUnderTheLockBeforeTheLeaseIsWritten) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  WatchesTheLeaseWrite ops(gate, path);
  auto step = [&](std::uint64_t now) {
    auto r = tick_once(me, env_at(now, ops), &gate);
    apply_outcome_to_gate(gate, r, std::chrono::steady_clock::now() + 1h);
    return describe(r);
  };
  EXPECT_EQ(step(kNow), "leader 1");
  EXPECT_EQ(step(kNow + 1000), "leader 1 renewed");
  // The lease file is deleted under the leader, which acquires it again: a new holding.
  fs::remove(path);
  EXPECT_EQ(step(kNow + 2000), "leader 1");
  // Taken over after a lapse.
  EXPECT_EQ(step(kNow + 9000), "leader 2");
  EXPECT_THAT(ops.seen,
              ElementsAre("1/not/locked", "1/leader/locked", "2/not/locked", "3/not/locked"));
  EXPECT_EQ(gate.view().holding, 3u);
  EXPECT_TRUE(gate.leads_now());
}

// Removes the lease file when an attempt takes its update lock: the lease it read without the
// locks is gone by the time it decides.
class RemovesTheLeaseUnderTheLocks : public FaultFileOps {
 public:
  explicit RemovesTheLeaseUnderTheLocks(std::string lease) : lease_(std::move(lease)) {}
  std::expected<int, core::IoError> open(const std::string& path, int flags, mode_t mode) override {
    if (armed && path == lease_ + ".update_lock") {
      armed = false;
      fs::remove(lease_);
    }
    return FaultFileOps::open(path, flags, mode);
  }
  bool armed = false;

 private:
  std::string lease_;
};

// A leader outcome names the lease it replaced, and a holding begins as the job's first lease
// only when its attempt found no lease file and this coordinator had met none before (read,
// written, or hidden behind a failed attempt): only then can no earlier leader have served.
TEST(TickOnce, OnlyAnAcquireFromNothingByACoordinatorThatMetNoLeaseBeginsTheFirstLease) {
  struct Step {
    std::string name;
    // Run before the attempt: puts the lease file in the state the step needs.
    std::function<void(const std::string& lease, RemovesTheLeaseUnderTheLocks& ops)> before;
    std::uint64_t now;
    std::string outcome;   // describe() of the attempt
    std::string previous;  // of a leader outcome: "id/term", or "none"
    bool first_lease;      // the gate's, after the outcome is applied
  };
  const auto nothing = [](const std::string&, RemovesTheLeaseUnderTheLocks&) {};
  const auto remove = [](const std::string& lease, RemovesTheLeaseUnderTheLocks&) {
    fs::remove(lease);
  };
  const auto put = [](std::string text) {
    return
        [text](const std::string& lease, RemovesTheLeaseUnderTheLocks&) { put_file(lease, text); };
  };
  const auto busy_locks = [](const std::string&, RemovesTheLeaseUnderTheLocks& ops) {
    ops.fail(FaultFileOps::Op::kOpen, EEXIST, ".update_lock", 1, 1);
  };
  const auto vanishing = [](std::string text) {
    return [text](const std::string& lease, RemovesTheLeaseUnderTheLocks& ops) {
      put_file(lease, text);
      ops.armed = true;
    };
  };
  const std::string other_valid = lease_text(4, "other", kNow + 60'000);
  const std::string other_expired = lease_text(4, "other", kNow - 1);
  const std::vector<std::vector<Step>> runs = {
      {
          {"acquire from nothing", nothing, kNow, "leader 1", "none", true},
          {"renewal keeps the holding", nothing, kNow + 1000, "leader 1 renewed", "me/1", true},
          {"lease file deleted under the leader", remove, kNow + 2000, "leader 1", "none", false},
      },
      {
          {"takeover of an expired lease", put(other_expired), kNow, "leader 5", "other/4", false},
      },
      {
          {"follower of a valid lease", put(other_valid), kNow,
           "follower other/4/" + std::to_string(kNow + 60'000), "", false},
          {"the lease file deleted, then acquired", remove, kNow + 1000, "leader 1", "none", false},
      },
      {
          {"a lease that does not read", put(""), kNow, "error: unsupported leader lease version",
           "", false},
          {"the lease file removed, then acquired", remove, kNow + 1000, "leader 1", "none", false},
      },
      {
          {"no lease file, locks busy", busy_locks, kNow, "follower none", "", false},
          {"acquire from nothing later", nothing, kNow + 1000, "leader 1", "none", true},
      },
      {
          {"a lease read before the locks, gone under them", vanishing(other_expired), kNow,
           "leader 1", "none", false},
      },
  };
  for (const auto& run : runs) {
    core::TempDirForTesting dir;
    fs::create_directories(dir.sub("ha"));
    const std::string path = dir.sub("ha/h.leader_lease");
    const LeaderLeaseConfig me{path, "me", 5000, 1000};
    RemovesTheLeaseUnderTheLocks ops(path);
    HaGate gate("me");
    for (const Step& step : run) {
      SCOPED_TRACE(step.name);
      step.before(path, ops);
      const AttemptResult r = tick_once(me, env_at(step.now, ops), &gate);
      ops.clear();
      apply_outcome_to_gate(gate, r, std::chrono::steady_clock::now() + 1h);
      EXPECT_EQ(describe(r), step.outcome);
      if (const Leader* leader = r ? std::get_if<Leader>(&*r) : nullptr) {
        EXPECT_EQ(leader->previous
                      ? leader->previous->leader_id + "/" + std::to_string(leader->previous->term)
                      : "none",
                  step.previous);
      }
      EXPECT_EQ(gate.view().first_lease, step.first_lease);
      EXPECT_EQ(gate.view().lease_met, step.outcome != "follower none");
    }
  }
}

// The states of one view of the gate: a holding begun by an attempt does not lead until the
// attempt's outcome is applied with its term, and an applied leadership lapses when its lifetime
// has passed on the monotonic clock, whether or not the flag was cleared.
TEST(LeadershipView, BegunAppliedAndLapsed) {
  HaGate gate("me");
  const auto later = std::chrono::steady_clock::now() + 1h;
  struct Step {
    std::string name;
    std::function<void()> act;
    bool leads;
    std::uint64_t term;
    std::uint64_t holding;
  };
  const std::vector<Step> steps = {
      {"new", [] {}, false, 0, 0},
      {"first holding begun, its lease written",
       [&] {
         gate.begin_holding();
         gate.record_written(1, kNow);
       },
       false, 0, 1},
      {"its outcome applied", [&] { apply_outcome_to_gate(gate, Leader{1}, later); }, true, 1, 1},
      {"renewed",
       [&] {
         apply_outcome_to_gate(gate, Leader{1, true}, later);
       },
       true, 1, 1},
      // Begun while leading under term 1: the view never pairs the new holding with term 1 as a
      // leader.
      {"second holding begun, its lease written",
       [&] {
         gate.begin_holding();
         gate.record_written(2, kNow);
       },
       false, 1, 2},
      {"its outcome applied", [&] { apply_outcome_to_gate(gate, Leader{2}, later); }, true, 2, 2},
      // The lifetime passes while no transition runs (the process stood still).
      {"lapsed",
       [&] {
         Leadership lapsed = gate.view();
         lapsed.leads_until_ns = steady_now_ns() - 1;
         HaGateTestDoor::set_for_testing(gate, lapsed);
       },
       false, 2, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const Leadership view = gate.view();
    EXPECT_EQ(view.leads_now(), step.leads);
    EXPECT_EQ(view.local_term, step.term);
    EXPECT_EQ(view.holding, step.holding);
  }
  const Leadership lapsed = gate.view();
  EXPECT_TRUE(lapsed.leader);  // the flag stays until the lease task clears it
  EXPECT_TRUE(lapsed.leads_at(lapsed.leads_until_ns - 1));
  EXPECT_FALSE(lapsed.leads_at(lapsed.leads_until_ns));
}

// Readers on other threads never see a view that leads in a holding with another holding's term,
// while holdings begin and their outcomes are applied (holding k leads under term k here).
TEST(LeadershipView, ReadersNeverPairAHoldingWithAnotherTerm) {
  HaGate gate("me");
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> violations{0};
  std::atomic<std::uint64_t> leading_views{0};
  std::thread reader([&] {
    while (!done.load()) {
      const Leadership view = gate.view();
      if (view.leads_now()) {
        leading_views.fetch_add(1);
        if (view.local_term != view.holding) violations.fetch_add(1);
      }
    }
  });
  const auto end = std::chrono::steady_clock::now() + 200ms;
  for (std::uint64_t k = 1; std::chrono::steady_clock::now() < end; ++k) {
    gate.begin_holding();
    gate.record_written(k, kNow);
    apply_outcome_to_gate(gate, Leader{k}, std::chrono::steady_clock::now() + 1h);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(violations.load(), 0u);
  EXPECT_GT(leading_views.load(), 0u);
}

// --- two processes -------------------------------------------------------------------------

constexpr std::uint64_t kRaceTtlMs = 4;

// The body of one competing process: attempts for `run` and appends one line per attempt to the
// shared log: "<who> <now> L <term>", "<who> <now> F" or "<who> <now> E <text>".
int compete(const std::string& lease, const std::string& log_path, int who,
            std::chrono::milliseconds run) {
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return 2;
  std::uint64_t now = 0;
  LeaderLeaseEnv env;
  env.unix_time_ms = [&now] { return now = core::unix_time_ms(); };
  const LeaderLeaseConfig config{lease, "node-" + std::to_string(who), kRaceTtlMs, 1};
  std::minstd_rand rng(static_cast<unsigned>(::getpid()));
  const auto end = std::chrono::steady_clock::now() + run;
  int leads = 0;
  while (std::chrono::steady_clock::now() < end) {
    const AttemptResult r = tick_once(config, env);
    std::string line = std::to_string(who) + " " + std::to_string(now);
    const Leader* leader = r ? std::get_if<Leader>(&*r) : nullptr;
    if (!r) {
      line += " E " + r.error().message();
    } else if (leader) {
      line += " L " + std::to_string(leader->term);
    } else {
      line += " F";
    }
    line += "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    // Now and then the holder stalls past its lifetime, so that the other one takes over.
    if (leader && ++leads % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRaceTtlMs + 10));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    }
  }
  ::close(fd);
  return 0;
}

TEST(LeaderLeaseProcesses, AtMostOneHolderOfAnUnexpiredLeaseAtAnyMoment) {
  core::TempDirForTesting dir;
  const std::string lease = dir.sub("shared/lease");
  const std::string log_path = dir.sub("attempts.log");
  constexpr int kProcs = 2;

  std::vector<pid_t> pids;
  for (int who = 0; who < kProcs; ++who) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(compete(lease, log_path, who, 1500ms));
    pids.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (const pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "competing process did not finish";
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  struct Attempt {
    int who;
    std::uint64_t now;
    std::uint64_t term;
  };
  std::vector<Attempt> leads;
  int followers = 0;
  std::istringstream in(file_text(log_path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Attempt a{};
    std::string kind;
    fields >> a.who >> a.now >> kind;
    ASSERT_NE(kind, "E") << line;
    if (kind == "F") {
      ++followers;
      continue;
    }
    ASSERT_EQ(kind, "L") << line;
    fields >> a.term;
    leads.push_back(a);
  }
  std::stable_sort(leads.begin(), leads.end(),
                   [](const Attempt& x, const Attempt& y) { return x.now < y.now; });

  // Each leader outcome claims [now, now + ttl). No claim may start before every earlier claim
  // of another process has run out; terms never go back and each belongs to one process.
  std::vector<std::uint64_t> claimed_until(kProcs, 0);
  std::map<std::uint64_t, int> holder_of_term;
  std::uint64_t last_term = 0;
  std::vector<int> lead_count(kProcs, 0);
  for (const auto& a : leads) {
    for (int other = 0; other < kProcs; ++other) {
      if (other != a.who) {
        ASSERT_LE(claimed_until[other], a.now)
            << "process " << a.who << " leads at " << a.now << " under term " << a.term
            << " while process " << other << " holds until " << claimed_until[other];
      }
    }
    claimed_until[a.who] = std::max(claimed_until[a.who], a.now + kRaceTtlMs);
    ASSERT_GE(a.term, last_term);
    last_term = a.term;
    auto [it, fresh] = holder_of_term.emplace(a.term, a.who);
    ASSERT_EQ(it->second, a.who) << "term " << a.term << " held by two processes";
    ++lead_count[a.who];
  }
  // The run must have exercised contention and takeovers in both directions.
  for (int who = 0; who < kProcs; ++who) EXPECT_GT(lead_count[who], 0) << who;
  EXPECT_GT(followers, 0);
  EXPECT_GE(last_term, 4u);
  EXPECT_FALSE(exists(lease + ".update_lock"));
}

// --- lifetime on the monotonic clock -------------------------------------------------------------

TEST(LeadsNow, OnlyUntilTheLeaseRunsOutOnTheMonotonicClock) {
  using Clock = std::chrono::steady_clock;
  HaGate gate("me");
  // An attempt that begins a holding under `term` and wins it.
  auto won = [&](std::uint64_t term, Clock::time_point runs_out) {
    gate.begin_holding();
    gate.record_written(term, kNow);
    apply_outcome_to_gate(gate, Leader{term}, runs_out);
  };
  EXPECT_FALSE(gate.leads_now());
  won(1, lease_runs_out(Clock::now(), 60'000));
  EXPECT_TRUE(gate.leads_now());
  // A renewal that began long enough ago: the leadership it yields is already over, although
  // nothing cleared the flag.
  apply_outcome_to_gate(gate, Leader{1, true}, lease_runs_out(Clock::now() - 2s, 1500));
  EXPECT_TRUE(gate.view().leader);
  EXPECT_FALSE(gate.leads_now());
  // A lifetime of 0 is used as 1 ms.
  won(2, lease_runs_out(Clock::now(), 0));
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(gate.leads_now());
}

// A leader's renewal that finds the update lock held by a follower's attempt keeps the leader
// leading (its lease is valid), and only until its last lease runs out.
TEST(LeadsNow, BusyUpdateLockDoesNotDemoteAValidLeader) {
  using Clock = std::chrono::steady_clock;
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  FaultFileOps ops;
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  const auto won_at = Clock::now();
  auto first = tick_once(me, env_at(kNow, ops), &gate);
  ASSERT_EQ(describe(first), "leader 1");
  apply_outcome_to_gate(gate, first, lease_runs_out(won_at, me.ttl_ms));

  struct Case {
    std::string lease_holder;
    Clock::time_point started;  // of the busy attempt
    bool leads;
  };
  const Case cases[] = {
      {"me", Clock::now(), true},
      // The gate's lifetime is the one of the attempt that won, not of the busy one.
      {"me", Clock::now() + 1h, true},
      {"other", Clock::now(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lease_holder);
    put_file(path, lease_text(1, c.lease_holder, kNow + 5000));
    ops.fail(FaultFileOps::Op::kOpen, EEXIST, ".update_lock", 1, 1);
    const auto busy = tick_once(me, env_at(kNow + 1000, ops), &gate);
    ops.clear();
    ASSERT_EQ(describe(busy), "follower " + c.lease_holder + "/1/" + std::to_string(kNow + 5000));
    apply_outcome_to_gate(gate, busy, lease_runs_out(c.started, me.ttl_ms));
    EXPECT_EQ(gate.leads_now(), c.leads);
    EXPECT_EQ(gate.view().leads_until_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              lease_runs_out(won_at, me.ttl_ms).time_since_epoch())
                                              .count());
    if (c.leads) continue;
    // Demoted: the next attempt that wins sets it up again.
    put_file(path, lease_text(1, "me", kNow + 5000));
    apply_outcome_to_gate(gate, tick_once(me, env_at(kNow + 1000, ops), &gate),
                          lease_runs_out(won_at, me.ttl_ms));
    ASSERT_TRUE(gate.leads_now());
  }
}

// --- give_back -----------------------------------------------------------------------------

// A start-up that fails after its lease attempt gives the lease back: rewritten as expired under
// the same term, only while it is the lease this process last wrote.
TEST(GiveBack, RewritesOnlyThisProcesssLeaseAsExpired) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  // Never wrote a lease: nothing to give back.
  EXPECT_EQ(give_back(me, gate, env_at(kNow)), false);
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate),
                        std::chrono::steady_clock::now() + 1h);
  ASSERT_TRUE(gate.leads_now());
  EXPECT_EQ(give_back(me, gate, env_at(kNow + 100)), true);
  EXPECT_EQ(file_text(path), lease_text(1, "me", 0));
  EXPECT_FALSE(gate.leads_now());
  EXPECT_FALSE(exists(path + ".update_lock"));
  // The next coordinator takes it over at once, under the next term.
  EXPECT_EQ(describe(tick_once({path, "b", 5000, 1000}, env_at(kNow + 200))), "leader 2");
  // Another's lease, or a lease under this id that this process did not write, stays.
  for (const std::string& lease :
       {lease_text(2, "b", kNow + 5200), lease_text(1, "me", kNow + 4000)}) {
    put_file(path, lease);
    EXPECT_EQ(give_back(me, gate, env_at(kNow + 300)), false);
    EXPECT_EQ(file_text(path), lease);
  }
}

// A follower decides on another holder's valid lease from one read, without any lock: stopped at
// any moment, it holds nothing that the leader needs.
TEST(TickOnce, FollowerOfAValidLeaseTakesNoLock) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  put_file(path, lease_text(2, "other", kNow + 1));
  FaultFileOps ops;
  EXPECT_EQ(describe(tick_once({path, "me", 5000, 1000}, env_at(kNow, ops))),
            "follower other/2/" + std::to_string(kNow + 1));
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kFlock), 0);
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kOpen), 1);  // the lease, read once
  // Expired, or this coordinator's own: decided under the locks.
  EXPECT_EQ(describe(tick_once({path, "me", 5000, 1000}, env_at(kNow + 1, ops))), "leader 3");
  EXPECT_GT(ops.calls(FaultFileOps::Op::kFlock), 0);
}

}  // namespace
}  // namespace qz4::coordinator::leader_lease
