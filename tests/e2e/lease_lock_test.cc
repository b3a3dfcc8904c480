// The leader lease's locks on a local disk: the lease's directory and its lock file. Every lease
// attempt that may write and every save's check of the lease take both, so coordinators that lock
// only the directory (the earlier layout) are excluded too, and a lock file removed by a cleanup
// lets no second coordinator in. Coordinators started together on a fresh job all start. A file
// of another kind (a FIFO, a directory) among the lease's files is never waited on, and is named.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "ha_support.h"

namespace qz4::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An exclusive flock of a directory, as a coordinator of the earlier layout takes it in its lease
// attempts and its saves' checks.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirectoryLock() { release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  // Waits for the lock, as long as it takes.
  bool take() { return fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// `text` with every "{lease}" replaced by `lease`.
std::string with_lease(std::string text, const std::string& lease) {
  for (std::size_t at; (at = text.find("{lease}")) != std::string::npos;) {
    text.replace(at, 7, lease);
  }
  return text;
}

// Leases one range for `node` and reports it complete; the completed range, or none.
std::optional<Range> complete_one(CoordinatorProcess& c, const std::string& node,
                                  milliseconds patience) {
  auto granted = while_fenced([&] { return request_lease(c.stub(), node, 1); }, patience);
  if (!granted.status.ok() || granted.msg.leases().empty()) return std::nullopt;
  const v0::Lease& l = granted.msg.leases(0);
  if (!report_progress(c.stub(), node, l.lease_id(), l.range().end_id()).ok()) return std::nullopt;
  return Range{l.range().start_id(), l.range().end_id()};
}

// A process that holds the lease's directory lock (a coordinator of the earlier layout in its
// attempt or its save's check, or one stopped there) keeps the leader from writing the lease: its
// leadership ends when its lifetime passes, which it logs. Once the lock is let go, it takes the
// lease again within a lifetime.
TEST(LeaseLocks, DirectoryLockOfAnotherProcessHoldsTheLeaseUntilLetGo) {
  CoordinatorProcess a;
  ASSERT_TRUE(a.start(ha_job_args("coord-a", "1000", "100", "1")));
  const std::string lease = lease_path(a);
  auto registered = while_fenced([&] { return register_node(a.stub(), "node-0"); });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message();

  DirectoryLock outside(fs::path(lease).parent_path().string());
  ASSERT_TRUE(outside.take());
  const std::string held_from = file_text(lease);
  // Three lifetimes: the lease is never written, and the coordinator stops leading.
  const auto until = Clock::now() + milliseconds(3000);
  while (Clock::now() < until) {
    ASSERT_EQ(file_text(lease), held_from) << a.log();
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(not_leader(heartbeat(a.stub(), "node-0", unix_ms())));
  EXPECT_THAT(a.log_lines_with({"WARN qz4_coordinator::leader_lease: leadership ended without a "
                                "renewal; mutating APIs fenced reason=\"the lease's locks stayed "
                                "busy until the lease's lifetime passed",
                                "term=1 lease_path=" + lease}),
              SizeIs(1))
      << a.log();

  outside.release();
  const auto let_go = Clock::now();
  const grpc::Status beat =
      while_fenced([&] { return heartbeat(a.stub(), "node-0", unix_ms()); }, milliseconds(5000));
  ASSERT_TRUE(beat.ok()) << beat.error_message() << "\n" << a.log();
  EXPECT_LT(Clock::now() - let_go, milliseconds(1000));
  EXPECT_EQ(lease_field(file_text(lease), "term"), "2");
}

// A lease-log append takes none of the lease's locks: with the lease's directory held by an
// outside process, a report's record reaches the log at once. What the node is told waits for the
// save, whose check needs those locks: it is not told OK while they are held past the lease.
TEST(LeaseLocks, AppendTakesNoLeaseLockAndTheSaveStillFencesTheAnswer) {
  CoordinatorProcess a;
  ASSERT_TRUE(a.start(ha_job_args("coord-a", "1000", "100", "1", /*lease_log=*/true)));
  const std::string lease = lease_path(a);
  const std::string log_path = a.temp_dir() + "/lease_logs/" + kHash + ".log";
  auto registered = while_fenced([&] { return register_node(a.stub(), "node-0"); });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message();
  auto granted = request_lease(a.stub(), "node-0", 1);
  ASSERT_TRUE(granted.status.ok() && granted.msg.leases_size() == 1)
      << granted.status.error_message();
  const v0::Lease& l = granted.msg.leases(0);
  const std::string record =
      "C " + std::to_string(l.range().start_id()) + " " + std::to_string(l.range().end_id()) + "\n";

  DirectoryLock outside(fs::path(lease).parent_path().string());
  ASSERT_TRUE(outside.take());
  std::atomic<bool> answered{false};
  grpc::Status done;
  std::thread call([&] {
    auto stub = v0::Coordinator::NewStub(a.make_channel());
    done = report_progress(*stub, "node-0", l.lease_id(), l.range().end_id());
    answered.store(true);
  });
  // Until the record is there or the call is answered (its deadline bounds that), however slow
  // the machine.
  bool logged_first = false;
  while (!answered.load()) {
    if (file_text(log_path).ends_with(record)) {
      logged_first = !answered.load();
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  call.join();
  outside.release();
  EXPECT_TRUE(logged_first) << "the record did not reach the log before the answer\n" << a.log();
  EXPECT_FALSE(done.ok());
  EXPECT_TRUE(file_text(log_path).ends_with(record));
}

// A leader stopped inside a save's check before its rename holds the lease's locks. A cleanup that
// removes the lock file meanwhile lets no other coordinator take the lease over on a local disk:
// the directory's lock still holds it off. Nothing a node was told is lost when the stopped
// leader goes on, also with the other coordinator killed before it does.
TEST(LeaseLocks, RemovedLockFileLetsNoSecondLeaderIn) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  ASSERT_TRUE(a.start(ha_job_args("coord-a", "1000", "100", "1")));
  ASSERT_TRUE(b.start(sharing(a, ha_job_args("coord-b", "1000", "100", "1"))));
  const std::string lease = lease_path(a);
  auto registered = while_fenced([&] { return register_node(a.stub(), "node-0"); });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message();
  std::vector<Range> told;
  for (int i = 0; i < 3; ++i) {
    const auto done = complete_one(a, "node-0", milliseconds(3000));
    ASSERT_TRUE(done) << a.log();
    told.push_back(*done);
  }

  // Heartbeats keep A saving; A is stopped while it holds the lease's locks outside a lease
  // attempt (no update-lock file): inside a save's check, before its rename.
  std::atomic<bool> beating{true};
  std::thread beats([&] {
    auto stub = v0::Coordinator::NewStub(a.make_channel());
    while (beating.load()) (void)heartbeat(*stub, "node-0", unix_ms());
  });
  bool caught = false;
  for (int attempt = 0; attempt < 2000 && !caught; ++attempt) {
    a.pause();
    caught = lease_locked_by_another(lease) && !fs::exists(lease + ".update_lock");
    if (!caught) {
      a.resume();
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  beating.store(false);
  ASSERT_TRUE(caught) << "the leader was never stopped inside a save's check";

  fs::remove(lease + ".lock");
  // Two lifetimes and more: B tries to take the expired lease over, and must not.
  if (const auto by_b = complete_one(b, "node-0", milliseconds(2500))) told.push_back(*by_b);
  EXPECT_EQ(lease_field(file_text(lease), "leader_id"), "coord-a") << b.log();
  EXPECT_THAT(b.log_lines_with({"leader lease acquired"}), IsEmpty());

  b.kill();
  a.resume();
  beats.join();
  const auto after = complete_one(a, "node-0", milliseconds(5000));
  ASSERT_TRUE(after) << a.log();
  told.push_back(*after);
  const std::vector<Range> stored = completed_in(nlohmann::json::parse(file_text(state_path(a))));
  for (const Range& r : told) EXPECT_THAT(stored, Contains(r)) << a.log();
}

// Coordinators started at the same moment on a fresh job all start, with one lease log between
// them: each opens it, and whoever finds it new or empty writes its header.
TEST(LeaseLocks, CoordinatorsStartedTogetherOnAFreshJobAllStart) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    CoordinatorProcess first;
    CoordinatorProcess second;
    CoordinatorProcess third;
    CoordinatorProcess* all[] = {&first, &second, &third};
    int id = 0;
    for (CoordinatorProcess* c : all) {
      ASSERT_TRUE(c->launch(sharing(first, ha_job_args("coord-" + std::to_string(id++), "1000",
                                                       "100", "1", /*lease_log=*/true))));
    }
    for (CoordinatorProcess* c : all) {
      ASSERT_TRUE(c->wait_serving()) << c->err();
      EXPECT_THAT(c->log_lines_with({"lease log opened"}), SizeIs(1)) << c->log();
    }
    const std::string log = file_text(first.temp_dir() + "/lease_logs/" + kHash + ".log");
    EXPECT_TRUE(log.starts_with(std::string("H v1 ") + kHash + "\n")) << log;
  }
}

// What a file of another kind is made as.
enum class Kind { kFifo, kDirectory };

// Makes a FIFO or a directory at `path`, trying again while an attempt's own file stands there for
// a moment (the update lock, the temporary file).
void make_odd_file(const std::string& path, Kind kind) {
  for (int attempt = 0; attempt < 5000; ++attempt) {
    const int made =
        kind == Kind::kFifo ? ::mkfifo(path.c_str(), 0666) : ::mkdir(path.c_str(), 0777);
    if (made == 0) return;
    ASSERT_EQ(errno, EEXIST) << path;
    std::this_thread::sleep_for(milliseconds(1));
  }
  FAIL() << "could not make " << path;
}

// A FIFO or a directory at the leader lease's file or beside it (its temporary file, its lock
// file, its update lock) would fail every lease attempt of every coordinator of the job, or hold
// one for ever (a FIFO opened): start-up ends at once with status 1 and names it, before any
// lease attempt, so there is no lease to give back.
TEST(LeaseFiles, AFileOfAnotherKindEndsStartUpAndIsNamed) {
  struct Case {
    std::string suffix;  // of the lease's path
    Kind kind;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"", Kind::kFifo, "a FIFO"},
      {"", Kind::kDirectory, "a directory"},
      {".tmp", Kind::kFifo, "a FIFO"},
      {".lock", Kind::kFifo, "a FIFO"},
      {".update_lock", Kind::kFifo, "a FIFO"},
      {".update_lock", Kind::kDirectory, "a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + " " + c.what);
    CoordinatorProcess a;
    const std::string lease = lease_path(a);
    fs::create_directories(fs::path(lease).parent_path());
    make_odd_file(lease + c.suffix, c.kind);
    const auto started = Clock::now();
    EXPECT_FALSE(a.start(ha_job_args("coord-a", "5000", "100", "1"), {}, std::chrono::seconds(10)));
    EXPECT_EQ(a.wait_for_exit(std::chrono::seconds(1)), 1) << a.log();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(a.err(), "Error: leader lease file " + lease + c.suffix +
                           " is not a regular file: " + c.what + "\n");
    EXPECT_THAT(a.log_lines_with({"leader lease"}), IsEmpty()) << a.log();
    if (!c.suffix.empty()) {
      EXPECT_FALSE(fs::exists(lease));
    }
  }
}

// A FIFO put in place of a running leader's lease file, or of its temporary file, fails that
// leader's lease attempts and its saves' checks at once, naming it: neither waits on it while it
// holds the lease's locks, and with them the directory that the leases of every job under the
// same store root share. The other job's coordinator keeps its leadership and fails no call.
TEST(LeaseFiles, AFifoUnderARunningLeaderHoldsUpNoOtherJob) {
  struct Case {
    std::string suffix;  // of the lease's path
    std::string error;   // the lease attempts' error, given the lease's path
  };
  const std::vector<Case> cases = {
      {"", "failed reading {lease}: not a regular file: a FIFO"},
      {".tmp", "leader lease file {lease}.tmp is not a regular file: a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("at the lease" + c.suffix);
    CoordinatorProcess a;
    ASSERT_TRUE(a.start(ha_job_args("coord-a", "1000", "100", "1")));
    // Another job under the same store root: its lease lies in the same directory.
    std::vector<std::string> other = sharing(a, ha_job_args("coord-b", "2000", "100", "1"));
    ASSERT_EQ(other[1], kHash);
    other[1] = "h2";
    CoordinatorProcess b;
    ASSERT_TRUE(b.start(other));
    for (CoordinatorProcess* proc : {&a, &b}) {
      auto registered = while_fenced([&] { return register_node(proc->stub(), "node-0"); });
      ASSERT_TRUE(registered.status.ok()) << registered.status.error_message() << proc->log();
    }

    const std::string lease = lease_path(a);
    if (c.suffix.empty()) {
      // Put in place at once, as a renewal's rename does. A renewal that read the lease just
      // before may rename its own file over it: planted again until it stays.
      for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string fifo = lease + ".planted";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_EQ(::rename(fifo.c_str(), lease.c_str()), 0);
        std::this_thread::sleep_for(milliseconds(300));
        if (fs::is_fifo(fs::symlink_status(lease))) break;
      }
      ASSERT_TRUE(fs::is_fifo(fs::symlink_status(lease)));
    } else {
      make_odd_file(lease + c.suffix, Kind::kFifo);
    }
    // Four lifetimes of the other job's lease, with its calls all the while.
    int refused = 0;
    std::string first_refusal;
    const auto until = Clock::now() + milliseconds(4000);
    while (Clock::now() < until) {
      const grpc::Status s = heartbeat(b.stub(), "node-0", unix_ms());
      if (!s.ok() && refused++ == 0) first_refusal = s.error_message();
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(refused, 0) << first_refusal << "\n" << b.log();
    EXPECT_THAT(a.log_lines_with({"ERROR", "leader lease tick failed",
                                  "error=" + with_lease(c.error, lease), "lease_path=" + lease}),
                ::testing::Not(IsEmpty()))
        << a.log();
    EXPECT_THAT(a.log_lines_with(
                    {"WARN", "leadership ended without a renewal",
                     "reason=\"the lease attempt failed: " + with_lease(c.error, lease) + "\""}),
                SizeIs(1))
        << a.log();
    // The leader itself answers at once, and no longer leads.
    const grpc::Status beat = heartbeat(a.stub(), "node-0", unix_ms());
    EXPECT_TRUE(not_leader(beat)) << beat.error_message();
  }
}

// A directory at the update lock's path is no attempt's lock. Every attempt fails and says so at
// ERROR, naming it, instead of following in silence for good; once it is removed the coordinator
// leads again.
TEST(LeaseFiles, ADirectoryAtTheUpdateLockIsSaidAtError) {
  CoordinatorProcess a;
  ASSERT_TRUE(a.start(ha_job_args("coord-a", "1000", "100", "1")));
  auto registered = while_fenced([&] { return register_node(a.stub(), "node-0"); });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error_message();
  const std::string lease = lease_path(a);
  make_odd_file(lease + ".update_lock", Kind::kDirectory);
  EXPECT_TRUE(a.wait_for_log({" ERROR qz4_coordinator::leader_lease: leader lease tick failed; "
                              "fencing mutating APIs until leadership recovers error=leader "
                              "lease file " +
                              lease +
                              ".update_lock is not a regular file: a directory "
                              "lease_path=" +
                              lease},
                             milliseconds(3000)))
      << a.log();
  // Once the lease has run out, every mutating call is refused.
  const auto until = Clock::now() + milliseconds(3000);
  grpc::Status beat;
  do {
    beat = heartbeat(a.stub(), "node-0", unix_ms());
  } while (!not_leader(beat) && Clock::now() < until);
  EXPECT_TRUE(not_leader(beat)) << beat.error_message();

  fs::remove(lease + ".update_lock");
  const grpc::Status again =
      while_fenced([&] { return heartbeat(a.stub(), "node-0", unix_ms()); }, milliseconds(3000));
  EXPECT_TRUE(again.ok()) << again.error_message() << "\n" << a.log();
}

}  // namespace
}  // namespace qz4::e2e
