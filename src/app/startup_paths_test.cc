#include "app/startup_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"

namespace qz4::coordinator {
namespace {

using core::put_file;

// The map is captured by value, so the lookup stays usable after the argument is gone. A missing
// name gives nullopt and a present but empty one gives "", a difference the code under test
// depends on.
core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StartupPaths, RootAndDefaultFiles) {
  struct Case {
    std::optional<std::string> option;
    std::map<std::string, std::string> env;
    std::string root, state, ha, log;
  };
  // The roots cover each shape of parent: "manifests" has the empty parent, so its files are
  // relative; "/" has none and stands for itself; "/data" has "/"; a trailing separator changes
  // nothing. The fourth case also shows the option winning over HOME.
  const std::vector<Case> cases = {
      {std::nullopt,
       {{"HOME", "/home/u"}},
       "/home/u/.qz4/manifests",
       "/home/u/.qz4/state/H.json",
       "/home/u/.qz4/ha/H.leader_lease",
       "/home/u/.qz4/lease_logs/H.log"},
      {std::nullopt,
       {},
       "/tmp/.qz4/manifests",
       "/tmp/.qz4/state/H.json",
       "/tmp/.qz4/ha/H.leader_lease",
       "/tmp/.qz4/lease_logs/H.log"},
      {std::nullopt,
       {{"HOME", ""}},
       ".qz4/manifests",
       ".qz4/state/H.json",
       ".qz4/ha/H.leader_lease",
       ".qz4/lease_logs/H.log"},
      {"manifests",
       {{"HOME", "/home/u"}},
       "manifests",
       "state/H.json",
       "ha/H.leader_lease",
       "lease_logs/H.log"},
      {"/", {}, "/", "/state/H.json", "/ha/H.leader_lease", "/lease_logs/H.log"},
      {"/data/q/manifests/",
       {},
       "/data/q/manifests/",
       "/data/q/state/H.json",
       "/data/q/ha/H.leader_lease",
       "/data/q/lease_logs/H.log"},
      {"/data", {}, "/data", "/state/H.json", "/ha/H.leader_lease", "/lease_logs/H.log"},
      {"", {}, "", "state/H.json", "ha/H.leader_lease", "lease_logs/H.log"},
  };
  for (const auto& c : cases) {
    const std::string root = choose_manifest_store_root(c.option, env_of(c.env));
    SCOPED_TRACE(root);
    EXPECT_EQ(root, c.root);
    // The hash is the plain letter H, so each expected name shows exactly where the hash goes.
    const DefaultPaths p = default_paths(root, "H");
    EXPECT_EQ(p.state_store, c.state);
    EXPECT_EQ(p.leader_lease, c.ha);
    EXPECT_EQ(p.lease_log, c.log);
  }
}

TEST(StartupPaths, NonUtf8Root) {
  // The slash after \xff matters to the compiler as well: a hex escape runs on for as long as hex
  // digits follow.
  const DefaultPaths p = default_paths("/d\xff/x/manifests", "H");
  // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(p.state_store, "/d\xEF\xBF\xBD/x/state/H.json");
  EXPECT_EQ(p.leader_lease, "/d\xEF\xBF\xBD/x/ha/H.leader_lease");
  EXPECT_EQ(p.lease_log, "");
}

// Which of the job's files are on, each as the option or the default names it, made absolute.
TEST(JobPaths, EachFileWhileItIsOn) {
  const DefaultPaths defaults{"/P/state/h1.json", "/P/ha/h1.leader_lease", "/P/lease_logs/h1.log"};
  // Relative options are expected to come back joined to the working directory, so the expected
  // values are built from it.
  const std::string cwd = std::filesystem::current_path().string();
  // The member defaults describe a run with leader election and the state store on, so a case
  // spells out only what it changes. Designated initializers must follow the order of the members.
  struct Case {
    std::string name;
    bool ha = true;
    bool store = true;
    std::string hash = "h1";
    std::optional<std::string> state_path = {};
    std::optional<std::string> log_path = {};
    std::optional<std::string> lease_path = {};
    std::vector<std::string> shared;
    std::optional<std::string> lease = "/P/ha/h1.leader_lease";
  };
  // "log none" and "log NONE" together show that the word is case-sensitive: the second names a
  // file in the working directory. In the options case "/x/./y/../l.log" is reduced to "/x/l.log".
  const std::vector<Case> cases = {
      {.name = "defaults", .shared = {"/P/state/h1.json", "/P/lease_logs/h1.log"}},
      {.name = "leader election off",
       .ha = false,
       .shared = {"/P/state/h1.json", "/P/lease_logs/h1.log"},
       .lease = std::nullopt},
      {.name = "leader election keeps the store on",
       .store = false,
       .shared = {"/P/state/h1.json", "/P/lease_logs/h1.log"}},
      {.name = "both off",
       .ha = false,
       .store = false,
       .shared = {"/P/lease_logs/h1.log"},
       .lease = std::nullopt},
      {.name = "both off, dev",
       .ha = false,
       .store = false,
       .hash = "dev",
       .shared = {},
       .lease = std::nullopt},
      {.name = "dev", .hash = "dev", .shared = {"/P/state/h1.json"}},
      {.name = "log none", .log_path = "none", .shared = {"/P/state/h1.json"}},
      {.name = "log empty", .log_path = "", .shared = {"/P/state/h1.json"}},
      {.name = "log NONE", .log_path = "NONE", .shared = {"/P/state/h1.json", cwd + "/NONE"}},
      {.name = "options, relative and absolute",
       .state_path = "s.json",
       .log_path = "/x/./y/../l.log",
       .lease_path = "ha/l",
       .shared = {cwd + "/s.json", "/x/l.log"},
       .lease = cwd + "/ha/l"},
      {.name = "empty options name no file",
       .state_path = "",
       .lease_path = "",
       .shared = {"", "/P/lease_logs/h1.log"},
       .lease = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.ha_enable = c.ha;
    args.state_store_enable = c.store;
    args.state_store_path = c.state_path;
    args.lease_log_path = c.log_path;
    args.ha_lease_path = c.lease_path;
    const auto paths = job_paths(args, defaults, c.hash);
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    // The vectors are compared in order, state file first. With empty options the list holds "",
    // which means a file that is on but has no name; a file that is off leaves no entry.
    EXPECT_EQ(paths->shared(), c.shared);
    EXPECT_EQ(paths->leader_lease, c.lease);
  }
  // A default lease log path that is not UTF-8 reaches here as the empty text: the log is off.
  EXPECT_EQ(job_paths(Args{}, {"/P/state/h1.json", "/P/ha/l", ""}, "h1")->shared(),
            std::vector<std::string>{"/P/state/h1.json"});
}

// Every file of the job is named as the file its symbolic links lead to, whether it is there yet
// or not: a save then replaces that file rather than the link.
TEST(JobPaths, SymbolicLinksAreFollowedOnce) {
  namespace fs = std::filesystem;
  core::TempDirForTesting tmp;
  // The temporary directory may itself lie behind a link. Without the canonical form the expected
  // paths would differ from the resolved ones on such a system.
  const std::string dir = fs::canonical(tmp.path()).string();
  fs::create_directories(dir + "/real");
  fs::create_directories(dir + "/links");
  // A relative target counts from the directory of the link, so this one leads to
  // dir/real/job.json. The log's link below is absolute, which covers both kinds.
  fs::create_symlink("../real/job.json", dir + "/links/job.json");    // not there yet
  fs::create_symlink(dir + "/real/job.log", dir + "/links/job.log");  // not there yet
  fs::create_symlink("../real/lease", dir + "/links/lease");
  // Only the lease's target is created, so the test has targets that exist and targets that do
  // not.
  put_file(dir + "/real/lease", "");
  fs::create_directory_symlink(dir + "/real", dir + "/links/dir");
  Args args;
  args.state_store_path = dir + "/links/job.json";
  args.lease_log_path = dir + "/links/job.log";
  args.ha_lease_path = dir + "/links/lease";
  // The defaults are empty here, so the three results can come only from the options.
  const auto paths = job_paths(args, DefaultPaths{}, "h1");
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(paths->state_store, dir + "/real/job.json");
  EXPECT_EQ(paths->lease_log, dir + "/real/job.log");
  EXPECT_EQ(paths->leader_lease, dir + "/real/lease");
  // Through a linked directory, into one not made yet (made by the first save, as any directory).
  EXPECT_EQ(resolve_job_path(dir + "/links/dir/./job.log"), dir + "/real/job.log");
  // The directory "new" is missing, yet the path is resolved: its last component is not a link, so
  // the rule about links into missing directories does not apply.
  EXPECT_EQ(resolve_job_path(dir + "/links/dir/new/job.log"), dir + "/real/new/job.log");
  // A plain name stays as it is.
  EXPECT_EQ(resolve_job_path(dir + "/real/job.json"), dir + "/real/job.json");
  // Comparing the optional with a value also rules out nullopt: the empty path is a result, not a
  // refusal.
  EXPECT_EQ(resolve_job_path(""), "");
}

// A link to a file in a directory that does not exist (a disk not mounted) is not followed:
// nothing is made where it leads. The state file and the leader lease are refused, naming the
// link; the lease log keeps its name, and its opening fails.
TEST(JobPaths, LinkIntoAMissingDirectoryIsNotFollowed) {
  namespace fs = std::filesystem;
  core::TempDirForTesting tmp;
  const std::string dir = fs::canonical(tmp.path()).string();
  // The link's target is dir/missing/file, and dir/missing is not created by the test.
  const std::string link = dir + "/nowhere";
  fs::create_symlink("missing/file", link);
  EXPECT_EQ(resolve_job_path(link), std::nullopt);
  struct Case {
    std::string name;
    // The pointer to member lets one loop put the same link into a different option for each case.
    std::optional<std::string> Args::*option;
    std::string refusal;  // empty: kept as given
  };
  const std::vector<Case> cases = {
      {"state file", &Args::state_store_path,
       "state file " + link + " is a symbolic link into " + dir + "/missing, which does not exist"},
      {"leader lease", &Args::ha_lease_path,
       "leader lease file " + link + " is a symbolic link into " + dir +
           "/missing, which does not exist"},
      {"lease log", &Args::lease_log_path, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.*c.option = link;
    // The defaults are plain absolute names, so only the option under test can cause a refusal.
    const auto paths = job_paths(args, DefaultPaths{"/P/s.json", "/P/l", "/P/l.log"}, "h1");
    if (c.refusal.empty()) {
      ASSERT_TRUE(paths.has_value()) << paths.error().message();
      // The log path comes back as the link's own name, not as the place the link leads to.
      EXPECT_EQ(paths->lease_log, link);
    } else {
      ASSERT_FALSE(paths.has_value());
      EXPECT_EQ(paths.error().message(), c.refusal);
      EXPECT_TRUE(paths.error().causes().empty());
    }
  }
  // Working out the paths must have no side effect: the missing directory is still missing after
  // all the cases.
  EXPECT_FALSE(fs::exists(dir + "/missing"));
}

TEST(StartupPaths, DefaultLeaderId) {
  const std::string pid = std::to_string(getpid());
  // With the system's name switched off, the results below depend on the two variables alone.
  const HostNameLookup no_system_name = [] { return std::nullopt; };
  EXPECT_EQ(default_leader_id(env_of({{"COMPUTERNAME", "BOX"}}), no_system_name), "BOX-" + pid);
  EXPECT_EQ(default_leader_id(env_of({}), no_system_name), "unknown-host-" + pid);
  // An empty HOSTNAME counts as set, so COMPUTERNAME is not reached and nothing stands before the
  // dash.
  EXPECT_EQ(default_leader_id(env_of({{"HOSTNAME", ""}, {"COMPUTERNAME", "BOX"}}), no_system_name),
            "-" + pid);
  // A HOSTNAME that is not UTF-8 is passed over and the next variable is used.
  EXPECT_EQ(
      default_leader_id(env_of({{"HOSTNAME", "h\xff"}, {"COMPUTERNAME", "BOX"}}), no_system_name),
      "BOX-" + pid);
  EXPECT_EQ(default_leader_id(env_of({{"HOSTNAME", "node7"}}), no_system_name), "node7-" + pid);
}

// Without either variable the system's host name comes before the shared fallback.
TEST(StartupPaths, DefaultLeaderIdFromTheSystemsHostName) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::optional<std::string> system_name;
    std::string want;
  };
  // The system's name is held to a stricter rule than the variables: empty is refused as well as
  // invalid UTF-8, and both end in the shared fallback.
  const std::vector<Case> cases = {
      {"rack4-node2", "rack4-node2-" + pid},
      {std::nullopt, "unknown-host-" + pid},
      {"", "unknown-host-" + pid},
      {"bad\xff", "unknown-host-" + pid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The lambda may capture the case by reference because it is called before default_leader_id
    // returns.
    EXPECT_EQ(default_leader_id(env_of({}), [&] { return c.system_name; }), c.want);
  }
  // An environment variable still wins over the system.
  EXPECT_EQ(default_leader_id(env_of({{"HOSTNAME", "node7"}}), [] { return "sys"; }),
            "node7-" + pid);
  // The default lookup asks the system.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  // On a machine with an empty host name the id would be the fallback, so the comparison is made
  // only when there is a name.
  if (name[0] != '\0') {
    EXPECT_EQ(default_leader_id(env_of({})), std::string(name) + "-" + pid);
  }
}

}  // namespace
}  // namespace qz4::coordinator
