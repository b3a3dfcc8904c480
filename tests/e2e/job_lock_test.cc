// One job, several coordinators: without leader election a coordinator must be its job's only
// one, and it holds a lock file beside each file it shares with the job ("<file>.lock" beside the
// state file and the lease log) for its whole life. A second coordinator of the job ends its
// start-up with status 1 and says why, before it writes anything; coordinators with leader
// election share the lock among themselves, and they and one without leader election exclude
// each other whichever starts first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// How a coordinator of the job runs.
struct Kind {
  bool elects;     // leader election on
  bool store;      // the state store switched on (leader election keeps it on anyway)
  bool lease_log;  // the lease log at its default path, else "none"
};

std::vector<std::string> args_of(const Kind& s) {
  std::vector<std::string> args = {"--manifest-hash",  kHash,  "--dev-total-samples", "100",
                                   "--dev-block-size", "10",   "--world-size",        "2",
                                   "--lease-ttl-ms",   "60000"};
  if (!s.lease_log) args.insert(args.end(), {"--lease-log-path", "none"});
  return args;
}

Env env_of(const Kind& s) {
  Env env;
  if (!s.elects) env.emplace_back("QZ4_COORD_HA_ENABLE", "false");
  if (!s.store) env.emplace_back("QZ4_COORD_STATE_STORE_ENABLE", "false");
  return env;
}

std::vector<std::string> nodes_in(const std::string& state_file) {
  const nlohmann::json doc = nlohmann::json::parse(file_text(state_file));
  std::vector<std::string> nodes;
  for (const auto& n : doc.at("nodes")) nodes.push_back(n.at("node_id"));
  return nodes;
}

std::string refusal_without_election(const std::string& lock) {
  return "another coordinator of this job holds " + lock +
         ": without leader election only one coordinator may run per job; turn leader election "
         "on for every coordinator of the job (unset QZ4_COORD_HA_ENABLE=false) to run several";
}

std::string refusal_with_election(const std::string& lock) {
  return "a coordinator of this job without leader election holds " + lock +
         ": it must be the job's only coordinator; stop it, or turn leader election on for it "
         "too (unset QZ4_COORD_HA_ENABLE=false) to run several";
}

