#include "app/job_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"
#include "observe/log.h"

namespace qz4::coordinator {
namespace {

using core::FaultFileOps;
using core::put_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string error_of(const std::expected<JobLock, core::Error>& taken) {
  return taken ? std::string("taken") : taken.error().message();
}

// Without leader election a coordinator locks its job alone; with it, coordinators share the
// lock. The two kinds exclude each other whichever starts first.
TEST(JobLock, LeaderElectionDecidesWhoMayRunBeside) {
  struct Case {
    bool first_elects;
    bool second_elects;
    std::string second;  // "taken", or the start of the refusal
  };
  const Case cases[] = {
      {false, false, "another coordinator of this job holds "},
      {false, true, "a coordinator of this job without leader election holds "},
      {true, false, "another coordinator of this job holds "},
      {true, true, "taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_elects << " then " << c.second_elects);
    core::TempDirForTesting dir;
    const std::vector<std::string> files = {dir.sub("state/h1.json"), dir.sub("lease_logs/h1.log")};
    auto first = JobLock::take(files, c.first_elects);
    ASSERT_TRUE(first.has_value()) << first.error().report();
    auto second = JobLock::take(files, c.second_elects);
    if (c.second == "taken") {
      EXPECT_EQ(error_of(second), "taken");
      continue;
    }
    ASSERT_FALSE(second.has_value());
    // Refused at the first lock file; nothing else is said.
    EXPECT_THAT(second.error().message(), ::testing::StartsWith(c.second + files[0] + ".lock: "));
    EXPECT_THAT(second.error().message(), HasSubstr("leader election"));
    EXPECT_THAT(second.error().message(), HasSubstr("QZ4_COORD_HA_ENABLE"));
    EXPECT_THAT(second.error().causes(), IsEmpty());
    // The first still holds both; once it is gone the job is free again.
    EXPECT_THAT(first->held(), ElementsAre(files[0] + ".lock", files[1] + ".lock"));
    first = JobLock();
    EXPECT_EQ(error_of(JobLock::take(files, c.second_elects)), "taken");
  }
}

TEST(JobLock, LockFilesLieBesideTheirFilesAndStay) {
  core::TempDirForTesting dir;
  const std::string state = dir.sub("a/b/state/h1.json");
  const std::string log = dir.sub("lease_logs/h1.log");
  {
    // A lock file named twice is taken once: a process's two locks would exclude each other.
    auto lock = JobLock::take({state, log, state}, false);
    ASSERT_TRUE(lock.has_value()) << lock.error().report();
    EXPECT_THAT(lock->held(), ElementsAre(state + ".lock", log + ".lock"));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(std::filesystem::status(state + ".lock").permissions(),
              static_cast<std::filesystem::perms>(0666 & ~mask));
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(std::filesystem::exists(log));
  }
  EXPECT_TRUE(std::filesystem::exists(state + ".lock"));
  EXPECT_TRUE(std::filesystem::exists(log + ".lock"));
  // Nothing to lock, nothing made.
  auto none = JobLock::take({}, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(none->held(), IsEmpty());
}

// The lock is the file's, not the name's: a second name through a symbolic link (in the last
// component, or in a directory above), resolved as start-up resolves it, meets the first name's
// lock, also while the file is not there yet; one coordinator naming one file twice takes its
// lock once.
TEST(JobLock, EveryNameOfOneFileThroughLinksMeetsOneLock) {
  namespace fs = std::filesystem;
  core::TempDirForTesting tmp;
  const std::string dir = fs::canonical(tmp.path()).string();
  fs::create_directories(dir + "/disk");
  fs::create_directory_symlink(dir + "/disk", dir + "/logs");
  fs::create_symlink(dir + "/disk/h1.log", dir + "/h1.log");         // not there yet
  fs::create_symlink("disk/../disk/h1.log", dir + "/relative.log");  // another way to it
  const std::string lock = dir + "/disk/h1.log.lock";
  auto take = [](std::vector<std::string> names) {
    for (std::string& name : names) name = resolve_job_path(name).value_or(name);
    return JobLock::take(names, false);
  };
  for (const std::string& second : {dir + "/h1.log", dir + "/logs/h1.log", dir + "/relative.log"}) {
    SCOPED_TRACE(second);
    auto first = take({dir + "/disk/h1.log"});
    ASSERT_TRUE(first.has_value()) << first.error().report();
    EXPECT_THAT(first->held(), ElementsAre(lock));
    EXPECT_THAT(error_of(take({second})),
                ::testing::StartsWith("another coordinator of this job holds " + lock + ": "));
  }
  // The state file and the lease log both named through links to one file: one lock, held once.
  auto alone = take({dir + "/h1.log", dir + "/logs/h1.log"});
  ASSERT_TRUE(alone.has_value()) << alone.error().report();
  EXPECT_THAT(alone->held(), ElementsAre(lock));
  EXPECT_FALSE(fs::exists(dir + "/h1.log.lock"));

  // A link into a directory that does not exist leads to no file (start-up keeps a lease log's
  // name so, and refuses a state file): its own name is locked, and nothing is made where it
  // leads.
  fs::create_symlink(dir + "/missing/h1.log", dir + "/nowhere.log");
  auto nowhere = take({dir + "/nowhere.log"});
  ASSERT_TRUE(nowhere.has_value()) << nowhere.error().report();
  EXPECT_THAT(nowhere->held(), ElementsAre(dir + "/nowhere.log.lock"));
  EXPECT_FALSE(fs::exists(dir + "/missing"));
}

// A file that is not a directory where the lock file's directory belongs is named, rather than
// the bare "File exists" or "Not a directory" of mkdir.
TEST(JobLock, AFileInPlaceOfItsDirectoryIsNamed) {
  struct Case {
    std::string name;
    std::string blocker;  // under the temporary directory, made as a regular file
    std::string file;     // the job's file, under the temporary directory
  };
  const std::vector<Case> cases = {
      {"the directory itself", "state", "state/h1.json"},
      {"a directory above it", "state", "state/sub/h1.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    put_file(dir.sub(c.blocker), "");
    auto lock = JobLock::take({dir.sub(c.file)}, false);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().report(), "Error: failed to lock the job's lock file " +
                                         dir.sub(c.file) + ".lock\n\nCaused by:\n    " +
                                         dir.sub(c.blocker) +
                                         " is a regular file, not a directory");
  }
}

// A file system that refuses flock outright lets the coordinator go on without that lock, with
// one WARN each; any other failure ends the lock with the path and its cause.
TEST(JobLock, RefusedLocksArePassedOverAndOtherFailuresFail) {
  struct Case {
    FaultFileOps::Op op;
    int err;
    bool goes_on;
  };
  const Case cases[] = {
      {FaultFileOps::Op::kFlock, ENOLCK, true},  {FaultFileOps::Op::kFlock, EOPNOTSUPP, true},
      {FaultFileOps::Op::kFlock, EIO, false},    {FaultFileOps::Op::kFlock, EBADF, false},
      {FaultFileOps::Op::kOpen, EACCES, false},  {FaultFileOps::Op::kOpen, EMFILE, false},
      {FaultFileOps::Op::kMkdir, EACCES, false},
  };
  for (const bool elects : {false, true}) {
    for (const Case& c : cases) {
      const std::string error = core::IoError::from_errno(c.err).to_string();
      SCOPED_TRACE(error + (elects ? ", with leader election" : ""));
      core::TempDirForTesting dir;
      const std::string state = dir.sub("state/h1.json");
      const std::string log = dir.sub("lease_logs/h1.log");
      FaultFileOps ops;
      // Only the state file's lock (its directory, for mkdir) fails.
      ops.fail(c.op, c.err, c.op == FaultFileOps::Op::kMkdir ? dir.sub("state") : state + ".lock");
      observe::CapturedLog captured;
      auto lock = JobLock::take({state, log}, elects, ops);
      if (!c.goes_on) {
        ASSERT_FALSE(lock.has_value());
        EXPECT_EQ(lock.error().message(), "failed to lock the job's lock file " + state + ".lock");
        EXPECT_THAT(lock.error().causes(), ElementsAre(error));
        EXPECT_THAT(captured.matching("WARN"), IsEmpty());
        continue;
      }
      ASSERT_TRUE(lock.has_value()) << lock.error().report();
      EXPECT_THAT(lock->held(), ElementsAre(log + ".lock"));
      EXPECT_THAT(captured.matching("WARN"),
                  ElementsAre(" WARN qz4_coordinator: job lock refused by the file system; other "
                              "coordinators of the job are not kept out path=" +
                              state + ".lock error=" + error));
    }
  }
}

}  // namespace
}  // namespace qz4::coordinator
