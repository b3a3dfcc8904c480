#include "manifest_store/fs_index_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"
#include "manifest_store/fifo_for_testing.h"
#include "manifest_store/fork_for_testing.h"
#include "manifest_store/fs_manifest_store.h"
#include "manifest_store/publish.h"
#include "observe/log.h"

namespace qz4::manifest_store {
namespace {

using core::FaultFileOps;
using core::file_text;
using core::names_in;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(LockFileText, ThreeLinesAndTheTimeReadBack) {
  EXPECT_EQ(lock_file_text(1700000000123, 42, "coordinator"),
            "unix_time_ms=1700000000123\npid=42\nnode_id=coordinator\n");
  EXPECT_EQ(lock_file_text(0, 7, ""), "unix_time_ms=0\npid=7\nnode_id=\n");
  // The holder that keeps a flock on the file says so in a fourth line, which a reader of the
  // three lines passes over.
  EXPECT_EQ(lock_file_text(5, 7, "c", true), "unix_time_ms=5\npid=7\nnode_id=c\nlock=flock\n");
  EXPECT_EQ(lock_file_time(lock_file_text(5, 7, "c", true)), 5u);
  EXPECT_TRUE(lock_file_says_flocked(lock_file_text(5, 7, "c", true)));
  EXPECT_TRUE(lock_file_says_flocked("unix_time_ms=5\r\n lock=flock \r\n"));
  EXPECT_FALSE(lock_file_says_flocked(lock_file_text(5, 7, "c")));
  EXPECT_FALSE(lock_file_says_flocked("node_id=lock=flock\n"));

  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"unix_time_ms=5\npid=1\n", 5},
      {"pid=1\r\n  unix_time_ms  =  +17 \r\nunix_time_ms=3\n", 17},
      {"unix_time_ms=abc\nunix_time_ms=-4\nunix_time_ms=9", 9},  // bad lines are passed over
      {"unix_time_ms=1=2\nunix_time_ms=8\n", 8},
      {"UNIX_TIME_MS=5\n", std::nullopt},
      {"unix_time_ms 5\n", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe=1\nunix_time_ms=\xff\nunix_time_ms=6\n", 6},
  };
  for (const auto& [content, want] : cases) EXPECT_EQ(lock_file_time(content), want) << content;
}

class IndexLockTest : public testing::Test {
 protected:
  std::string lock_path(const std::string& key) const { return root_ + "/locks/" + key + ".lock"; }
  void write_lock(const std::string& key, const std::string& content) {
    fs::create_directories(root_ + "/locks");
    std::ofstream(lock_path(key), std::ios::binary) << content;
  }
  std::unique_ptr<IndexLockGuard> acquire(const std::string& key, std::chrono::nanoseconds stale,
                                          std::optional<std::string_view> node = std::nullopt) {
    auto r = store_.try_acquire_index_lock(key, stale, node);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? std::move(*r) : nullptr;
  }

