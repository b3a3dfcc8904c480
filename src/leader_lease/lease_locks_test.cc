#include "leader_lease/lease_locks.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/temp_dir_for_testing.h"
#include "leader_lease/lease_for_testing.h"
#include "observe/log.h"

namespace qz4::coordinator::leader_lease {
namespace {

using namespace lease_testing;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// --- update locks left behind -----------------------------------------------------------------

void set_mtime_ms(const std::string& path, std::uint64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every attempt holds the lease's lock while its update-lock file exists, so a file
// found under that lock is a dead attempt's and goes at once. Where the file system refuses the
// lease's lock, only a stale file is reaped (ttl 5000: older than 50 s).
TEST(UpdateLock, LockLeftByADeadAttemptIsRemovedAtOnceOrReapedOnceStale) {
  struct Case {
    bool lock_refused;
    std::uint64_t lock_age_ms;
    std::string want;
  };
  const Case cases[] = {
      {false, 0, "leader 1"},
      {true, 40'000, "follower none"},
      {true, 60'000, "leader 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lock_refused << " " << c.lock_age_ms);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("ha/h.leader_lease");
    fs::create_directories(dir.sub("ha"));
    put_file(path + ".update_lock", "");
    set_mtime_ms(path + ".update_lock", kNow - c.lock_age_ms);
    FaultFileOps ops;
    if (c.lock_refused) ops.fail(FaultFileOps::Op::kFlock, ENOLCK);
    const LeaderLeaseConfig config{path, "me", 5000, 1000};
    EXPECT_EQ(describe(tick_once(config, env_at(kNow, ops))), c.want);
    // A removed lock is replaced by the attempt's own, which it removes when done.
    EXPECT_EQ(exists(path + ".update_lock"), c.want != "leader 1");
  }
}

// On a file system that refuses directory locks, passes every other call on, but when the attempt
// reads the lease file under its update lock, another coordinator "reaps" the attempt's lock and
// takes the lock itself: the attempt stalled too long.
class LockStolenWhileDeciding : public core::FileOps {
 public:
  explicit LockStolenWhileDeciding(std::string lock) : lock_(std::move(lock)) {}
  std::expected<int, core::IoError> open(const std::string& path, int flags, mode_t mode) override {
    // The first read decides without locks; the second is the one under the update lock.
    if (path == lease() && (flags & O_ACCMODE) == O_RDONLY && ++lease_reads_ == 2) {
      ::unlink(lock_.c_str());
      put_file(lock_, "other");
    }
    return base().open(path, flags, mode);
  }
  std::expected<std::size_t, core::IoError> read(int fd, char* b, std::size_t n) override {
    return base().read(fd, b, n);
  }
  std::expected<std::size_t, core::IoError> pread(int fd, char* b, std::size_t n,
                                                  std::uint64_t o) override {
    return base().pread(fd, b, n, o);
  }
  std::expected<std::size_t, core::IoError> write(int fd, const char* b, std::size_t n) override {
    return base().write(fd, b, n);
  }
  std::expected<void, core::IoError> fsync(int fd) override { return base().fsync(fd); }
  std::expected<void, core::IoError> close(int fd) override { return base().close(fd); }
  std::expected<struct stat, core::IoError> fstat(int fd) override { return base().fstat(fd); }
  std::expected<struct stat, core::IoError> stat(const std::string& p) override {
    return base().stat(p);
  }
  std::expected<void, core::IoError> mkdir(const std::string& p, mode_t m) override {
    return base().mkdir(p, m);
  }
  std::expected<void, core::IoError> rename(const std::string& f, const std::string& t) override {
    return base().rename(f, t);
  }
  std::expected<void, core::IoError> link(const std::string& f, const std::string& t) override {
    return base().link(f, t);
  }
  std::expected<void, core::IoError> unlink(const std::string& p) override {
    return base().unlink(p);
  }
  std::expected<void, core::IoError> flock(int, int) override {
    return std::unexpected(core::IoError::from_errno(ENOLCK));
  }
  std::expected<void, core::IoError> set_blocking(int fd) override {
    return base().set_blocking(fd);
  }

 private:
  static core::FileOps& base() { return core::FileOps::posix(); }
  std::string lease() const {
    return lock_.substr(0, lock_.size() - std::string(".update_lock").size());
  }
  std::string lock_;
  int lease_reads_ = 0;
};

TEST(UpdateLock, AttemptWhoseLockWasReapedWritesNothingAndLeavesTheNewLock) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("h.leader_lease");
  put_file(path, lease_text(3, "old", kNow - 1));  // expired: the attempt would take over
  LockStolenWhileDeciding ops(path + ".update_lock");
  const LeaderLeaseConfig config{path, "me", 5000, 1000};
  EXPECT_EQ(describe(tick_once(config, env_at(kNow, ops))),
            "follower old/3/" + std::to_string(kNow - 1));
  EXPECT_EQ(file_text(path), lease_text(3, "old", kNow - 1));
  EXPECT_EQ(file_text(path + ".update_lock"), "other");
}

// --- the lease's lock file ------------------------------------------------------------------

// A lock the file system refuses outright lets attempts go on without it (one WARN). Any other
// failure of the lock or of opening its file for writing is no other holder: the attempt fails
// with it, and it is logged at WARN once per error, again when the error changes.
TEST(LeaseLock, RefusedLockLetsAttemptsGoOnAndOtherFailuresFailThemLoudly) {
  struct Case {
    FaultFileOps::Op op;
    int err;
    bool dir_too;  // the directory's lock fails the same way
    bool goes_on;  // the attempts lead without the lock
  };
  const Case cases[] = {
      {FaultFileOps::Op::kFlock, ENOLCK, true, true},
      {FaultFileOps::Op::kFlock, EOPNOTSUPP, true, true},
      // A descriptor the file system cannot lock through (a Linux NFS client and a read-only
      // descriptor, as every directory is), an I/O failure, a lock file that cannot be opened for
      // writing.
      {FaultFileOps::Op::kFlock, EBADF, true, false},
      {FaultFileOps::Op::kFlock, EIO, false, false},
      {FaultFileOps::Op::kOpen, EACCES, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("ha/h.leader_lease");
    const std::string lock = path + ".lock";
    FaultFileOps ops;
    ops.fail(c.op, c.err, c.dir_too ? dir.sub("ha") : lock);
    reset_lock_warning_for_testing();
    observe::CapturedLog log;
    const LeaderLeaseConfig me{path, "me", 5000, 1000};
    const std::string error = core::IoError::from_errno(c.err).to_string();
    const std::string failed = "error: failed to lock the leader lease at " + lock + ": " + error;
    EXPECT_EQ(describe(tick_once(me, env_at(kNow, ops))), c.goes_on ? "leader 1" : failed);
    EXPECT_EQ(describe(tick_once(me, env_at(kNow + 1000, ops))), c.goes_on ? "leader 1" : failed);
    EXPECT_FALSE(exists(path + ".update_lock"));
    EXPECT_EQ(exists(path), c.goes_on);
    // A directory that cannot be locked is said once, and fails nothing by itself.
    EXPECT_THAT(log.matching("lease directory cannot be locked"),
                SizeIs(c.dir_too && c.op == FaultFileOps::Op::kFlock ? 1 : 0));
    if (c.goes_on) {
      EXPECT_THAT(log.matching("WARN"),
                  ElementsAre(" WARN qz4_coordinator::leader_lease: lease lock refused by the "
                              "file system; leader lease updates go on without it path=" +
                              lock + " error=" + error));
      continue;
    }
    const std::string warning =
        " WARN qz4_coordinator::leader_lease: lock failed for a reason other than another "
        "holder path=" +
        lock + " error=";
    EXPECT_THAT(log.matching("WARN"), ElementsAre(warning + error));
    // Another error is logged again.
    ops.clear();
    ops.fail(c.op, EMFILE, lock);
    EXPECT_EQ(describe(tick_once(me, env_at(kNow + 2000, ops))),
              "error: failed to lock the leader lease at " + lock + ": " +
                  core::IoError::from_errno(EMFILE).to_string());
    EXPECT_THAT(
        log.matching("WARN"),
        ElementsAre(warning + error, warning + core::IoError::from_errno(EMFILE).to_string()));
  }
}

// The lock file is opened for writing, created when missing and never removed; a lease attempt
// and the save's check of the lease exclude each other through it.
TEST(LeaseLock, AttemptsAndSaveChecksExcludeEachOtherThroughTheLockFile) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  const LeaderLeaseConfig me{path, "me", 5000, 1000};
  HaGate gate("me");
  apply_outcome_to_gate(gate, tick_once(me, env_at(kNow), &gate),
                        lease_runs_out(std::chrono::steady_clock::now(), 5000));
  ASSERT_TRUE(exists(path + ".lock"));
  // Another coordinator holds the lock, through a descriptor open for writing.
  const int other = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  // A renewal finds it busy and only reads; the lease stays this coordinator's.
  EXPECT_EQ(describe(tick_once(me, env_at(kNow + 1000), &gate)),
            "follower me/1/" + std::to_string(kNow + 5000));
  ::close(other);
  EXPECT_EQ(describe(tick_once(me, env_at(kNow + 1000), &gate)), "leader 1 renewed");
  EXPECT_TRUE(exists(path + ".lock"));
}

// A close of the lease's locks that is slow with the lock still held (an unlock on a network
// file system) is part of its holder's turn: the next taker of the same process, with only a
// moment to wait for other processes, finds the locks free once its turn comes.
TEST(LeaseLock, NextTurnOfTheProcessBeginsOnlyOnceTheLocksAreClosed) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("ha/h.leader_lease");
  fs::create_directories(dir.sub("ha"));
  FaultFileOps ops;
  ops.slow(FaultFileOps::Op::kClose, 300ms, path + ".lock");
  ops.slow(FaultFileOps::Op::kClose, 300ms, dir.sub("ha"));
  std::optional<LeaseLock> save(std::in_place, ops, path, "me", 1s, 1s);
  ASSERT_TRUE(save->held());
  std::thread closing([&] { save.reset(); });
  // The save's locks are closing: a renewal asks for its turn meanwhile.
  std::this_thread::sleep_for(50ms);
  const LeaseLock renewal(ops, path, "me", 100ms, 5s);
  closing.join();
  EXPECT_TRUE(renewal.held());
  EXPECT_FALSE(renewal.busy_in_process());
}

}  // namespace
}  // namespace qz4::coordinator::leader_lease