TEST(JobLock, CoordinatorsWithoutLeaderElectionRunAloneOnTheirJob) {
  struct Case {
    std::string name;
    Kind first;
    Kind second;
    // The second's standard error without "Error: " and the line end, given the lock file's
    // path; empty: the second serves beside the first.
    std::string (*refusal)(const std::string& lock);
    std::string lock;  // under the job's directory
  };
  const std::vector<Case> cases = {
      {"without, then without",
       {false, true, false},
       {false, true, false},
       refusal_without_election,
       "/state/h1.json.lock"},
      {"with, then without",
       {true, true, false},
       {false, true, false},
       refusal_without_election,
       "/state/h1.json.lock"},
      {"without, then with",
       {false, true, false},
       {true, true, false},
       refusal_with_election,
       "/state/h1.json.lock"},
      // The lease log alone is shared too.
      {"lease log alone, twice",
       {false, false, true},
       {false, false, true},
       refusal_without_election,
       "/lease_logs/h1.log.lock"},
      {"with, then with", {true, true, true}, {true, true, true}, nullptr, ""},
      // Nothing to write that the job shares: nothing to lock.
      {"nothing shared beside without", {false, true, true}, {false, false, false}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess first;
    ASSERT_TRUE(first.start(args_of(c.first), env_of(c.first)));
    ASSERT_TRUE(register_node(first.stub(), "node-a").status.ok());

    CoordinatorProcess second;
    const auto started = second.start(sharing(first, args_of(c.second)), env_of(c.second));
    if (c.refusal == nullptr) {
      ASSERT_TRUE(started);
    } else {
      EXPECT_FALSE(started) << "both serve the job";
    }
    if (c.refusal != nullptr && !started) {
      EXPECT_EQ(second.wait_for_exit(std::chrono::seconds(5)), 1);
      const std::string lock = first.temp_dir() + c.lock;
      EXPECT_EQ(second.err(), "Error: " + c.refusal(lock) + "\n");
      // Refused before its first lease attempt and before its state store.
      EXPECT_THAT(second.log_lines_with({"leader lease"}), IsEmpty());
      EXPECT_THAT(second.log_lines_with({"state store"}), IsEmpty());
      EXPECT_TRUE(fs::exists(lock));
    }

    // The first goes on as if alone.
    ASSERT_TRUE(register_node(first.stub(), "node-b").status.ok());
    auto lease = request_lease(first.stub(), "node-a", 1);
    ASSERT_TRUE(lease.status.ok()) << lease.status.error_message();
    EXPECT_THAT(lease.msg.leases(), SizeIs(1));
    if (c.first.store || c.first.elects) {
      // Long enough for a second coordinator's maintenance tick (every second) to save over it.
      if (c.refusal != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_THAT(nodes_in(state_path(first)), ElementsAre("node-a", "node-b"));
    }
  }
}

// The lock belongs to the file, not to the name it is reached by: a second coordinator without
// leader election that names the first one's state file or lease log through a symbolic link (to
// the file, or to a directory above it) ends with 1 and names the one lock file, beside the file
// itself.
TEST(JobLock, SecondNameThroughASymbolicLinkMeetsTheSameLock) {
  struct Case {
    std::string name;
    std::string option;  // the second's path option
    std::string file;    // the first's file it names, under the first's directory
    bool link_to_dir;    // the link names the directory above the file
  };
  const std::vector<Case> cases = {
      {"state file", "--state-store-path", "/state/h1.json", false},
      {"state directory", "--state-store-path", "/state/h1.json", true},
      {"lease log", "--lease-log-path", "/lease_logs/h1.log", false},
      {"lease log directory", "--lease-log-path", "/lease_logs/h1.log", true},
  };
  const Kind alone{false, true, true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess first;
    ASSERT_TRUE(first.start(args_of(alone), env_of(alone)));
    const std::string file = fs::canonical(first.temp_dir()).string() + c.file;
    ASSERT_TRUE(fs::exists(file));

    // The second's own files lie elsewhere; only the one named through the link is shared.
    CoordinatorProcess second;
    const fs::path target = c.link_to_dir ? fs::path(file).parent_path() : fs::path(file);
    const std::string link = second.temp_dir() + "/link";
    fs::create_symlink(target, link);
    std::vector<std::string> args = args_of(alone);
    args.insert(args.end(),
                {c.option, c.link_to_dir ? link + "/" + fs::path(file).filename().string() : link});
    EXPECT_FALSE(second.start(args, env_of(alone), std::chrono::seconds(10))) << "both serve";
    EXPECT_EQ(second.wait_for_exit(std::chrono::seconds(5)), 1);
    EXPECT_EQ(second.err(), "Error: " + refusal_without_election(file + ".lock") + "\n");
    EXPECT_FALSE(fs::exists(link + ".lock"));
    ASSERT_TRUE(register_node(first.stub(), "node-a").status.ok());
  }
}

// The usual way to keep the state on another disk is a symbolic link at the state file's path.
// The file the link leads to is the state file: every save replaces that file and leaves the link,
// and its lock lies beside it, so a second coordinator without leader election given the same
// link is refused however late it starts, and the job's state is where the link leads.
TEST(JobLock, CoordinatorsOfOneStateFileThroughALinkMeetOneLock) {
  const Kind alone{false, true, false};
  CoordinatorProcess first;
  const std::string dir = fs::canonical(first.temp_dir()).string();
  fs::create_directories(dir + "/real");
  fs::create_directories(dir + "/links");
  const std::string link = dir + "/links/job.json";
  const std::string file = dir + "/real/job.json";
  fs::create_symlink("../real/job.json", link);
  std::vector<std::string> args = args_of(alone);
  args.insert(args.end(), {"--state-store-path", link});
  ASSERT_TRUE(first.start(args, env_of(alone)));
  ASSERT_TRUE(register_node(first.stub(), "node-a").status.ok());
  EXPECT_THAT(first.log_lines_with({"durable coordinator state store enabled", "path=" + file}),
              SizeIs(1))
      << first.log();
  // A tick's save, too.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_THAT(nodes_in(file), ElementsAre("node-a"));

  CoordinatorProcess second;
  EXPECT_FALSE(second.start(args, env_of(alone), std::chrono::seconds(10))) << "both serve";
  EXPECT_EQ(second.wait_for_exit(std::chrono::seconds(5)), 1);
  EXPECT_EQ(second.err(), "Error: " + refusal_without_election(file + ".lock") + "\n");
  EXPECT_FALSE(fs::exists(link + ".lock"));

  ASSERT_TRUE(register_node(first.stub(), "node-b").status.ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_THAT(nodes_in(file), ElementsAre("node-a", "node-b"));
}

// A coordinator that names one file twice, as its state file and as its lease log, takes that
// file's lock once and is not refused by itself: the file is refused for what it holds.
TEST(JobLock, OneFileNamedTwiceByOneCoordinatorIsLockedOnce) {
  CoordinatorProcess coord;
  const std::string file = fs::canonical(coord.temp_dir()).string() + "/job.file";
  fs::create_symlink(file, coord.temp_dir() + "/state.link");
  fs::create_symlink(file, coord.temp_dir() + "/log.link");
  std::vector<std::string> args = args_of({false, true, true});
  args.insert(args.end(), {"--state-store-path", coord.temp_dir() + "/state.link",
                           "--lease-log-path", coord.temp_dir() + "/log.link"});
  EXPECT_FALSE(coord.start(args, env_of({false, true, true}), std::chrono::seconds(10)));
  EXPECT_EQ(coord.wait_for_exit(std::chrono::seconds(5)), 1);
  EXPECT_THAT(coord.err(), ::testing::Not(::testing::HasSubstr("holds")));
  EXPECT_THAT(coord.err(), ::testing::HasSubstr("invalid state store json"));
  EXPECT_TRUE(fs::exists(file + ".lock"));
}

// A coordinator killed where it stands leaves its lock to the kernel, which releases it: the next
// coordinator of the job starts from the state the first left, and the lock file stays.
TEST(JobLock, KilledCoordinatorLeavesTheJobToTheNext) {
  const Kind alone{false, true, true};
  CoordinatorProcess first;
  ASSERT_TRUE(first.start(args_of(alone), env_of(alone)));
  ASSERT_TRUE(register_node(first.stub(), "node-a").status.ok());
  first.kill();
  EXPECT_TRUE(fs::exists(state_path(first) + ".lock"));
  EXPECT_TRUE(fs::exists(first.temp_dir() + "/lease_logs/h1.log.lock"));

  CoordinatorProcess next;
  ASSERT_TRUE(next.start(sharing(first, args_of(alone)), env_of(alone)));
  EXPECT_TRUE(next.wait_for_log({"applied durable coordinator snapshot", "reason=startup"},
                                std::chrono::seconds(5)));
  ASSERT_TRUE(register_node(next.stub(), "node-b").status.ok());
  EXPECT_THAT(nodes_in(state_path(first)), ElementsAre("node-a", "node-b"));
}

}  // namespace
}  // namespace qz4::e2e