  core::TempDirForTesting dir_;
  std::string root_ = dir_.sub("store");
  FsManifestStore store_{root_};
};

TEST_F(IndexLockTest, OneHolderUntilReleased) {
  auto first = acquire("k", 60s, "coordinator");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(file_text(lock_path("k")),
            lock_file_text(*lock_file_time(file_text(lock_path("k"))), ::getpid(), "coordinator",
                           /*flocked=*/true));
  EXPECT_EQ(acquire("k", 60s), nullptr);
  EXPECT_EQ(acquire("k", 0ns), nullptr);
  // Another key is another lock.
  auto other = acquire("other", 60s);
  EXPECT_NE(other, nullptr);
  first.reset();
  EXPECT_FALSE(fs::exists(lock_path("k")));
  auto second = acquire("k", 60s);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(file_text(lock_path("k")).ends_with("\nnode_id=\nlock=flock\n"));
  second.reset();
  other.reset();
  // Only the lock file that serializes the removals stays.
  EXPECT_EQ(names_in(root_ + "/locks"), std::vector<std::string>{"..remove.lock"});
}

TEST_F(IndexLockTest, StaleLocksAreTakenOver) {
  struct Case {
    std::string content;
    std::chrono::nanoseconds stale_after;
    bool taken;
  };
  const std::uint64_t future = core::unix_time_ms() + 3'600'000;
  const Case cases[] = {
      {"unix_time_ms=1000\npid=1\nnode_id=x\n", 60s, true},
      {"unix_time_ms=1000\n", 0ns, false},  // a zero limit never reaps
      {"", 1ns, false},                     // no readable time: never reaped
      {"pid=1\nnode_id=x\n", 1ns, false},
      {"unix_time_ms=" + std::to_string(future) + "\n", 1ms, false},   // in the future: age 0
      {"unix_time_ms=" + std::to_string(future) + "\n", 500us, true},  // limit rounds down to 0
      {"unix_time_ms=" + std::to_string(core::unix_time_ms()) + "\n", 60s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_lock("k", c.content);
    auto guard = acquire("k", c.stale_after, "me");
    EXPECT_EQ(guard != nullptr, c.taken);
    if (guard) {
      EXPECT_TRUE(file_text(lock_path("k")).ends_with("\nnode_id=me\nlock=flock\n"));
    } else {
      EXPECT_EQ(file_text(lock_path("k")), c.content);
    }
    guard.reset();
    fs::remove(lock_path("k"));
    EXPECT_EQ(names_in(root_ + "/locks"), std::vector<std::string>{"..remove.lock"});
  }
}

// A FIFO or a directory at a lock file's place is nobody's lock, which nobody releases, and a
// FIFO would hold the caller in its open. Taking the lock fails at once naming the path, also
// under a zero staleness limit, where a lock is never reaped and the caller would otherwise wait
// in vain for a snapshot; asking what stands there does not hang either.
TEST_F(IndexLockTest, LockFilesThatAreNotRegularFailNamingThePath) {
  struct Case {
    std::string name;
    bool fifo;
    std::chrono::nanoseconds stale_after;
    std::string error;
  };
  const std::string fifo = "not a regular file: a FIFO";
  const std::string dir = "Is a directory (os error 21)";
  const Case cases[] = {
      {"FIFO", true, 60s, fifo},
      {"FIFO never reaped", true, 0ns, fifo},
      {"directory", false, 60s, dir},
      {"directory never reaped", false, 0ns, dir},
  };
  fs::create_directories(root_ + "/locks");
  const std::string path = lock_path("k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    } else {
      fs::create_directory(path);
    }
    std::expected<std::unique_ptr<IndexLockGuard>, ManifestStoreError> r;
    ASSERT_TRUE(ends_within([&] { r = store_.try_acquire_index_lock("k", c.stale_after, "me"); },
                            path, 5s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "io error: " + c.error);
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{path + ": " + c.error});
    std::optional<IndexLockStatus> status;
    EXPECT_TRUE(ends_within([&] { status = store_.index_lock_status("k", 60s); }, path, 5s));
    fs::remove(path);
  }
}

// A stale lock that cannot be removed stands for good: taking the lock fails, naming the file,
// rather than leave the caller waiting for a snapshot that no indexer will publish. A lock that
// its holder cannot remove when it lets go is said at ERROR, naming the file.
TEST(IndexLockFaults, LockThatCannotBeRemovedIsSaidNamingIt) {
  core::TempDirForTesting dir;
  FaultFileOps ops;
  FsManifestStore store(dir.sub("store"), ops);
  const std::string lock = dir.sub("store/locks/k.lock");
  const std::string eperm = "Operation not permitted (os error 1)";
  core::put_file(lock, "unix_time_ms=1000\npid=1\nnode_id=x\n");
  ops.fail(FaultFileOps::Op::kUnlink, EPERM, "k.lock");
  auto reaped = store.try_acquire_index_lock("k", 60s, "me");
  ASSERT_FALSE(reaped.has_value());
  EXPECT_EQ(reaped.error().to_string(), "io error: " + eperm);
  EXPECT_EQ(reaped.error().causes(), std::vector<std::string>{lock + ": " + eperm});

  ops.clear();
  fs::remove(lock);
  auto held = store.try_acquire_index_lock("k", 60s, "me");
  ASSERT_TRUE(held.has_value() && *held != nullptr);
  ops.fail(FaultFileOps::Op::kUnlink, EPERM, "k.lock");
  observe::CapturedLog log;
  held->reset();
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(log.matching("index lock"),
            std::vector<std::string>{"ERROR qz4_manifest_store: index lock could not be removed "
                                     "path=" +
                                     lock + " error=" + lock + ": " + eperm});
}

// A holder whose lock went stale and was taken over must not remove the new holder's lock when
// it lets go.
TEST_F(IndexLockTest, ReapedHolderLeavesTheNewLockAlone) {
  auto old_holder = acquire("k", 60s, "old");
  ASSERT_NE(old_holder, nullptr);
  std::this_thread::sleep_for(2ms);
  auto new_holder = acquire("k", 1ms, "new");
  ASSERT_NE(new_holder, nullptr);
  old_holder.reset();
  ASSERT_TRUE(fs::exists(lock_path("k")));
  EXPECT_TRUE(file_text(lock_path("k")).ends_with("\nnode_id=new\nlock=flock\n"));
  EXPECT_EQ(acquire("k", 60s), nullptr);
  new_holder.reset();
  EXPECT_EQ(names_in(root_ + "/locks"), std::vector<std::string>{"..remove.lock"});
}

// A holder keeps a flock on its lock file for as long as it holds it, and its file says so: such
// a file that nobody has locked is a dead holder's (killed before it could remove it) and is taken
// over at once, whatever its age. A file that does not say so, an earlier version's, keeps the
// staleness limit, as does a live holder's.
TEST_F(IndexLockTest, DeadHolderIsTakenOverAtOnce) {
  const std::string now = std::to_string(core::unix_time_ms());
  struct Case {
    std::string name;
    std::string content;
    bool flocked_by_live_holder;
    IndexLockStatus::Holder holder;
    bool taken;
  };
  const Case cases[] = {
      {"dead holder", "unix_time_ms=" + now + "\npid=1\nnode_id=x\nlock=flock\n", false,
       IndexLockStatus::Holder::kDead, true},
      {"live holder", "unix_time_ms=" + now + "\npid=1\nnode_id=x\nlock=flock\n", true,
       IndexLockStatus::Holder::kLive, false},
      {"earlier version", "unix_time_ms=" + now + "\npid=1\nnode_id=x\n", false,
       IndexLockStatus::Holder::kUnknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_lock("k", c.content);
    std::optional<core::ScopedFd> live;
    if (c.flocked_by_live_holder) {
      const int fd = ::open(lock_path("k").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      live.emplace(core::FileOps::posix(), fd);
      ASSERT_TRUE(core::lock_exclusive_within(core::FileOps::posix(), fd, 0ms));
    }
    const auto status = store_.index_lock_status("k", 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->path, lock_path("k"));
    EXPECT_EQ(status->holder, c.holder);
    EXPECT_EQ(status->stale_at_unix_ms, std::stoull(now) + 60'000);

    auto guard = acquire("k", 60s, "me");
    EXPECT_EQ(guard != nullptr, c.taken);
    EXPECT_EQ(file_text(lock_path("k")).ends_with("\nnode_id=me\nlock=flock\n"), c.taken);
    guard.reset();
    live.reset();
    fs::remove(lock_path("k"));
  }
  EXPECT_EQ(store_.index_lock_status("k", 60s)->holder, IndexLockStatus::Holder::kGone);
}

// A holder killed where it stands: the kernel drops its flock, and the next caller takes the
// lock at once although its time is a second old and the limit a minute.
TEST_F(IndexLockTest, KilledHolderProcessLeavesTheLockToTheNext) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    FsManifestStore store(root_);
    auto held = store.try_acquire_index_lock("k", 60s, "child");
    const char c = held && *held != nullptr ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  EXPECT_EQ(acquire("k", 60s), nullptr);  // alive: its lock stands
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(lock_path("k")));
  auto next = acquire("k", 60s, "next");
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(file_text(lock_path("k")).ends_with("\nnode_id=next\nlock=flock\n"));
}

TEST(IndexLockFaults, FailedCreationLeavesNoLockFile) {
  const FaultFileOps::Op ops_to_fail[] = {FaultFileOps::Op::kOpen, FaultFileOps::Op::kWrite,
                                          FaultFileOps::Op::kFsync, FaultFileOps::Op::kLink};
  for (auto op : ops_to_fail) {
    SCOPED_TRACE(static_cast<int>(op));
    core::TempDirForTesting dir;
    FaultFileOps ops;
    ops.fail(op, EIO, "..new", 1, 1);
    FsManifestStore store(dir.sub("store"), ops);
    auto r = store.try_acquire_index_lock("k", 60s, "me");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "io error: Input/output error (os error 5)");
    EXPECT_EQ(names_in(dir.sub("store/locks")), std::vector<std::string>{});
    // Nothing half-made blocks the next attempt.
    auto again = store.try_acquire_index_lock("k", 60s, "me");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, nullptr);
  }
}

TEST(IndexLockFaults, UnreadableLockIsAnIoError) {
  core::TempDirForTesting dir;
  FaultFileOps ops;
  FsManifestStore store(dir.sub("store"), ops);
  auto held = store.try_acquire_index_lock("k", 60s, std::nullopt);
  ASSERT_TRUE(held.has_value() && *held != nullptr);
  ops.fail(FaultFileOps::Op::kRead, EIO, "k.lock");
  auto r = store.try_acquire_index_lock("k", 60s, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ManifestStoreError::Kind::kIo);
}

// A file system that refuses flock must not keep lock files for ever:
// release and reap go on with the identity check alone, and the refusal is logged once.
TEST(IndexLockFaults, RefusedLockStillReleasesAndReaps) {
  for (const int err : {ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    core::TempDirForTesting dir;
    FaultFileOps ops;
    ops.fail(FaultFileOps::Op::kFlock, err, "locks");
    FsManifestStore store(dir.sub("store"), ops);
    const std::string lock = dir.sub("store/locks/k.lock");
    reset_removal_lock_warning_for_testing();
    observe::CapturedLog log;

    auto held = store.try_acquire_index_lock("k", 60s, "me");
    ASSERT_TRUE(held.has_value() && *held != nullptr);
    held->reset();
    EXPECT_FALSE(fs::exists(lock));

    std::ofstream(lock, std::ios::binary) << "unix_time_ms=1000\npid=1\nnode_id=x\n";
    auto reaped = store.try_acquire_index_lock("k", 60s, "me");
    ASSERT_TRUE(reaped.has_value() && *reaped != nullptr);
    EXPECT_TRUE(file_text(lock).ends_with("\nnode_id=me\n"));
    reaped->reset();
    EXPECT_EQ(names_in(dir.sub("store/locks")), std::vector<std::string>{"..remove.lock"});

    EXPECT_GE(ops.calls(FaultFileOps::Op::kFlock), 2);
    const auto warnings = log.matching("lock refused");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings.front(),
              " WARN qz4_manifest_store: lock refused by the file system; lock files are "
              "released and reaped without it path=" +
                  dir.sub("store/locks/..remove.lock") +
                  " error=" + core::IoError::from_errno(err).to_string());
  }
}

// Processes that race for one lock: each holder logs "enter" and "exit" around its critical
// section, and the log must never show two holders at once.
TEST(IndexLockConcurrency, OneHolderAtATimeAcrossProcesses) {
  core::TempDirForTesting dir;
  const std::string root = dir.sub("store");
  const std::string log = dir.sub("log");
  constexpr int kProcesses = 6;
  constexpr int kTurns = 15;
  const auto codes = run_in_processes(kProcesses, [&](int index) {
    FsManifestStore store(root);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0) return 3;
    const std::string enter = "enter " + std::to_string(index) + "\n";
    const std::string exit = "exit " + std::to_string(index) + "\n";
    for (int turn = 0; turn < kTurns;) {
      auto guard = store.try_acquire_index_lock("k", 60s, std::nullopt);
      if (!guard) return 2;
      if (*guard == nullptr) {
        ::usleep(50);
        continue;
      }
      if (::write(fd, enter.data(), enter.size()) < 0) return 4;
      ::usleep(300);
      if (::write(fd, exit.data(), exit.size()) < 0) return 4;
      guard->reset();
      ++turn;
    }
    ::close(fd);
    return 0;
  });
  EXPECT_EQ(codes, std::vector<int>(kProcesses, 0));

  std::istringstream lines(file_text(log));
  std::string word;
  int who = 0;
  int entries = 0;
  int holder = -1;
  while (lines >> word >> who) {
    if (word == "enter") {
      ASSERT_EQ(holder, -1) << who << " entered while " << holder << " held the lock";
      holder = who;
      ++entries;
    } else {
      ASSERT_EQ(holder, who);
      holder = -1;
    }
  }
  EXPECT_EQ(holder, -1);
  EXPECT_EQ(entries, kProcesses * kTurns);
}

// Processes that all find the same stale lock: exactly one of them may take it over.
TEST(IndexLockConcurrency, OneReaperWinsAStaleLock) {
  core::TempDirForTesting dir;
  const std::string root = dir.sub("store");
  const std::string lock = root + "/locks/k.lock";
  fs::create_directories(root + "/locks");
  constexpr int kProcesses = 8;
  for (int round = 0; round < 12; ++round) {
    std::ofstream(lock) << "unix_time_ms=1\npid=1\nnode_id=dead\n";
    // The winner lives until every other process has decided: a holder whose process has ended
    // is a dead one, whose lock the next caller takes over at once.
    int decided[2];
    ASSERT_EQ(::pipe(decided), 0);
    const auto codes = run_in_processes(kProcesses, [&](int) {
      FsManifestStore store(root);
      auto guard = store.try_acquire_index_lock("k", 10s, std::nullopt);
      if (!guard || *guard == nullptr) {
        (void)::write(decided[1], "x", 1);
        return guard ? 1 : 2;
      }
      (void)guard->release();  // the winner keeps the lock file until the round ends
      char byte;
      for (int others = 0; others < kProcesses - 1; ++others) {
        pollfd wait{decided[0], POLLIN, 0};
        if (::poll(&wait, 1, 10'000) != 1 || ::read(decided[0], &byte, 1) != 1) return 3;
      }
      return 0;
    });
    ::close(decided[0]);
    ::close(decided[1]);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1) << "round " << round;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), kProcesses - 1) << "round " << round;
    EXPECT_EQ(names_in(root + "/locks"), (std::vector<std::string>{"..remove.lock", "k.lock"}));
    EXPECT_GT(lock_file_time(file_text(lock)).value_or(0), 1u);
    fs::remove(lock);
  }
}

}  // namespace
}  // namespace qz4::manifest_store
